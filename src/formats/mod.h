// The formats driver: the reading phase over the working directory tree, the
// statistics of what it collected, and the check block that ends a run.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "formats/format_error.h"

namespace converter::formats {

inline constexpr std::string_view log_target = "converter::formats";

// What a clerk must look at before importing the summaries: what the reading
// phase passed over or took twice, and groups that may be one client's.
// Paths are from the start folder ("./a/b.txt"), each list in walk order.
struct Checks {
  struct Pair {
    std::string first, second;
    bool operator==(const Pair&) const = default;
  };
  // The start folder, absolute, when it is a whole personal folder or drive.
  std::string whole_folder;
  std::vector<Pair> skipped_files;        // path, what followed "skipping it: "
  std::vector<Pair> skipped_directories;  // path, the I/O error's diagnostic form
  std::vector<std::string> other_case;    // names ending in ".TXT", ".Txt", ...
  std::vector<Pair> same_content;         // the file read first, the copy
  std::vector<Pair> related_summaries;    // summary file names, earlier group first
  datev_lohn_gehalt::WriteReport written;  // filled by the writing phase

  bool empty() const {
    return whole_folder.empty() && written.leftovers.empty() && skipped_files.empty() && skipped_directories.empty() && other_case.empty() &&
           same_content.empty() && related_summaries.empty();
  }
};

// Walks the tree below ".", reads every file whose name ends in ".txt" and
// does not begin with "Zusammenfassung", warns about and skips every file that
// cannot be used and every directory that cannot be listed, logs the total
// and then the statistics, and gives what the check block will show. Always
// succeeds.
std::expected<Checks, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format);

// Logs the number of entries and groups, and the entries of each group.
void log_statistics(const datev_lohn_gehalt::DatevLohnGehaltFormat& format);

// Logs the check block "#### Check before importing:"; nothing at all when
// there is nothing to check.
void log_checks(const Checks& checks);

}  // namespace converter::formats
