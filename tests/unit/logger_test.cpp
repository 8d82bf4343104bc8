#include "log/logger.h"

#include <gtest/gtest.h>

namespace converter::log {
namespace {

TEST(LevelFilter, InfoAdmitsErrorWarnAndInfoForEveryTarget) {
  auto rules = parse_level_filter("info");
  for (std::string_view target :
       {"korvo_converter_datev_lohn_und_gehalt", "converter::formats",
        "converter::formats::datev_lohn_gehalt", "anything"}) {
    EXPECT_TRUE(passes(rules, target, Level::Error));
    EXPECT_TRUE(passes(rules, target, Level::Warn));
    EXPECT_TRUE(passes(rules, target, Level::Info));
    EXPECT_FALSE(passes(rules, target, Level::Debug));
    EXPECT_FALSE(passes(rules, target, Level::Trace));
  }
}

TEST(LevelFilter, MostSpecificTargetDecides) {
  auto rules = parse_level_filter("warn, converter::formats=debug,converter::formats::x=off,bogus=loud");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_FALSE(passes(rules, "other", Level::Info));
  EXPECT_TRUE(passes(rules, "converter::formats", Level::Debug));
  EXPECT_TRUE(passes(rules, "converter::formats::datev_lohn_gehalt", Level::Debug));
  EXPECT_FALSE(passes(rules, "converter::formats::x", Level::Error));
  EXPECT_FALSE(passes(rules, "converter::formatsx", Level::Info));
  EXPECT_TRUE(passes(parse_level_filter("converter"), "converter::formats", Level::Trace));
  EXPECT_FALSE(passes(parse_level_filter(""), "converter", Level::Error));
}

TEST(LogLine, TimeThenMessageUnchanged) {
  struct Case {
    sys::LocalTime time;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {{2024, 3, 5, 14, 7, 9}, "#### Writing files:", "2024-03-05 14:07:09 #### Writing files:"},
      {{2024, 12, 31, 23, 59, 59}, "    Found 12 entries", "2024-12-31 23:59:59     Found 12 entries"},
      {{999, 1, 1, 0, 0, 0}, "two\nlines", "0999-01-01 00:00:00 two\nlines"},
  };
  for (const auto& c : cases) {
    std::string sink = "kept:";
    format_log_line(sink, c.time, c.message);
    EXPECT_EQ(sink, "kept:" + c.line);
  }
}

}  // namespace
}  // namespace converter::log
