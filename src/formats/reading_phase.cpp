// The reading phase: the walk, the reading of each candidate, and what is
// collected of it for the statistics and the check block.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/export_file_check.h"
#include "formats/export_guess.h"
#include "formats/mod.h"
#include "formats/read_ahead.h"
#include "log/log.h"
#include "sys/files.h"
#include "sys/walk.h"
#include "util/utf8.h"

namespace converter::formats {

namespace {

constexpr std::string_view excluded_prefix = "Zusammenfassung";
// How the summaries' own names begin.
constexpr std::string_view summary_prefix = "Zusammenfassung_";
// The run's own log file, in the start folder.
constexpr std::string_view log_file_name = "log.txt";
// Directories open at a time, those the readers hold included.
constexpr std::size_t walk_budget = 10;

// What follows "skipping it: " in the warning about a file that cannot be
// used; a quoted first line no longer than `quote_length` characters.
std::string skip_reason(const FormatError& error, std::size_t quote_length = SIZE_MAX) {
  if (auto* invalid = std::get_if<InvalidHeader>(&error.kind())) {
    return fmt::format("Header is invalid \"{}\"", cut_text(invalid->line, quote_length));
  }
  if (std::holds_alternative<EmptyFile>(error.kind())) return "File is empty";
  return error.cause()->diagnostic();
}

// Whether `entry` is the run's own log file.
bool is_own_log(const sys::WalkEntry& entry) {
  return entry.depth == 1 && entry.name == log_file_name;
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

// Step one of the reading phase, as the walk produces `entry`: whether it is
// a candidate to read, a directory that could not be listed, or neither.
// What the check block tells of a file that is no candidate is noted here.
enum class Found { Nothing, Candidate, DirectoryError };
Found classify(const sys::WalkEntry& entry, std::span<const std::string_view> accepted_suffixes,
               Checks& checks) {
  if (entry.type == sys::WalkEntry::Type::Error) return Found::DirectoryError;
  if (entry.type != sys::WalkEntry::Type::File) return Found::Nothing;
  std::string_view name = entry.name;
  for (std::string_view suffix : accepted_suffixes) {
    if (!name.ends_with(suffix)) {
      if (ends_in_other_case(name, suffix) || (ends_in_csv(name) && begins_with_header(entry))) {
        checks.other_case.push_back(utf8::to_lossy(entry.path));
      }
      continue;
    }
    if (!name.starts_with(excluded_prefix)) return Found::Candidate;
    if (!name.starts_with(summary_prefix) && begins_with_header(entry)) {
      // Not a summary of this program: an export someone named so.
      checks.summary_like.push_back(utf8::to_lossy(entry.path));
    } else if (entry.depth == 1) {
      checks.summaries_listed.push_back(std::string(name));
    }
    break;
  }
  return Found::Nothing;
}

void skip_directory(const sys::WalkEntry& entry, Checks& checks) {
  // What cannot be listed would be missing from the summaries unseen.
  std::string path = utf8::to_lossy(entry.path);
  std::string why = entry.error->diagnostic();
  LOG_WARN("Error while reading directory {}, skipping it: {}", path, why);
  checks.skipped_directories.push_back({std::move(path), std::move(why)});
}

// The last step for a candidate: warns about a file that cannot be used, and
// keeps what the check block needs of it.
void collect(const sys::WalkEntry& entry,
             const std::expected<datev_lohn_gehalt::ReadFile, FormatError>& read, Checks& checks,
             ExportFileCheck& exports) {
  if (!read) {
    LOG_WARN("    Error while reading file, skipping it: {}", skip_reason(read.error()));
    if (is_own_log(entry)) return;
    if (may_be_export(read.error())) {
      checks.skipped_files.push_back(
          {utf8::to_lossy(entry.path), skip_reason(read.error(), block_quote_length)});
    } else {
      checks.not_exports.push_back(utf8::to_lossy(entry.path));
    }
    return;
  }
  exports.files.add(entry.path, read->group, read->entries);
  if (read->may_repeat) exports.may_repeat(read->group);
  if (read->may_reexport) exports.may_reexport(read->group);
}

}  // namespace

std::expected<Checks, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format) {
  return read_files(format, ReadAheadOptions{});
}

std::expected<Checks, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format,
                                              const ReadAheadOptions& options) {
  const std::vector<std::string_view> accepted_suffixes{".txt"};
  LOG_INFO("#### Reading files:");
  Checks checks;
  auto exports = std::make_shared<ExportFileCheck>();
  std::uint64_t file_count = 0;
  // Until readers start each file is read as the walk meets it, and the walk
  // waits for it. The walk leaves room for the directories they may hold.
  ReadAhead ahead(options);
  bool reading_ahead = false;
  sys::Walker walker(".", walk_budget - std::min(options.most_dirs, walk_budget - 1));
  // The items to log, in walk order: candidates (handed to the readers) and
  // directories that could not be listed.
  struct Item {
    Found found;
    sys::WalkEntry entry;
    bool in_order;  // a candidate read here, by its path, when its turn comes
  };
  std::deque<Item> items;
  sys::WalkEntry entry;
  bool walking = true;
  bool waiting = false;  // `entry` is a candidate the readers have no room for yet
  for (;;) {
    while (walking && (reading_ahead || items.empty())) {
      if (!waiting) {
        if (!walker.next(entry)) {
          walking = false;
          break;
        }
        Found found = classify(entry, accepted_suffixes, checks);
        if (found == Found::Nothing) continue;
        if (found == Found::DirectoryError || !reading_ahead) {
          items.push_back({found, entry, false});
          continue;
        }
        if (is_own_log(entry)) {
          // What it holds depends on what is logged before it is read.
          entry.dir.reset();
          items.push_back({found, entry, true});
          continue;
        }
      }
      sys::FileRef file = entry.file();
      waiting = !ahead.has_room(file);
      if (waiting) break;
      ahead.hand_over(std::move(file));
      entry.dir.reset();
      items.push_back({Found::Candidate, entry, false});
    }
    if (items.empty()) break;
    Item item = std::move(items.front());
    items.pop_front();
    if (item.found == Found::DirectoryError) {
      skip_directory(item.entry, checks);
      continue;
    }
    ++file_count;
    LOG_INFO("Reading file {}", item.entry.name);
    bool here = !reading_ahead || item.in_order;
    datev_lohn_gehalt::ReadExport read = here ? ahead.read_here(item.entry.file()) : ahead.take();
    collect(item.entry, format.store_export(read), checks, *exports);
    ahead.give_back(std::move(read.buffer));
    if (!reading_ahead) {
      ahead.add_reader_when_slow();
      reading_ahead = ahead.reading_ahead();
      if (reading_ahead) walker.list_ahead(options.most_listers);
    }
  }
  LOG_INFO("Reading files finished; read a total of {} files", file_count);
  log_statistics(format);
  exports->index_groups(format.groups);
  checks.related_summaries = related_summaries(format.groups, *exports);
  checks.export_files = std::move(exports);
  return checks;
}

void compare_exports(const datev_lohn_gehalt::DatevLohnGehaltFormat& format, Checks& checks) {
  if (!checks.export_files) return;
  for (const auto& group : format.groups) checks.export_files->compare(group);
}

}  // namespace converter::formats
