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
    result = converter::formats::read_files(format);
    if (result) result = format.write_files();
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

int program_main() {
  std::set_new_handler(out_of_memory);
  sys::init_process();
  try {
    auto result = run();
    if (result) return 0;
    (void)sys::write_stream(sys::Stream::Err, error_report(result.error()));
    return 1;
  } catch (const converter::InternalFailure& failure) {
    (void)sys::write_stream(sys::Stream::Err,
                            fmt::format("thread 'main' failed at {}:\n{}\n", failure.place(),
                                        failure.what()));
  } catch (const std::exception& failure) {
    (void)sys::write_stream(sys::Stream::Err,
                            fmt::format("thread 'main' failed:\n{}\n", failure.what()));
  }
  return 101;
}

}  // namespace korvo_converter_datev_lohn_und_gehalt
