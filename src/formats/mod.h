// The formats driver: the reading phase over the working directory tree and
// the statistics of what it collected.
#pragma once

#include <expected>
#include <string_view>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "formats/format_error.h"

namespace converter::formats {

inline constexpr std::string_view log_target = "converter::formats";

// Walks the tree below ".", reads every file whose name ends in ".txt" and
// does not begin with "Zusammenfassung", warns about and skips every file that
// cannot be used, logs the total and then the statistics. Always succeeds.
std::expected<void, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format);

// Logs the number of entries and groups, and the entries of each group.
void log_statistics(const datev_lohn_gehalt::DatevLohnGehaltFormat& format);

}  // namespace converter::formats
