// The run sequence, the error report and the exit status.
#include "bin/run.h"

#include <cstdlib>
#include <new>

#include "formats/mod.h"
#include "util/internal_failure.h"
#include "version.h"

namespace korvo_converter_datev_lohn_und_gehalt {

using converter::formats::FormatError;
using converter::formats::datev_lohn_gehalt::DatevLohnGehaltFormat;
namespace sys = converter::sys;

std::string_view RunError::display() const {
  if (auto* format = std::get_if<FormatError>(&error_)) return format->display();
  return std::get<converter::log::StartError>(error_).display();
}

const sys::IoError* RunError::cause() const {
  if (auto* format = std::get_if<FormatError>(&error_)) return format->cause();
  return &std::get<converter::log::StartError>(error_).cause;
}

std::string error_report(const RunError& error) {
  std::string report = "Error: ";
  report.append(error.display()).append("\n");
  if (const sys::IoError* cause = error.cause()) {
    report += "\nCaused by:\n    ";
    for (char c : cause->display()) {
      report += c;
      if (c == '\n') report += "    ";
    }
    report += '\n';
  }
  return report;
}

std::expected<void, RunError> run() {
  auto handle = converter::log::start_logger();
  if (!handle) return std::unexpected(RunError(std::move(handle.error())));
  LOG_INFO("Starting korvo DATEV Lohn&Gehalt converter (version {})", converter::version);
  std::expected<void, FormatError> result;
  {
    DatevLohnGehaltFormat format;
    auto checks = converter::formats::read_files(format);
    if (checks) {
      result = format.write_files(checks->written);
      // Last in the log, also after a failed writing phase: the error report
      // follows it on the way out.
      converter::formats::log_checks(*checks);
    } else {
      result = std::unexpected(std::move(checks.error()));
    }
    if (result) handle->flush();
  }
  handle->release();
  if (!result) return std::unexpected(RunError(std::move(result.error())));
  return {};
}

namespace {

[[noreturn]] void out_of_memory() {
  static constexpr std::string_view message = "memory allocation failed\n";
  (void)sys::write_stream(sys::Stream::Err, message);
  std::_Exit(134);
}

}  // namespace

namespace {

// A failed run's report goes to standard error and, for whoever started the
// program with a double click and sees only log.txt, behind its last line.
void report(std::string_view text) {
  (void)sys::write_stream(sys::Stream::Err, text);
  converter::log::append_to_log_file(text);
}

}  // namespace

int program_main() {
  std::set_new_handler(out_of_memory);
  try {
    if (auto ready = sys::init_process(); !ready) {
      converter::internal_failure(fmt::format(
          "a standard stream is closed and the null device cannot take its place, so the "
          "first file opened would: {}",
          ready.error().display()));
    }
    auto result = run();
    if (result) return 0;
    report(error_report(result.error()));
    return 1;
  } catch (const converter::InternalFailure& failure) {
    report(fmt::format("thread 'main' failed at {}:\n{}\n", failure.place(), failure.what()));
  } catch (const std::exception& failure) {
    report(fmt::format("thread 'main' failed:\n{}\n", failure.what()));
  }
  return 101;
}

}  // namespace korvo_converter_datev_lohn_und_gehalt
