// Finding the files read that hold the same bytes, from fingerprints taken
// while each file was in memory: no file is read twice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "util/content_hash.h"

namespace converter::formats {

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
  void add(const Digest& digest, std::string_view path) {
    std::size_t shared = 0;
    if (files_.size() % group == 0) {
      if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < group_room) {
        chunks_.emplace_back().reserve(chunk_size);
      }
      groups_.push_back({chunks_.size() - 1, chunks_.back().size()});
    } else {
      shared = shared_start(path, last_);
    }
    files_.push_back({static_cast<std::uint32_t>(digest.low >> 32),
                      static_cast<std::uint32_t>(digest.low),
                      static_cast<std::uint32_t>(files_.size())});
    char head[2 * 10];
    std::size_t n = put(head, shared);
    n += put(head + n, path.size() - shared);
    chunks_.back().append(head, n).append(path.substr(shared));
    last_ = path;
  }

  // Every file whose bytes equal an earlier one's, with the first such one
  // before it, in the order the files were added; the paths as added.
  std::vector<std::pair<std::string, std::string>> copies() {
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
    std::vector<std::pair<std::string, std::string>> pairs;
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

}  // namespace converter::formats
