// Telling from a file's first line whether it may be an export file: for the
// check block, which names such files one by one and sums up the others.
#pragma once

#include <string_view>

#include "formats/format_error.h"

namespace converter::formats {

// Whether a .txt file the reader refused may still be an export a clerk
// means to import: one that could not be read or is not UTF-8 (ANSI,
// UTF-16), or whose first line holds a ';' or a tab together with a digit
// (a header with a field too many or too few, or saved tab-separated), or a
// period of the form month/year ("03/2024", "3/24"; a header saved with
// other separators keeps it). An empty file and a note, a template of
// column names or a log are not.
bool may_be_export(const FormatError& refused);
bool may_be_export_line(std::string_view first_line);

// Whether `start`, the first bytes of a file, begins with a line that is a
// valid header: UTF-8 up to its end (a LF, a CR, or the end of `start`),
// holding the header pattern.
bool starts_with_header(std::string_view start);

// How much of a file starts_with_header is given: a header line is far
// shorter.
inline constexpr std::size_t header_start_size = 4096;

}  // namespace converter::formats
