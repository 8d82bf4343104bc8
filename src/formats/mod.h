// The formats driver: the reading phase over the working directory tree, the
// statistics of what it collected, and the check block that ends a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "formats/format_error.h"

namespace converter::formats {

inline constexpr std::string_view log_target = "converter::formats";

// What the reading phase keeps of the export files for the check block
// (formats/export_file_check.h).
class ExportFileCheck;

// What a clerk must look at before importing the summaries: what the reading
// phase passed over or took twice, groups that may be one client's, and
// summaries beside them that this run did not write. Paths are from the
// start folder ("./a/b.txt"), each list in walk order.
struct Checks {
  struct Pair {
    std::string first, second;
    bool operator==(const Pair&) const = default;
  };
  struct Related {
    std::string earlier, earlier_file, later, later_file;  // summary names, first export files
    bool operator==(const Related&) const = default;
  };
  // The start folder, absolute, when it is a whole personal folder or drive.
  std::string whole_folder;
  // Path, and what followed "skipping it: ", a quoted first line cut to
  // block_quote_length characters: of the files that may be exports.
  std::vector<Pair> skipped_files;
  std::vector<std::string> not_exports;  // the other skipped files' paths
  std::vector<Pair> skipped_directories;  // path, the I/O error's diagnostic form
  // Names ending in ".TXT", ".Txt", ..., and in ".csv" in any case with a
  // header in line 1.
  std::vector<std::string> other_case;
  // Names beginning with "Zusammenfassung" but not "Zusammenfassung_", with
  // a header in line 1.
  std::vector<std::string> summary_like;
  std::vector<Related> related_summaries;  // earlier group first
  // Names beginning with "Zusammenfassung" and ending in ".txt" in the start
  // folder's listing, in its order.
  std::vector<std::string> summaries_listed;
  std::shared_ptr<ExportFileCheck> export_files;
  datev_lohn_gehalt::WriteReport written;  // filled by the writing phase
  // A failed writing phase: where it stopped and why (the system's text),
  // and the summaries it did not write; and the groups after the one it
  // stopped at, by the names their summaries would have had.
  struct Stop {
    std::string name, why;
    std::uint64_t not_written = 0;
  };
  std::optional<Stop> stopped;
  std::vector<datev_lohn_gehalt::WriteReport::Summary> unreached;
};

// After a failed writing phase, which stopped with `why`: what the check
// block says of the groups it did not reach, compared as the writing phase
// would have.
void add_unreached(const datev_lohn_gehalt::DatevLohnGehaltFormat& format, Checks& checks,
                   std::string why);

// A quoted first line in the check block keeps this many characters
// (Unicode scalar values) and then "…".
inline constexpr std::size_t block_quote_length = 100;

// `text` cut to its first `length` Unicode scalar values followed by "…",
// when it is longer; `text` itself otherwise. `text` is valid UTF-8.
std::string cut_text(std::string_view text, std::size_t length);

// The period of each summary written, in writing order: the index of every
// one that is not of the main period (the one most carry, compared in the
// loose form; on a tie the one whose first summary comes first), and the
// index of the main period's first summary.
struct OtherPeriods {
  std::size_t main_first = 0;
  std::vector<std::size_t> others;
};
OtherPeriods other_periods(std::span<const std::string> periods);

// Walks the tree below ".", reads every file whose name ends in ".txt" and
// does not begin with "Zusammenfassung", warns about and skips every file that
// cannot be used and every directory that cannot be listed, logs the total
// and then the statistics, and gives what the check block will show. A file
// or directory that fails is skipped, never the phase: the result is never
// an error, its type leaves room for a phase that could fail.
std::expected<Checks, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format);

// Compares the export files of every group in which one may repeat another's
// entries or be a re-export, for the check block. Before the writing phase,
// which gives the memory of large files' entries back as it writes them.
void compare_exports(const datev_lohn_gehalt::DatevLohnGehaltFormat& format, Checks& checks);

// Logs the number of entries and groups, and the entries of each group.
void log_statistics(const datev_lohn_gehalt::DatevLohnGehaltFormat& format);

// Logs the check block "#### Check before importing:"; nothing at all when
// there is nothing to check. Every path, name and quote in it shows the
// characters without a visible form as <U+XXXX>. Gives the number of its
// lines below the heading.
std::size_t log_checks(const Checks& checks);

}  // namespace converter::formats
