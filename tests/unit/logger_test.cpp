#include "log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support.h"
#include "sys/process.h"

namespace converter::log {
namespace {

constexpr std::string_view log_target = "converter::log::test";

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

// log.txt is flushed every second while the run goes on, not only at its
// end: whoever watches it sees the run move, and a run that is killed loses
// at most the last second. The wait leaves room for a busy machine; a flush
// every few seconds or only at release fails it.
TEST(LogFile, RecordIsInTheFileWithinASecondBeforeRelease) {
  converter::testing::TempDir dir;
  auto handle = start_logger();
  ASSERT_TRUE(handle.has_value());
  const std::string message = "one record to find in log.txt";
  LOG_INFO("{}", message);
  auto start = std::chrono::steady_clock::now();
  auto waited = std::chrono::steady_clock::duration();
  bool found = false;
  while (!found && waited < std::chrono::milliseconds(2500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = converter::testing::read_file("log.txt").find(message) != std::string::npos;
    waited = std::chrono::steady_clock::now() - start;
  }
  handle->release();
  EXPECT_TRUE(found) << "not in log.txt after "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                     << " ms";
  EXPECT_NE(converter::testing::read_file("log.txt").find(message), std::string::npos);
}

}  // namespace
}  // namespace converter::log
