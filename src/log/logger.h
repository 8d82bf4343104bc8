// The logging facility: turns records into time-stamped lines on standard
// output and in log.txt, flushes the file every second, and reports its own
// failures on standard error. Console lines are gathered and written in
// pieces (on a console within 50 ms), always before anything reaches log.txt
// or standard error, so a line is in log.txt only once standard output took
// it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "log/log.h"
#include "sys/io_error.h"
#include "sys/process.h"

namespace converter::log {

// The level rule of "info": for every target, Error, Warn and Info records
// are written, Debug and Trace dropped.
inline constexpr Level max_level_written = Level::Info;

// "2024-03-05 14:07:09 " followed by the message; the caller adds the line end.
void format_log_line(std::string& sink, const sys::LocalTime& time, std::string_view message);

// The logging could not start; its cause is the system's error.
struct StartError {
  sys::IoError cause;
  std::string_view display() const {
    return "Log cannot be written, e.g. because the configured output directory is not "
           "accessible";
  }
};

// Keeps the logging's destinations for the run. Releasing it flushes every
// buffered line to log.txt and stops the flush thread; after that no record
// is written any more. A flush that fails, here or earlier in the flush
// thread, gives the diagnostic "writing failed".
class LogHandle {
 public:
  LogHandle(LogHandle&& other) noexcept : active_(other.active_) { other.active_ = false; }
  LogHandle& operator=(LogHandle&&) = delete;
  ~LogHandle();

  // Writes the gathered console lines, then the file buffer, out.
  void flush();
  // Flushes, shuts the file writer down and stops the flush thread. Destroying
  // an unreleased handle does the same without reporting failures.
  void release();

 private:
  friend std::expected<LogHandle, StartError> start_logger();
  LogHandle() = default;
  bool active_ = true;
};

// Starts the logging with the level rule "info" and log.txt in the
// working directory (opened at the first record). Called once a run, first;
// a second start in one process (the tests) opens log.txt anew.
std::expected<LogHandle, StartError> start_logger();

// Appends `text` to log.txt behind the last record, when this run opened
// log.txt: the error report of a failed run, where a user who started the
// program with a double click can still see it. Meant for after the handle's
// release; a failure changes nothing and is not reported.
void append_to_log_file(std::string_view text);

// For a process about to end at once (out of memory): writes the console
// lines not yet on standard output, unless the logging is busy with a line.
void write_console_lines_now();

}  // namespace converter::log
