// The statistics of what the reading phase collected, and the check block.
#include "formats/mod.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/check_lines.h"
#include "formats/export_file_check.h"
#include "log/log.h"
#include "sys/files.h"
#include "sys/walk.h"
#include "util/text.h"
#include "util/utf8.h"

namespace converter::formats {

void log_statistics(const datev_lohn_gehalt::DatevLohnGehaltFormat& format) {
  LOG_INFO("#### Statistics:");
  // Every stored entry is one line, so a group's line count is its size.
  std::uint64_t total = 0;
  // Summed in a pass of its own because the total is logged ahead of the lines of the groups.
  for (const auto& group : format.groups) total += group.entries.size();
  LOG_INFO("Found a total of {} entries", total);
  LOG_INFO("Found a total of {} groups", format.groups.group_count());
  for (const auto& group : format.groups) {
    LOG_INFO("    Group {}: found a total of {} entries", group.header.display(),
             group.entries.size());
  }
}

// `at` counts bytes and `n` characters, so the cut falls between characters and never inside a
// multi-byte one. The step of at least one byte keeps the loop moving even if decode reports none.
std::string cut_text(std::string_view text, std::size_t length) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < length; ++n) {
    if (at == text.size()) return std::string(text);
    char32_t c;
    at += std::max<std::size_t>(1, utf8::decode(text.substr(at), c));
  }
  // The loop can use up its count just as the text ends: "abc" cut to 3 comes back whole, while
  // cut to 2 it gives "ab…".
  if (at == text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "\xE2\x80\xA6";  // …
}

// Takes two passes, since the main period is known only once every period has been counted. The
// indices refer to `periods`, so a caller can use them on any list in the same order. For empty
// input main_first stays 0 and refers to nothing.
OtherPeriods other_periods(std::span<const std::string> periods) {
  struct Period {
    std::size_t first, count;
  };
  std::vector<std::string> loose;
  std::unordered_map<std::string, Period> seen;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    loose.push_back(datev_lohn_gehalt::loose_field(periods[i]));
    // try_emplace leaves an entry that exists alone, so `first` keeps the index of the form's
    // first appearance while the count grows.
    auto [it, added] = seen.try_emplace(loose.back(), Period{i, 0});
    ++it->second.count;
  }
  OtherPeriods result;
  std::size_t most = 0;
  for (const auto& [form, period] : seen) {
    // The map's order is unspecified, so equal counts are settled by `first` to give the same
    // result on every run. With forms A, B, B, A both count 2, A wins with first 0, and `others`
    // becomes 1 and 2.
    if (period.count > most || (period.count == most && period.first < result.main_first)) {
      most = period.count;
      result.main_first = period.first;
    }
  }
  for (std::size_t i = 0; i < periods.size(); ++i) {
    if (loose[i] != loose[result.main_first]) result.others.push_back(i);
  }
  return result;
}

// Relies on the groups being iterated in the order in which they were written, so that the number
// of summaries written tells where the run stopped. Of 5 groups with 2 written, not_written is 3:
// the group at index 2 is the one it stopped at, and those at 3 and 4 go to `unreached`.
void add_unreached(const datev_lohn_gehalt::DatevLohnGehaltFormat& format, Checks& checks,
                   std::string why) {
  std::size_t written = checks.written.summaries.size();
  checks.stopped = Checks::Stop{checks.written.writing, std::move(why),
                                format.groups.group_count() - written};
  // The groups before it were written, the one it stopped at too.
  std::size_t number = 0;
  for (const auto& group : format.groups) {
    if (number++ <= written) continue;
    checks.unreached.push_back(
        {datev_lohn_gehalt::summary_file_name(group.header), group.header.abrechnungszeitraum});
  }
}

// Collects all lines before logging any, because the heading may appear only when at least one
// line follows it. Texts taken from files, paths and errors pass through visible() on the way.
std::size_t log_checks(const Checks& checks) {
  using text::visible;
  std::vector<std::string> lines;
  if (checks.stopped) {
    lines.push_back(fmt::format("    The run stopped at {}: {}; {} summaries were not written",
                                visible(checks.stopped->name), visible(checks.stopped->why),
                                checks.stopped->not_written));
  }
  if (!checks.whole_folder.empty()) {
    lines.push_back(fmt::format(
        "    Searched a whole personal folder or drive, not a folder of export files only: {}",
        visible(checks.whole_folder)));
  }
  for (const auto& [path, why] : checks.skipped_files) {
    lines.push_back(fmt::format("    Skipped file {}: {}", visible(path), visible(why)));
  }
  for (auto& line : not_exports_lines(checks.not_exports)) lines.push_back(std::move(line));
  for (const auto& [path, why] : checks.skipped_directories) {
    lines.push_back(fmt::format("    Skipped directory {}: {}", visible(path), visible(why)));
  }
  for (const auto& path : checks.other_case) {
    lines.push_back(
        fmt::format("    Not read, the name does not end in \".txt\": {}", visible(path)));
  }
  for (const auto& path : checks.summary_like) {
    lines.push_back(fmt::format("    Not read, the name begins with \"Zusammenfassung\": {}",
                                visible(path)));
  }
  // The pointer is null when no export files were kept for comparison, and the three kinds of
  // findings are then left out.
  if (const ExportFileCheck* exports = checks.export_files.get()) {
    // Found group by group in writing order; shown in walk order.
    auto same = exports->overlaps.same;
    // Sorts a copy, as `checks` is const. File numbers were given in walk order, so ordering by
    // number restores that order.
    std::sort(same.begin(), same.end(),
              [](const SameEntries& a, const SameEntries& b) { return a.later < b.later; });
    // Findings hold only file numbers; the path is rebuilt from its front-coded form when a line
    // needs it. It may not be valid UTF-8, so it is made so before visible() sees it.
    auto path = [&](std::size_t k) { return visible(utf8::to_lossy(exports->files.path(k))); };
    for (const auto& [earlier, later] : same) {
      lines.push_back(
          fmt::format("    Same entries, taken twice: {} and {}", path(earlier), path(later)));
    }
    auto shared = exports->overlaps.shared;
    // One later file can share entries with several earlier ones, so `later` alone would leave the
    // order of its lines open; `earlier` settles it.
    std::sort(shared.begin(), shared.end(), [](const SharedEntries& a, const SharedEntries& b) {
      return std::tie(a.later, a.earlier) < std::tie(b.later, b.earlier);
    });
    for (const auto& s : shared) {
      lines.push_back(
          fmt::format("    {} of the {} entries of {} are also in {}, they are taken twice",
                      s.shared, s.entries, path(s.later), path(s.earlier)));
    }
    auto reexports = exports->reexports;
    std::sort(reexports.begin(), reexports.end(), [](const ReExport& a, const ReExport& b) {
      return std::tie(a.later, a.earlier) < std::tie(b.later, b.earlier);
    });
    for (const auto& r : reexports) {
      lines.push_back(fmt::format(
          "    {} of the {} entries of {} repeat the first two fields of entries of {} with "
          "other values: a re-export?",
          r.repeated, r.entries, path(r.later), path(r.earlier)));
    }
  }
  for (const auto& r : checks.related_summaries) {
    lines.push_back(fmt::format("    Summaries that may belong together: {} from {} and {} from {}",
                                visible(r.earlier), visible(utf8::to_lossy(r.earlier_file)),
                                visible(r.later), visible(utf8::to_lossy(r.later_file))));
  }
  // Those not reached count as if written, for the lines of their names.
  auto summaries = checks.written.summaries;
  // Appended to a copy, so that checks.written still lists only what was really written. The
  // summary the run stopped at is in neither list.
  summaries.insert(summaries.end(), checks.unreached.begin(), checks.unreached.end());
  for (const auto& summary : summaries) {
    // visible() changes a text only where it has something to show, so a difference from the name
    // itself is the test.
    if (visible(summary.name) != summary.name) {
      lines.push_back(fmt::format("    Summary name holds a character that cannot be seen: {}",
                                  visible(summary.name)));
    }
  }
  std::vector<std::string> periods;
  for (const auto& summary : summaries) periods.push_back(summary.abrechnungszeitraum);
  OtherPeriods other = other_periods(periods);
  // `periods` was filled in the order of `summaries`, so the indices hold for both. With no
  // summaries `others` is empty and main_first is not used here.
  for (std::size_t i : other.others) {
    lines.push_back(fmt::format("    Summary of period {} while most are of {}: {}",
                                visible(summaries[i].abrechnungszeitraum),
                                visible(summaries[other.main_first].abrechnungszeitraum),
                                visible(summaries[i].name)));
  }
  // A summary not reached, or the one the run stopped at, is named above.
  std::set<std::string> written;
  // Names are compared by their keys on both sides, here and in the look-up below, so that listed
  // names match written ones by the same rule.
  for (const auto& summary : summaries) written.insert(sys::name_key(summary.name));
  // This name is missing from `summaries`; without it, a listed file of that name would also be
  // reported as one this run did not write.
  if (checks.stopped) written.insert(sys::name_key(checks.stopped->name));
  std::vector<std::string> not_written;
  for (const auto& name : checks.summaries_listed) {
    if (!written.contains(sys::name_key(name))) not_written.push_back(name);
  }
  // With no summaries main_first is 0 all the same, and indexing with it would read past the end,
  // hence the empty period.
  std::string main_period = summaries.empty() ? std::string()
                                              : summaries[other.main_first].abrechnungszeitraum;
  for (auto& line : not_written_lines(not_written, main_period)) lines.push_back(std::move(line));
  for (const auto& name : checks.written.replaced_wider) {
    lines.push_back(fmt::format(
        "    Replaced a file whose rights let more people read it than read the exports: {}",
        visible(name)));
  }
  for (const auto& name : checks.written.in_place) {
    lines.push_back(fmt::format(
        "    Written in place, where a kill in the middle leaves it part old: {}", visible(name)));
  }
  for (const auto& path : checks.written.leftovers) {
    lines.push_back(fmt::format("    Leftover file that could not be removed: {}", visible(path)));
  }
  // Returns ahead of the heading, so a run with nothing to report logs nothing and gives 0.
  if (lines.empty()) return 0;
  // Warn like its lines, so that the block stays whole under a stricter filter.
  LOG_WARN("#### Check before importing:");
  for (const auto& line : lines) LOG_WARN("{}", line);
  return lines.size();
}

}  // namespace converter::formats
