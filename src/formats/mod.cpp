// The reading phase, the statistics of what it collected and the check block.
#include "formats/mod.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "sys/sys.h"
#include "util/utf8.h"

namespace converter::formats {
namespace {

using datev_lohn_gehalt::ReadFile;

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
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(tail[i]) != lower(suffix[i])) return false;
  }
  return true;
}

// The files read, by fingerprint, to find the copies among them without
// reading anything twice. Files are only added during the walk, in order and
// without a look-up: a look-up per file would wait for memory every time,
// the table being pushed out of the caches by the files read in between.
// The copies are found once, at the end, by sorting. About 50 bytes a file
// on a tree of exports, for as long as the reading phase lasts: 64 bits of
// the fingerprint (which covers the length), and the paths front-coded, each
// as the length it shares with the one before and the rest, in groups of 64
// that begin with a whole path; all in blocks that stay where they are, so
// that growing leaves no freed copies behind.
class ContentIndex {
 public:
  void add(const ReadFile& file, std::string_view path) {
    std::size_t shared = 0;
    if (files_.size() % group == 0) {
      if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < group_room) {
        chunks_.emplace_back().reserve(chunk_size);
      }
      groups_.push_back({chunks_.size() - 1, chunks_.back().size()});
    } else {
      shared = shared_start(path, last_);
    }
    files_.push_back({static_cast<std::uint32_t>(file.digest.low >> 32),
                      static_cast<std::uint32_t>(file.digest.low),
                      static_cast<std::uint32_t>(files_.size())});
    char head[2 * 10];
    std::size_t n = put(head, shared);
    n += put(head + n, path.size() - shared);
    chunks_.back().append(head, n).append(path.substr(shared));
    last_ = path;
  }

  // Every file whose bytes equal an earlier one's, with the first such one
  // before it, in the order the files were added; the paths as added.
  std::vector<Checks::Pair> copies() {
    std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) {
      return std::tie(a.high, a.low, a.index) < std::tie(b.high, b.low, b.index);
    });
    std::vector<std::pair<std::size_t, std::size_t>> found;  // copy, first
    for (std::size_t i = 1, first = 0; i < files_.size(); ++i) {
      if (files_[i].high == files_[first].high && files_[i].low == files_[first].low) {
        found.emplace_back(files_[i].index, files_[first].index);
      } else {
        first = i;
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<Checks::Pair> pairs;
    for (auto [copy, first] : found) pairs.push_back({path_at(first), path_at(copy)});
    return pairs;
  }

 private:
  static constexpr std::size_t group = 64;
  static constexpr std::size_t chunk_size = 64 * 1024;
  static constexpr std::size_t group_room = 16 * 1024;

  // 64 bits of the fingerprint, in halves that pack into 12 bytes.
  struct File {
    std::uint32_t high, low;
    std::uint32_t index;  // in the order of adding
  };
  struct Where {
    std::size_t chunk, offset;
  };

  // The length of the start `a` and `b` have in common, eight bytes at a time.
  static std::size_t shared_start(std::string_view a, std::string_view b) {
    std::size_t most = std::min(a.size(), b.size());
    std::size_t n = 0;
    for (; n + 8 <= most; n += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + n, 8);
      std::memcpy(&y, b.data() + n, 8);
      if (x != y) break;
    }
    while (n < most && a[n] == b[n]) ++n;
    return n;
  }

  // `n` in 7-bit groups, the last without the high bit; gives the bytes written.
  static std::size_t put(char* out, std::size_t n) {
    std::size_t i = 0;
    for (; n >= 0x80; n >>= 7) out[i++] = static_cast<char>(n | 0x80);
    out[i++] = static_cast<char>(n);
    return i;
  }
  static std::size_t take(const std::string& in, std::size_t& at) {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      auto byte = static_cast<unsigned char>(in[at++]);
      n |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return n;
    }
  }
  std::string path_at(std::size_t k) const {
    const Where& where = groups_[k / group];
    const std::string& chunk = chunks_[where.chunk];
    std::size_t at = where.offset;
    std::string path;
    for (std::size_t j = k - k % group; j <= k; ++j) {
      std::size_t shared = take(chunk, at);
      std::size_t rest = take(chunk, at);
      path.resize(shared);
      path.append(chunk, at, rest);
      at += rest;
    }
    return path;
  }

  std::deque<File> files_;
  std::deque<Where> groups_;
  std::deque<std::string> chunks_;
  std::string last_;
};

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
          contents.add(*read, entry.path);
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
}

}  // namespace converter::formats
