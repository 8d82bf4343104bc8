// The logging facility: records into time-stamped lines on standard output
// (gathered into blocks) and in log.txt (through a buffer flushed every
// second), and its own failures as diagnostics on standard error.
#include "log/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/process.h"
#include "sys/thread.h"
#include "sys/console.h"
#include "util/internal_failure.h"

namespace converter::log {
namespace {

constexpr std::size_t file_buffer_size = 8192;
constexpr std::string_view log_directory = ".";
constexpr std::string_view log_file_name = "log.txt";

// What a diagnostic that standard error cannot take means. A record that
// could not be written must be reported, so losing that report is an internal
// failure; a report of lines lost at a later flush is dropped instead, as it
// says nothing about the run's result.
enum class Unreported { Fails, Dropped };

// Writes one diagnostic about the logging's own failure to standard error.
void diagnostic(std::string_view context, const sys::IoError& error,
                Unreported unreported = Unreported::Fails) {
  std::string text =
      fmt::format("[korvo-log][ERRCODE::Write] {}, caused by {}\n    See Anleitung.html, section "
                  "\"Fehler beim Protokollieren: ERRCODE::Write\"\n",
                  context, error.diagnostic());
  if (!sys::write_stream(sys::Stream::Err, text) && unreported == Unreported::Fails) {
    internal_failure("the logging could not report a failure on standard error");
  }
}

// Whether a console line is on standard output already. A line reaches
// log.txt only once its console copy was written, so that a line standard
// output refused is in neither place.
enum class Console { Written, Pending };

// log.txt, opened at the first line that reaches it, written through a
// buffer. The caller holds the logger's lock.
class FileWriter {
 public:
  bool is_open() const { return file_.is_open(); }

  // `write_console` writes the pending console lines out and gives whether
  // they were written; it is called before anything reaches the file.
  template <class WriteConsole>
  void write_line(std::string_view line, Console console, WriteConsole&& write_console) {
    if (!file_.is_open()) {
      std::string path = fmt::format("{}/{}", log_directory, log_file_name);
      auto opened = sys::OutputFile::create(path);
      if (!opened) {
        diagnostic("writing failed", opened.error());
        return;
      }
      file_ = std::move(*opened);
      buffer_.reserve(file_buffer_size);
    }
    bool fits = line.size() <= file_buffer_size - buffer_.size();
    if (!fits || line.size() >= file_buffer_size) {
      if (!write_console()) return;
      console = Console::Written;  // the block just written held this line
    }
    if (!fits) {
      if (auto flushed = flush_buffer(); !flushed) {
        diagnostic("writing failed", flushed.error());
        return;
      }
    }
    if (line.size() >= file_buffer_size) {
      if (auto written = file_.write_all(line); !written) diagnostic("writing failed", written.error());
      return;
    }
    buffer_.append(line);
    if (console == Console::Pending) pending_ += line.size();
  }

  // The pending console lines were written, or were not and are dropped.
  void console_written() { pending_ = 0; }
  void console_failed() {
    buffer_.resize(buffer_.size() - std::min(pending_, buffer_.size()));
    pending_ = 0;
  }

  void append_after_lines(std::string_view text) {
    if (!file_.is_open()) return;
    if (flush_buffer()) (void)file_.write_all(text);
  }

  // From the flush thread: a failure is kept, to be reported by the next
  // flush on the main thread, so that lost lines never go unmentioned.
  void flush_quietly() {
    if (auto flushed = flush_buffer(); !flushed && !lost_) lost_ = std::move(flushed.error());
  }

  void flush() {
    flush_quietly();
    if (lost_) {
      sys::IoError error = std::move(*lost_);
      lost_.reset();
      diagnostic("writing failed", error, Unreported::Dropped);
    }
  }

  void reset() {
    file_ = sys::OutputFile();
    buffer_.clear();
    pending_ = 0;
    lost_.reset();
  }

 private:
  // Called only once the console lines in the buffer are written.
  std::expected<void, sys::IoError> flush_buffer() {
    if (!file_.is_open() || buffer_.empty()) return {};
    // What could not be written is dropped, as a failed flush loses its lines.
    auto written = file_.write_all(buffer_);
    buffer_.clear();
    return written;
  }

  sys::OutputFile file_;
  std::string buffer_;
  std::size_t pending_ = 0;  // bytes at the buffer's end not yet on standard output
  std::optional<sys::IoError> lost_;
};

// Who hears of console lines standard output refused: the main thread at
// once (a lost report is an internal failure), the flush thread never (it
// keeps them for the main thread), a run unwinding an internal failure only
// where standard error takes it.
enum class Report { Now, Later, Dropping };

// Whether this thread holds the logger's lock: the way out after a failed
// allocation must not wait for it.
thread_local bool holding_lines = false;

class LinesLock {
 public:
  explicit LinesLock(std::mutex& mutex) : lock_(mutex) { holding_lines = true; }
  ~LinesLock() { holding_lines = false; }

 private:
  std::lock_guard<std::mutex> lock_;
};

// Standard output in blocks. Once log.txt is open, console lines are
// gathered and written in one piece at the flush thread's tick, before
// anything reaches log.txt or standard error, and at the end of the run:
// one write per line to a pipe cost more than all the rest of the logging.
// Before log.txt is open each line is written at once, so that a run whose
// standard output refuses every line never creates log.txt.
class FacilityLogger : public Logger {
 public:
  void log(const Record& record) override {
    if (static_cast<int>(record.level) > static_cast<int>(max_level_written)) return;
    sys::LocalTime time = sys::local_time_now();
    // Formatted once into a buffer kept per thread, and used for both copies.
    thread_local std::string line;
    line.clear();
    format_log_line(line, time, record.message);
    line += '\n';
    LinesLock lock(mutex_);
    report_lost(Report::Now);
    if (!file_.is_open()) {
      if (auto written = sys::write_stream(sys::Stream::Out, line); !written) {
        report_console(written.error(), 1, Unreported::Fails);
        return;
      }
      file_.write_line(line, Console::Written, [] { return true; });
      return;
    }
    block_.append(line);
    ++block_records_;
    file_.write_line(line, Console::Pending, [this] { return write_block(Report::Now); });
  }

  // Console lines out, then the file buffer; `report` says who hears of a
  // failure.
  void flush(Report report) {
    LinesLock lock(mutex_);
    report_lost(report);
    write_block(report);
    report == Report::Now ? file_.flush() : file_.flush_quietly();
  }
  void reset() {
    LinesLock lock(mutex_);
    file_.reset();
    block_.clear();
    block_records_ = 0;
    lost_.clear();
  }
  void append_after_lines(std::string_view text) {
    LinesLock lock(mutex_);
    write_block(Report::Dropping);
    file_.append_after_lines(text);
  }
  // Without waiting for the lock, for a process about to end at once.
  void write_block_now() {
    if (holding_lines) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || block_.empty()) return;
    (void)sys::write_stream(sys::Stream::Out, block_);
    block_.clear();
  }

  std::expected<void, sys::IoError> start_flusher() {
    stop_ = false;
    // On a console lines are written within a tick of 50 ms, which nobody
    // watching tells from at once; log.txt is flushed every second.
    auto tick = sys::output_is_console() ? console_tick : file_tick;
    auto ticks_per_flush = file_tick / tick;
    auto started = sys::Thread::start([this, tick, ticks_per_flush] {
      std::unique_lock lock(flusher_mutex_);
      for (long n = 1; !flusher_wake_.wait_for(lock, tick, [this] { return stop_; }); ++n) {
        lock.unlock();
        if (n % ticks_per_flush == 0) {
          flush(Report::Later);
        } else {
          LinesLock lines(mutex_);
          write_block(Report::Later);
        }
        lock.lock();
      }
    });
    if (!started) return std::unexpected(std::move(started.error()));
    flusher_ = std::move(*started);
    return {};
  }

  void stop_flusher() {
    {
      std::lock_guard lock(flusher_mutex_);
      stop_ = true;
    }
    flusher_wake_.notify_all();
    flusher_.join();
  }

 private:
  static constexpr std::chrono::milliseconds console_tick{50};
  static constexpr std::chrono::milliseconds file_tick{1000};

  // Console lines standard output refused at the flush thread's tick.
  struct Lost {
    sys::IoError error;
    std::size_t records;
  };

  // Writes the gathered console lines; those refused leave log.txt's buffer
  // too. Gives whether they were written.
  bool write_block(Report report) {
    if (block_.empty()) return true;
    auto written = sys::write_stream(sys::Stream::Out, block_);
    std::size_t records = block_records_;
    block_.clear();
    block_records_ = 0;
    if (written) {
      file_.console_written();
      return true;
    }
    file_.console_failed();
    if (report == Report::Later) {
      lost_.push_back({std::move(written.error()), records});
    } else {
      report_console(written.error(), records,
                     report == Report::Now ? Unreported::Fails : Unreported::Dropped);
    }
    return false;
  }

  void report_lost(Report report) {
    if (report == Report::Later || lost_.empty()) return;
    std::vector<Lost> lost = std::move(lost_);
    lost_.clear();
    for (const Lost& l : lost) {
      report_console(l.error, l.records,
                     report == Report::Now ? Unreported::Fails : Unreported::Dropped);
    }
  }

  // Each record standard output refused, as if it had been written alone.
  static void report_console(const sys::IoError& error, std::size_t records,
                             Unreported unreported) {
    for (std::size_t i = 0; i < records; ++i) {
      diagnostic("writing failed", error, unreported);
      diagnostic("writing log line failed", error, unreported);
    }
  }

  // The console lines and log.txt, in that order, under one lock.
  std::mutex mutex_;
  std::string block_;
  std::size_t block_records_ = 0;
  std::vector<Lost> lost_;
  FileWriter file_;

  std::mutex flusher_mutex_;
  std::condition_variable flusher_wake_;
  bool stop_ = false;
  sys::Thread flusher_;
};

// Installed once and kept to the end of the process, as records may still be
// emitted while the run unwinds.
FacilityLogger* facility = nullptr;

}  // namespace

void format_log_line(std::string& sink, const sys::LocalTime& t, std::string_view message) {
  fmt::format_to(std::back_inserter(sink), "{:04}-{:02}-{:02} {:02}:{:02}:{:02} ", t.year, t.month,
                 t.day, t.hour, t.minute, t.second);
  sink.append(message);
}

std::expected<LogHandle, StartError> start_logger() {
  if (auto dir = sys::create_dir_all(std::string(log_directory)); !dir) {
    return std::unexpected(StartError{dir.error()});
  }
  if (!facility) facility = new FacilityLogger();
  facility->reset();
  if (auto started = facility->start_flusher(); !started) {
    return std::unexpected(StartError{std::move(started.error())});
  }
  set_logger(facility, max_level_written);
  return LogHandle();
}

void LogHandle::flush() {
  if (active_ && facility) facility->flush(Report::Now);
}

namespace {

// Writes out what is buffered and stops the flush thread; after that no
// record is written. `report` says whether a failed flush gives a diagnostic.
void shut_down(bool report) {
  auto flush = [report] { facility->flush(report ? Report::Now : Report::Dropping); };
  flush();
  facility->stop_flusher();
  flush();
  set_logger(nullptr, Level::Off);
}

}  // namespace

void LogHandle::release() {
  if (!active_ || !facility) return;
  active_ = false;
  shut_down(/*report=*/true);
}

LogHandle::~LogHandle() {
  if (!active_ || !facility) return;
  // Only reached while an internal failure unwinds the run: write out what
  // is buffered, but report nothing more.
  active_ = false;
  shut_down(/*report=*/false);
}

void append_to_log_file(std::string_view text) {
  if (facility) facility->append_after_lines(text);
}

void write_console_lines_now() {
  if (facility) facility->write_block_now();
}

}  // namespace converter::log
