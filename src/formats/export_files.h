// The export files read, in walk order, with their paths and where their
// entries went: what the check block needs to name files after the walk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/group_map.h"

namespace converter::formats {

// Files are only added during the walk, in order and without a look-up: a
// look-up per file would wait for memory every time, the table being pushed
// out of the caches by the files read in between. About 60 bytes a file on
// a tree of exports: the group and the number of entries, and the paths
// front-coded, each as the length it shares with the one before and the
// rest, in groups of 64 that begin with a whole path; all in blocks that
// stay where they are, so that growing leaves no freed copies behind.
class ExportFiles {
 public:
  // A file read successfully, whose `entries` entries were appended to `group`.
  void add(std::string_view path, const datev_lohn_gehalt::EntryList* group,
           std::uint64_t entries) {
    std::size_t shared = 0;
    if (files_.size() % run == 0) {
      if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < group_room) {
        chunks_.emplace_back().reserve(chunk_size);
      }
      starts_.push_back({chunks_.size() - 1, chunks_.back().size()});
    } else {
      shared = shared_start(path, last_);
    }
    files_.push_back({group, entries});
    char head[2 * 10];
    std::size_t n = put(head, shared);
    n += put(head + n, path.size() - shared);
    chunks_.back().append(head, n).append(path.substr(shared));
    last_ = path;
  }

  std::size_t size() const { return files_.size(); }
  const datev_lohn_gehalt::EntryList* group(std::size_t k) const { return files_[k].group; }
  std::uint64_t entries(std::size_t k) const { return files_[k].entries; }
  // The path of file `k` as added.
  std::string path(std::size_t k) const {
    const Where& where = starts_[k / run];
    const std::string& chunk = chunks_[where.chunk];
    std::size_t at = where.offset;
    std::string path;
    for (std::size_t j = k - k % run; j <= k; ++j) {
      std::size_t shared = take(chunk, at);
      std::size_t rest = take(chunk, at);
      path.resize(shared);
      path.append(chunk, at, rest);
      at += rest;
    }
    return path;
  }

 private:
  static constexpr std::size_t run = 64;  // paths per run that begins with a whole path
  static constexpr std::size_t chunk_size = 64 * 1024;
  static constexpr std::size_t group_room = 16 * 1024;

  struct File {
    const datev_lohn_gehalt::EntryList* group;
    std::uint64_t entries;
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

  std::deque<File> files_;
  std::deque<Where> starts_;
  std::deque<std::string> chunks_;
  std::string last_;
};

}  // namespace converter::formats
