#include "log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support.h"

namespace converter::log {
namespace {

constexpr std::string_view log_target = "converter::log::test";

// "info" is the one level rule: Error, Warn and Info pass for every target,
// Debug and Trace never reach a line, even when handed to the logger.
TEST(LevelRule, InfoAdmitsErrorWarnAndInfoForEveryTarget) {
  converter::testing::TempDir dir;
  auto handle = start_logger();
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));
  std::string expected;
  for (std::string_view target :
       {"korvo_converter_datev_lohn_und_gehalt", "converter::formats",
        "converter::formats::datev_lohn_gehalt", "anything"}) {
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      std::string message = fmt::format("{} {}", target, static_cast<int>(level));
      dispatch(level, target, __FILE__, __LINE__, "{}", fmt::make_format_args(message));
      if (level <= Level::Info) expected += message + "\n";
    }
  }
  handle->release();
  std::string messages;
  std::string log = converter::testing::read_file("log.txt");
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    messages += log.substr(at + 20, end + 1 - at - 20);
    at = end + 1;
  }
  EXPECT_EQ(messages, expected);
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
