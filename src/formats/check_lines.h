// Lines of the check block that sum many files up in one, so that the few
// that matter are not lost among them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace converter::formats {

// The period a summary's name tells, "03/2024" for
// "Zusammenfassung_123_048274_03_2024.txt" (also numbered, " (2)"); empty
// for a name of another form.
std::string summary_period(std::string_view name);

// The lines about summaries in the start folder that this run did not write,
// `names` in listing order: one each for those of `main_period` (compared in
// the loose form) or of no period the name tells, and one for each other
// period, at the place of its first, with the count and that first name.
// Without a main period (empty) every period is summed up.
std::vector<std::string> not_written_lines(std::span<const std::string> names,
                                           std::string_view main_period);

// "{} other .txt files, not exports: {}, …" with the first three of
// `paths`; none when `paths` is empty.
std::vector<std::string> not_exports_lines(std::span<const std::string> paths);

}  // namespace converter::formats
