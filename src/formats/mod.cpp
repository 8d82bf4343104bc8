#include "formats/mod.h"

#include <cstdint>
#include <vector>

#include "log/log.h"
#include "sys/sys.h"

namespace converter::formats {
namespace {

constexpr std::string_view excluded_prefix = "Zusammenfassung";

void warn(const FormatError& error) {
  if (auto* invalid = std::get_if<InvalidHeader>(&error.kind())) {
    LOG_WARN("    Error while reading file, skipping it: Header is invalid \"{}\"", invalid->line);
  } else if (std::holds_alternative<EmptyFile>(error.kind())) {
    LOG_WARN("    Error while reading file, skipping it: File is empty");
  } else {
    LOG_WARN("    Error while reading file, skipping it: {}", error.cause()->diagnostic());
  }
}

}  // namespace

std::expected<void, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format) {
  const std::vector<std::string_view> accepted_suffixes{".txt"};
  LOG_INFO("#### Reading files:");
  std::uint64_t file_count = 0;
  sys::Walker walker(".");
  sys::WalkEntry entry;
  while (walker.next(entry)) {
    if (entry.type != sys::WalkEntry::Type::File) continue;
    std::string_view name = entry.name;
    for (std::string_view suffix : accepted_suffixes) {
      if (!name.ends_with(suffix)) continue;
      if (!name.starts_with(excluded_prefix)) {
        ++file_count;
        LOG_INFO("Reading file {}", name);
        if (auto read = format.read_export_file(entry.file()); !read) warn(read.error());
      }
      break;
    }
  }
  LOG_INFO("Reading files finished; read a total of {} files", file_count);
  log_statistics(format);
  return {};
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

}  // namespace converter::formats
