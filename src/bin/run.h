// The program entry: the run sequence and how a run ends.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "bin/run_end.h"
#include "formats/format_error.h"
#include "log/logger.h"
#include "sys/io_error.h"

namespace korvo_converter_datev_lohn_und_gehalt {

inline constexpr std::string_view log_target = "korvo_converter_datev_lohn_und_gehalt";

// The error that ends a run: the writer's FormatError or the logging's start
// error, owned.
class RunError {
 public:
  RunError(converter::formats::FormatError error) : error_(std::move(error)) {}
  RunError(converter::log::StartError error) : error_(std::move(error)) {}

  std::string_view display() const;
  // The owned error's cause (at most one in this system), or nullptr.
  const converter::sys::IoError* cause() const;

 private:
  std::variant<converter::formats::FormatError, converter::log::StartError> error_;
};

// "Error: ..." and, when there is a cause, an empty line, "Caused by:" and the
// cause with every line indented by four spaces.
std::string error_report(const RunError& error);

// Starts the logging, names the start folder (`folder`, as the system gives
// it), reads every export file below the working directory, writes the
// summary files, and releases the format object and the logging before it
// gives its result. The check block names `folder` when it is a whole
// personal folder or drive.
// What the clerk's window shows of the run goes to `end`.
std::expected<void, RunError> run(std::string_view folder, bool whole_folder, RunEnd& end);

// The whole process: exit status 0, 1 after a RunError or a refusal (report on
// standard error), 101 after an internal failure.
int program_main(int argc, char** argv);

}  // namespace korvo_converter_datev_lohn_und_gehalt
