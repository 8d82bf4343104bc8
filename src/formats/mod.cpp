// The reading phase, the statistics of what it collected and the check block.
#include "formats/mod.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/check_lines.h"
#include "formats/entry_overlap.h"
#include "formats/export_files.h"
#include "formats/export_guess.h"
#include "formats/reexport.h"
#include "log/log.h"
#include "sys/files.h"
#include "sys/walk.h"
#include "util/text.h"
#include "util/utf8.h"

namespace converter::formats {

using datev_lohn_gehalt::EntryList;

class ExportFileCheck {
 public:
  ExportFiles files;
  Overlaps overlaps;
  std::vector<ReExport> reexports;

  // After the walk: the files of each group, in walk order.
  void index_groups(const datev_lohn_gehalt::GroupMap& groups) {
    for (const auto& group : groups) {
      number_.emplace(&group.entries, static_cast<std::uint32_t>(number_.size()));
    }
    std::vector<std::uint32_t> at(number_.size() + 1, 0);
    first_file_.assign(number_.size(), no_file);
    for (std::size_t k = 0; k < files.size(); ++k) {
      std::uint32_t g = number_.at(files.group(k));
      if (first_file_[g] == no_file) first_file_[g] = static_cast<std::uint32_t>(k);
      if (files.entries(k) > 0) ++at[g + 1];
    }
    for (std::size_t g = 1; g < at.size(); ++g) at[g] += at[g - 1];
    starts_ = at;
    order_.resize(at.back());
    for (std::size_t k = 0; k < files.size(); ++k) {
      if (files.entries(k) == 0) continue;
      order_[at[number_.at(files.group(k))]++] = static_cast<std::uint32_t>(k);
    }
  }

  // The path of the first file read into the group that is `number`th in
  // the store.
  std::string first_file(std::size_t number) const { return files.path(first_file_[number]); }

  // A file of `group` may hold entries of an earlier one, or be a re-export.
  void may_repeat(const EntryList* group) { may_repeat_.insert(group); }
  void may_reexport(const EntryList* group) { may_reexport_.insert(group); }

  // Compares the files of `group` that gave entries, when there is more
  // than one and one of them may repeat another's or be a re-export.
  void compare(const datev_lohn_gehalt::Group& group) {
    bool repeat = may_repeat_.contains(&group.entries);
    bool reexport = may_reexport_.contains(&group.entries);
    if (!repeat && !reexport) return;
    auto found = number_.find(&group.entries);
    if (found == number_.end()) return;
    std::uint32_t begin = starts_[found->second], end = starts_[found->second + 1];
    if (end - begin < 2) return;
    std::vector<GroupFile> group_files;
    for (std::uint32_t i = begin; i < end; ++i) {
      group_files.push_back({order_[i], files.entries(order_[i])});
    }
    // Where a re-export may be, its pass also tells whether any entry
    // repeats at all, which on a tree of exports is rare.
    if (reexport) repeat = find_reexports(group.entries, group_files, reexports) && repeat;
    if (repeat) find_overlaps(group.entries, group_files, overlaps);
  }

 private:
  static constexpr std::uint32_t no_file = ~std::uint32_t{0};
  // Each group's number in store order, and by that number its first file
  // and where its files with entries begin in order_, which holds them
  // group by group, each group's in walk order.
  std::unordered_map<const EntryList*, std::uint32_t> number_;
  std::unordered_set<const EntryList*> may_repeat_, may_reexport_;
  std::vector<std::uint32_t> first_file_;
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> order_;
};

namespace {

constexpr std::string_view excluded_prefix = "Zusammenfassung";
// How the summaries' own names begin.
constexpr std::string_view summary_prefix = "Zusammenfassung_";
// The run's own log file, in the start folder.
constexpr std::string_view log_file_name = "log.txt";

// What follows "skipping it: " in the warning about a file that cannot be
// used; a quoted first line no longer than `quote_length` characters.
std::string skip_reason(const FormatError& error, std::size_t quote_length = SIZE_MAX) {
  if (auto* invalid = std::get_if<InvalidHeader>(&error.kind())) {
    return fmt::format("Header is invalid \"{}\"", cut_text(invalid->line, quote_length));
  }
  if (std::holds_alternative<EmptyFile>(error.kind())) return "File is empty";
  return error.cause()->diagnostic();
}

// Whether `name` ends in `suffix` in another letter case, as Explorer, which
// hides the extension, never shows.
bool ends_in_other_case(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  std::string_view tail = name.substr(name.size() - suffix.size());
  if (tail == suffix) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (utf8::ascii_lower(tail[i]) != utf8::ascii_lower(suffix[i])) return false;
  }
  return true;
}

// Whether the file `entry`, which is not read, begins with a header, from at
// most header_start_size bytes read once.
bool begins_with_header(const sys::WalkEntry& entry) {
  auto start = sys::read_start(entry.file(), header_start_size);
  return start && starts_with_header(*start);
}

// Whether `name` ends in ".csv" in any letter case.
bool ends_in_csv(std::string_view name) {
  return name.ends_with(".csv") || ends_in_other_case(name, ".csv");
}

// Groups whose headers differ only in what a clerk does not see or does not
// mean: the summary names of the first such earlier group and of the group,
// each with the first export file that carried its header.
std::vector<Checks::Related> related_summaries(const datev_lohn_gehalt::GroupMap& groups,
                                               const ExportFileCheck& exports) {
  std::vector<Checks::Related> related;
  std::unordered_map<std::string, std::pair<const datev_lohn_gehalt::Header*, std::size_t>> first;
  std::size_t number = 0;
  for (const auto& group : groups) {
    auto [it, added] =
        first.try_emplace(datev_lohn_gehalt::loose_form(group.header), &group.header, number);
    if (!added) {
      auto [header, earlier] = it->second;
      related.push_back({datev_lohn_gehalt::summary_file_name(*header), exports.first_file(earlier),
                         datev_lohn_gehalt::summary_file_name(group.header),
                         exports.first_file(number)});
    }
    ++number;
  }
  return related;
}

}  // namespace

std::expected<Checks, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format) {
  const std::vector<std::string_view> accepted_suffixes{".txt"};
  LOG_INFO("#### Reading files:");
  Checks checks;
  auto exports = std::make_shared<ExportFileCheck>();
  std::uint64_t file_count = 0;
  sys::Walker walker(".");
  sys::WalkEntry entry;
  while (walker.next(entry)) {
    if (entry.type == sys::WalkEntry::Type::Error) {
      // What cannot be listed would be missing from the summaries unseen.
      std::string path = utf8::to_lossy(entry.path);
      std::string why = entry.error->diagnostic();
      LOG_WARN("Error while reading directory {}, skipping it: {}", path, why);
      checks.skipped_directories.push_back({std::move(path), std::move(why)});
      continue;
    }
    if (entry.type != sys::WalkEntry::Type::File) continue;
    std::string_view name = entry.name;
    for (std::string_view suffix : accepted_suffixes) {
      if (!name.ends_with(suffix)) {
        if (ends_in_other_case(name, suffix) || (ends_in_csv(name) && begins_with_header(entry))) {
          checks.other_case.push_back(utf8::to_lossy(entry.path));
        }
        continue;
      }
      if (!name.starts_with(excluded_prefix)) {
        ++file_count;
        LOG_INFO("Reading file {}", name);
        auto read = format.read_export_file(entry.file());
        if (!read) {
          LOG_WARN("    Error while reading file, skipping it: {}", skip_reason(read.error()));
          bool own_log = entry.depth == 1 && name == log_file_name;
          if (!own_log && may_be_export(read.error())) {
            checks.skipped_files.push_back(
                {utf8::to_lossy(entry.path), skip_reason(read.error(), block_quote_length)});
          } else if (!own_log) {
            checks.not_exports.push_back(utf8::to_lossy(entry.path));
          }
        } else {
          exports->files.add(entry.path, read->group, read->entries);
          if (read->may_repeat) exports->may_repeat(read->group);
          if (read->may_reexport) exports->may_reexport(read->group);
        }
      } else if (!name.starts_with(summary_prefix) && begins_with_header(entry)) {
        // Not a summary of this program: an export someone named so.
        checks.summary_like.push_back(utf8::to_lossy(entry.path));
      } else if (entry.depth == 1) {
        checks.summaries_listed.push_back(std::string(name));
      }
      break;
    }
  }
  LOG_INFO("Reading files finished; read a total of {} files", file_count);
  log_statistics(format);
  exports->index_groups(format.groups);
  checks.related_summaries = related_summaries(format.groups, *exports);
  // Compared where the writing phase passes the entries anyway.
  checks.written.before_writing = [exports](const datev_lohn_gehalt::Group& group) {
    exports->compare(group);
  };
  checks.export_files = std::move(exports);
  return checks;
}

void log_statistics(const datev_lohn_gehalt::DatevLohnGehaltFormat& format) {
  LOG_INFO("#### Statistics:");
  // Every stored entry is one line, so a group's line count is its size.
  std::uint64_t total = 0;
  for (const auto& group : format.groups) total += group.entries.size();
  LOG_INFO("Found a total of {} entries", total);
  LOG_INFO("Found a total of {} groups", format.groups.group_count());
  for (const auto& group : format.groups) {
    LOG_INFO("    Group {}: found a total of {} entries", group.header.display(),
             group.entries.size());
  }
}

std::string cut_text(std::string_view text, std::size_t length) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < length; ++n) {
    if (at == text.size()) return std::string(text);
    char32_t c;
    at += std::max<std::size_t>(1, utf8::decode(text.substr(at), c));
  }
  if (at == text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "\xE2\x80\xA6";  // …
}

OtherPeriods other_periods(std::span<const std::string> periods) {
  struct Period {
    std::size_t first, count;
  };
  std::vector<std::string> loose;
  std::unordered_map<std::string, Period> seen;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    loose.push_back(datev_lohn_gehalt::loose_field(periods[i]));
    auto [it, added] = seen.try_emplace(loose.back(), Period{i, 0});
    ++it->second.count;
  }
  OtherPeriods result;
  std::size_t most = 0;
  for (const auto& [form, period] : seen) {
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

void add_unreached(const datev_lohn_gehalt::DatevLohnGehaltFormat& format, Checks& checks,
                   std::string why) {
  std::size_t written = checks.written.summaries.size();
  checks.stopped = Checks::Stop{checks.written.writing, std::move(why),
                                format.groups.group_count() - written};
  // The groups before it were written, the one it stopped at was compared.
  std::size_t number = 0;
  for (const auto& group : format.groups) {
    if (number++ <= written) continue;
    if (checks.export_files) checks.export_files->compare(group);
    checks.unreached.push_back(
        {datev_lohn_gehalt::summary_file_name(group.header), group.header.abrechnungszeitraum});
  }
}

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
  if (const ExportFileCheck* exports = checks.export_files.get()) {
    // Found group by group in writing order; shown in walk order.
    auto same = exports->overlaps.same;
    std::sort(same.begin(), same.end(),
              [](const SameEntries& a, const SameEntries& b) { return a.later < b.later; });
    auto path = [&](std::size_t k) { return visible(utf8::to_lossy(exports->files.path(k))); };
    for (const auto& [earlier, later] : same) {
      lines.push_back(
          fmt::format("    Same entries, taken twice: {} and {}", path(earlier), path(later)));
    }
    auto shared = exports->overlaps.shared;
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
  summaries.insert(summaries.end(), checks.unreached.begin(), checks.unreached.end());
  for (const auto& summary : summaries) {
    if (visible(summary.name) != summary.name) {
      lines.push_back(fmt::format("    Summary name holds a character that cannot be seen: {}",
                                  visible(summary.name)));
    }
  }
  std::vector<std::string> periods;
  for (const auto& summary : summaries) periods.push_back(summary.abrechnungszeitraum);
  OtherPeriods other = other_periods(periods);
  for (std::size_t i : other.others) {
    lines.push_back(fmt::format("    Summary of period {} while most are of {}: {}",
                                visible(summaries[i].abrechnungszeitraum),
                                visible(summaries[other.main_first].abrechnungszeitraum),
                                visible(summaries[i].name)));
  }
  // A summary not reached, or the one the run stopped at, is named above.
  std::set<std::string> written;
  for (const auto& summary : summaries) written.insert(sys::name_key(summary.name));
  if (checks.stopped) written.insert(sys::name_key(checks.stopped->name));
  std::vector<std::string> not_written;
  for (const auto& name : checks.summaries_listed) {
    if (!written.contains(sys::name_key(name))) not_written.push_back(name);
  }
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
  if (lines.empty()) return 0;
  // Warn like its lines, so that the block stays whole under a stricter filter.
  LOG_WARN("#### Check before importing:");
  for (const auto& line : lines) LOG_WARN("{}", line);
  return lines.size();
}

}  // namespace converter::formats
