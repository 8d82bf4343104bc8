// The reading phase, the statistics of what it collected and the check block.
#include "formats/mod.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "formats/content_index.h"
#include "log/log.h"
#include "sys/sys.h"
#include "util/utf8.h"

namespace converter::formats {
namespace {

constexpr std::string_view excluded_prefix = "Zusammenfassung";
// The run's own log file, in the start folder.
constexpr std::string_view log_file_name = "log.txt";

// What follows "skipping it: " in the warning about a file that cannot be used.
std::string skip_reason(const FormatError& error) {
  if (auto* invalid = std::get_if<InvalidHeader>(&error.kind())) {
    return fmt::format("Header is invalid \"{}\"", invalid->line);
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

// Groups whose headers differ only in what a clerk does not see or does not
// mean: the summary names of the first such earlier group and of the group.
std::vector<Checks::Pair> related_summaries(const datev_lohn_gehalt::GroupMap& groups) {
  std::vector<Checks::Pair> pairs;
  std::unordered_map<std::string, const datev_lohn_gehalt::Header*> first;
  for (const auto& group : groups) {
    auto [it, added] =
        first.try_emplace(datev_lohn_gehalt::loose_form(group.header), &group.header);
    if (!added) {
      pairs.push_back({datev_lohn_gehalt::summary_file_name(*it->second),
                       datev_lohn_gehalt::summary_file_name(group.header)});
    }
  }
  return pairs;
}

}  // namespace

std::expected<Checks, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format) {
  const std::vector<std::string_view> accepted_suffixes{".txt"};
  LOG_INFO("#### Reading files:");
  Checks checks;
  ContentIndex contents;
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
        if (ends_in_other_case(name, suffix)) {
          checks.other_case.push_back(utf8::to_lossy(entry.path));
        }
        continue;
      }
      if (!name.starts_with(excluded_prefix)) {
        ++file_count;
        LOG_INFO("Reading file {}", name);
        auto read = format.read_export_file(entry.file());
        if (!read) {
          std::string why = skip_reason(read.error());
          LOG_WARN("    Error while reading file, skipping it: {}", why);
          if (entry.depth != 1 || name != log_file_name) {
            checks.skipped_files.push_back({utf8::to_lossy(entry.path), std::move(why)});
          }
        } else if (read->entries > 0) {
          contents.add(read->digest, entry.path);
        }
      }
      break;
    }
  }
  for (auto& [first, copy] : contents.copies()) {
    checks.same_content.push_back({utf8::to_lossy(first), utf8::to_lossy(copy)});
  }
  LOG_INFO("Reading files finished; read a total of {} files", file_count);
  log_statistics(format);
  checks.related_summaries = related_summaries(format.groups);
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

void log_checks(const Checks& checks) {
  if (checks.empty()) return;
  // Warn like its lines, so that the block stays whole under a stricter filter.
  LOG_WARN("#### Check before importing:");
  if (!checks.whole_folder.empty()) {
    LOG_WARN("    Searched a whole personal folder or drive, not a folder of export files only: {}",
             checks.whole_folder);
  }
  for (const auto& [path, why] : checks.skipped_files) {
    LOG_WARN("    Skipped file {}: {}", path, why);
  }
  for (const auto& [path, why] : checks.skipped_directories) {
    LOG_WARN("    Skipped directory {}: {}", path, why);
  }
  for (const auto& path : checks.other_case) {
    LOG_WARN("    Not read, the name does not end in \".txt\": {}", path);
  }
  for (const auto& [first, copy] : checks.same_content) {
    LOG_WARN("    Same content as {}, its entries are taken twice: {}", first, copy);
  }
  for (const auto& [earlier, later] : checks.related_summaries) {
    LOG_WARN("    Summaries that may belong together: {} and {}", earlier, later);
  }
  for (const auto& path : checks.written.leftovers) {
    LOG_WARN("    Leftover file that could not be removed: {}", path);
  }
}

}  // namespace converter::formats
