#include "log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>
#endif

#include "support.h"
#include "sys/console.h"
#include "sys/process.h"
#include "sys/testing/fault.h"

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
    // Text already in the sink must survive, since the line is appended to it.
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
  // Declared before the logger handle, the directory is destroyed after it.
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
  // Release comes after the loop, so found can only be true through a flush made during the run.
  // The file is read once more below to show that release keeps the record.
  handle->release();
  EXPECT_TRUE(found) << "not in log.txt after "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                     << " ms";
  EXPECT_NE(converter::testing::read_file("log.txt").find(message), std::string::npos);
}

// Standard output and error into one file for the guard's lifetime, as a
// script's `> out.txt 2>&1` gives them.
class StreamsToOneFile {
 public:
  explicit StreamsToOneFile(const std::string& path) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    file_ = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, CREATE_ALWAYS, 0, nullptr);
    out_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    err_ = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, file_);
    ::SetStdHandle(STD_ERROR_HANDLE, file_);
#else
    out_ = ::dup(1);
    err_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
#endif
  }
  StreamsToOneFile(const StreamsToOneFile&) = delete;
  StreamsToOneFile& operator=(const StreamsToOneFile&) = delete;
  ~StreamsToOneFile() {
#ifdef _WIN32
    ::SetStdHandle(STD_OUTPUT_HANDLE, out_);
    ::SetStdHandle(STD_ERROR_HANDLE, err_);
    ::CloseHandle(file_);
#else
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
#endif
  }

#ifndef _WIN32
  // Standard output alone to `path` from now on.
  void output_to(const char* path) {
    int fd = ::open(path, O_WRONLY);
    ::dup2(fd, 1);
    ::close(fd);
  }
#endif

 private:
#ifdef _WIN32
  HANDLE file_, out_, err_;
#else
  int out_, err_;
#endif
};

// The text with the time taken off every log line.
std::string without_times(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size() - 1);
    std::string_view line(text.data() + at, end + 1 - at);
    bool timed = line.size() > 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ';
    out += timed ? line.substr(20) : line;
    at = end + 1;
  }
  return out;
}

constexpr std::string_view report = "Error: the report\n";

// Where standard output and error share one file, every line logged before
// a report on standard error stands before it, whether standard output is
// gathered or not, and a run's last lines come out at its end: on release (a
// failed run, before its report) as when the run unwinds an internal
// failure and the handle is destroyed.
TEST(ConsoleCopy, LinesStandBeforeAReportAndReachStandardOutputAtEveryEnd) {
  for (bool console : {false, true}) {
    for (bool released : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "console " << console << ", released " << released);
      converter::testing::TempDir dir;
      sys::fault::Guard is_console(sys::fault::output_console, console);
      {
        StreamsToOneFile streams("streams.txt");
        {
          auto handle = start_logger();
          ASSERT_TRUE(handle.has_value());
          LOG_INFO("first");
          LOG_INFO("second");
          LOG_INFO("    last");
          if (released) handle->release();
        }
        (void)sys::write_stream(sys::Stream::Err, report);
      }
      EXPECT_EQ(without_times(converter::testing::read_file("streams.txt")),
                "first\nsecond\n    last\n" + std::string(report));
      EXPECT_EQ(without_times(converter::testing::read_file("log.txt")),
                "first\nsecond\n    last\n");
    }
  }
}

// To a file or pipe the lines after the first go out in one piece at the
// flush thread's tick, not one by one; on a console within a few tens of
// milliseconds. The waits leave room for a busy machine.
TEST(ConsoleCopy, GatheredLinesGoOutAtTheTick) {
  struct Case {
    bool console;
    std::chrono::milliseconds within;
  };
  for (const Case& c : {Case{false, std::chrono::milliseconds(2500)},
                        Case{true, std::chrono::milliseconds(500)}}) {
    SCOPED_TRACE(::testing::Message() << "console " << c.console);
    converter::testing::TempDir dir;
    sys::fault::Guard is_console(sys::fault::output_console, c.console);
    std::string early, late;
    auto waited = std::chrono::steady_clock::duration();
    {
      StreamsToOneFile streams("streams.txt");
      auto handle = start_logger();
      ASSERT_TRUE(handle.has_value());
      auto start = std::chrono::steady_clock::now();
      LOG_INFO("first");
      LOG_INFO("second");
      LOG_INFO("third");
      early = converter::testing::read_file("streams.txt");
      waited = std::chrono::steady_clock::now() - start;
      while (late.find("third") == std::string::npos &&
             std::chrono::steady_clock::now() - start < c.within) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        late = converter::testing::read_file("streams.txt");
      }
      handle->release();
    }
    if (!c.console && waited < std::chrono::milliseconds(500)) {
      EXPECT_EQ(without_times(early), "first\n");
    }
    EXPECT_EQ(without_times(late), "first\nsecond\nthird\n");
  }
}

#ifndef _WIN32
// A line whose copy in log.txt cannot be written is reported right after
// it on the console, as when every line was written on its own: gathered
// lines go out before anything reaches log.txt or standard error.
// /dev/full takes log.txt's lines and refuses them.
TEST(ConsoleCopy, ReportOfALostFileCopyFollowsItsLine) {
  converter::testing::TempDir dir;
  sys::fault::Guard is_console(sys::fault::output_console, false);
  ASSERT_EQ(::symlink("/dev/full", "log.txt"), 0);
  {
    StreamsToOneFile streams("streams.txt");
    auto handle = start_logger();
    ASSERT_TRUE(handle.has_value());
    // Lines of 1000 bytes: eight fill the file buffer, the ninth writes it.
    for (int i = 0; i < 10; ++i) LOG_INFO("{} {}", i, std::string(977, 'x'));
    handle->release();
  }
  std::vector<char> kinds;  // L for a log line, D for a diagnostic's first line
  std::string text = converter::testing::read_file("streams.txt");
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, 11, "[korvo-log]") == 0) kinds.push_back('D');
    else if (text.compare(at, 4, "    ") != 0) kinds.push_back('L');
  }
  EXPECT_EQ(std::string(kinds.begin(), kinds.end()), "LLLLLLLLLDLD") << text;
}

// A line standard output refuses is in neither place: log.txt takes only
// what the console took, and each refused line gives its two diagnostics.
TEST(ConsoleCopy, LinesStandardOutputRefusesAreNotInTheFile) {
  converter::testing::TempDir dir;
  sys::fault::Guard is_console(sys::fault::output_console, false);
  {
    StreamsToOneFile streams("streams.txt");
    auto handle = start_logger();
    ASSERT_TRUE(handle.has_value());
    LOG_INFO("first");
    streams.output_to("/dev/full");
    LOG_INFO("second");
    LOG_INFO("third");
    handle->release();
  }
  std::string text = without_times(converter::testing::read_file("streams.txt"));
  std::string refused =
      "[korvo-log][ERRCODE::Write] writing failed, caused by Os { code: 28, kind: StorageFull, "
      "message: \"No space left on device\" }\n    See Anleitung.html, section \"Fehler beim "
      "Protokollieren: ERRCODE::Write\"\n"
      "[korvo-log][ERRCODE::Write] writing log line failed, caused by Os { code: 28, kind: "
      "StorageFull, message: \"No space left on device\" }\n    See Anleitung.html, section "
      "\"Fehler beim Protokollieren: ERRCODE::Write\"\n";
  EXPECT_EQ(text, "first\n" + refused + refused);
  EXPECT_EQ(without_times(converter::testing::read_file("log.txt")), "first\n");
}

// A line that went out with a block written because log.txt's buffer was
// full is on standard output: a later block standard output refuses takes
// only its own lines back out of log.txt, with or without a tick between.
TEST(ConsoleCopy, ABlockRefusedAfterAFullFileBufferTakesBackOnlyItsOwnLines) {
  for (bool tick_between : {false, true}) {
    SCOPED_TRACE(tick_between);
    converter::testing::TempDir dir;
    sys::fault::Guard is_console(sys::fault::output_console, false);
    {
      StreamsToOneFile streams("streams.txt");
      auto handle = start_logger();
      ASSERT_TRUE(handle.has_value());
      // Lines of 1000 bytes: the ninth finds the file buffer full.
      for (int i = 0; i < 9; ++i) LOG_INFO("{} {}", i, std::string(977, 'x'));
      if (tick_between) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      streams.output_to("/dev/full");
      LOG_INFO("after");
      handle->release();
    }
    std::string log = converter::testing::read_file("log.txt");
    EXPECT_NE(log.find("8 xxx"), std::string::npos);
    EXPECT_EQ(log.find("after"), std::string::npos);
  }
}

// A terminal counts as a console, a file does not.
TEST(OutputIsConsole, TerminalYesFileNo) {
  converter::testing::TempDir dir;
  int leader = -1, terminal = -1;
  ASSERT_EQ(::openpty(&leader, &terminal, nullptr, nullptr, nullptr), 0);
  {
    StreamsToOneFile streams("streams.txt");
    EXPECT_FALSE(sys::output_is_console());
    int saved = ::dup(1);
    ::dup2(terminal, 1);
    EXPECT_TRUE(sys::output_is_console());
    ::dup2(saved, 1);
    ::close(saved);
  }
  ::close(terminal);
  ::close(leader);
}
#else
// GetConsoleMode fails on a handle that is no console's: a file is none.
// (Wine starts the tests without a console of its own, so the console side
// is seen only in a console on Windows.)
TEST(OutputIsConsole, FileNo) {
  converter::testing::TempDir dir;
  StreamsToOneFile streams("streams.txt");
  EXPECT_FALSE(sys::output_is_console());
}
#endif

}  // namespace
}  // namespace converter::log
