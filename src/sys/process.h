// The process: its start, its standard streams and the local time.
#pragma once

#include <expected>
#include <string_view>

#include "sys/io_error.h"

namespace converter::sys {

struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime local_time_now();

enum class Stream { Out, Err };

// Called once at the start of the process, before any file is opened:
// standard streams that are not open become sinks, a vanished pipe reader
// does not kill the process, and standard output passes bytes unchanged.
// Fails when closed standard output or error cannot be given the null
// device: the next file opened would take its number, and text meant for the
// console would land in a summary file or log.txt. Standard input is never
// read, so it is left closed when the null device is missing.
std::expected<void, IoError> init_process();

// Writes one piece of text to standard output or standard error, in full.
// A stream that is not open at all swallows the text without error.
std::expected<void, IoError> write_stream(Stream stream, std::string_view text);

}  // namespace converter::sys
