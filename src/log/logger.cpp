#include "log/logger.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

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

// log.txt, opened at the first line that reaches it, written through a buffer.
class FileWriter {
 public:
  void write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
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
    if (line.size() > file_buffer_size - buffer_.size()) {
      if (auto flushed = flush_locked(); !flushed) {
        diagnostic("writing failed", flushed.error());
        return;
      }
    }
    if (line.size() >= file_buffer_size) {
      if (auto written = file_.write_all(line); !written) diagnostic("writing failed", written.error());
      return;
    }
    buffer_.append(line);
  }

  // A new start: log.txt is opened anew at the next line (in one process
  // only where the logging starts more than once, as in tests).
  void reset() {
    std::lock_guard lock(mutex_);
    file_ = sys::OutputFile();
    buffer_.clear();
    lost_.reset();
  }

  void append_after_lines(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!file_.is_open()) return;
    if (flush_locked()) (void)file_.write_all(text);
  }

  // From the flush thread: a failure is kept, to be reported by the next
  // flush on the main thread, so that lost lines never go unmentioned.
  void flush_quietly() {
    std::lock_guard lock(mutex_);
    if (auto flushed = flush_locked(); !flushed && !lost_) lost_ = std::move(flushed.error());
  }

  void flush() {
    std::lock_guard lock(mutex_);
    auto flushed = flush_locked();
    if (!flushed && !lost_) lost_ = std::move(flushed.error());
    if (lost_) {
      sys::IoError error = std::move(*lost_);
      lost_.reset();
      diagnostic("writing failed", error, Unreported::Dropped);
    }
  }

 private:
  std::expected<void, sys::IoError> flush_locked() {
    if (!file_.is_open() || buffer_.empty()) return {};
    // What could not be written is dropped, as a failed flush loses its lines.
    auto written = file_.write_all(buffer_);
    buffer_.clear();
    return written;
  }

  std::mutex mutex_;
  sys::OutputFile file_;
  std::string buffer_;
  std::optional<sys::IoError> lost_;
};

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
    {
      std::lock_guard console(stdout_mutex_);
      if (auto written = sys::write_stream(sys::Stream::Out, line); !written) {
        diagnostic("writing failed", written.error());
        diagnostic("writing log line failed", written.error());
        return;
      }
    }
    file_.write_line(line);
  }

  void flush() { file_.flush(); }
  void reset() { file_.reset(); }
  void append_after_lines(std::string_view text) { file_.append_after_lines(text); }
  void flush_quietly() { file_.flush_quietly(); }

  std::expected<void, sys::IoError> start_flusher() {
    stop_ = false;
    auto started = sys::Thread::start([this] {
      std::unique_lock lock(flusher_mutex_);
      while (!flusher_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
        lock.unlock();
        flush_quietly();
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
  std::mutex stdout_mutex_;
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
  if (active_ && facility) facility->flush();
}

namespace {

// Writes out what is buffered and stops the flush thread; after that no
// record is written. `report` says whether a failed flush gives a diagnostic.
void shut_down(bool report) {
  auto flush = [report] { report ? facility->flush() : facility->flush_quietly(); };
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

}  // namespace converter::log
