// Finding copies and partial re-exports among the files of one group.
#include "formats/entry_overlap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

namespace converter::formats {
namespace {

using datev_lohn_gehalt::EntryList;

// The compilers this builds with have it; __extension__ says so to -Wpedantic.
__extension__ typedef unsigned __int128 uint128;

constexpr std::uint64_t k0 = 0x9e3779b97f4a7c15;
constexpr std::uint64_t k1 = 0xbf58476d1ce4e5b9;
constexpr std::uint64_t k2 = 0x94d049bb133111eb;

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  uint128 product = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t load64(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

std::uint64_t load32(const char* p) {
  std::uint32_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Whether the `count` entries from `a` on equal those from `b` on, in order.
bool same_sequence(EntryList::const_iterator a, EntryList::const_iterator b,
                   std::uint64_t count) {
  for (; count > 0; --count, ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

// The table's slots hold an entry's index plus one; 0 is a free slot.
template <class Index>
void find(const EntryList& entries, std::span<const GroupFile> files, Overlaps& out) {
  std::uint64_t n = entries.size();
  std::vector<std::uint64_t> fingerprints(n);
  std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * n));
  std::vector<Index> slots(capacity, 0);
  std::size_t mask = capacity - 1;
  // Each entry whose fingerprint an earlier one has, with that earlier one.
  std::vector<std::pair<Index, Index>> repeats;
  std::vector<EntryList::const_iterator> starts;  // of each file's entries
  std::vector<std::uint64_t> ends;  // index behind each file's entries
  std::uint64_t i = 0;
  std::size_t file = 0;
  std::uint64_t file_end = 0;
  for (auto it = entries.begin(); i < n; ++it, ++i) {
    while (i == file_end && file < files.size()) {
      starts.push_back(it);
      file_end += files[file++].entries;
      ends.push_back(file_end);
    }
    std::uint64_t fp = entry_fingerprint(*it);
    fingerprints[i] = fp;
    for (std::size_t pos = fp & mask;; pos = (pos + 1) & mask) {
      Index slot = slots[pos];
      if (slot == 0) {
        slots[pos] = static_cast<Index>(i + 1);
        break;
      }
      if (fingerprints[slot - 1] == fp) {
        repeats.emplace_back(static_cast<Index>(slot - 1), static_cast<Index>(i));
        break;
      }
    }
  }
  if (repeats.empty()) return;
  slots = {};
  fingerprints = {};

  auto file_of = [&](std::uint64_t entry) {
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), entry) -
                                    ends.begin());
  };
  // Entries matched one to one, for every pair of files (earlier, later)
  // that share any: the smaller of the two counts of each entry.
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> shared;
  std::sort(repeats.begin(), repeats.end());
  std::vector<std::pair<std::size_t, std::uint64_t>> counts;  // file, occurrences
  for (std::size_t r = 0; r < repeats.size();) {
    Index first = repeats[r].first;
    counts.assign(1, {file_of(first), 1});
    for (; r < repeats.size() && repeats[r].first == first; ++r) {
      std::size_t f = file_of(repeats[r].second);
      if (counts.back().first == f) {
        ++counts.back().second;
      } else {
        counts.push_back({f, 1});
      }
    }
    for (std::size_t a = 0; a < counts.size(); ++a) {
      for (std::size_t b = a + 1; b < counts.size(); ++b) {
        shared[{counts[a].first, counts[b].first}] +=
            std::min(counts[a].second, counts[b].second);
      }
    }
  }

  std::vector<bool> named(files.size(), false);  // a later file already paired
  std::vector<std::pair<std::size_t, std::size_t>> same;
  for (const auto& [pair, count] : shared) {
    auto [a, b] = pair;
    std::uint64_t m = files[b].entries;
    bool is_same = count == m && files[a].entries == m && same_sequence(starts[a], starts[b], m);
    if (is_same) {
      same.emplace_back(b, a);
    } else if (2 * count >= m) {
      out.shared.push_back({files[b].number, files[a].number, count, m});
    }
  }
  // Each later file with its first earlier one.
  std::sort(same.begin(), same.end());
  for (auto [b, a] : same) {
    if (named[b]) continue;
    named[b] = true;
    out.same.push_back({files[a].number, files[b].number});
  }
}

}  // namespace

std::uint64_t entry_fingerprint(std::string_view entry) {
  const char* p = entry.data();
  std::size_t n = entry.size();
  std::uint64_t h = fold(n ^ k0, k1);
  for (; n > 16; n -= 16, p += 16) h = fold(load64(p) ^ k1, load64(p + 8) ^ h);
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])); };
    a = (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1);
  }
  h = fold(a ^ k1 ^ h, b ^ k2);
  h ^= h >> 32;
  h *= k0;
  return h ^ (h >> 29);
}

void find_overlaps(const EntryList& entries, std::span<const GroupFile> files, Overlaps& out) {
  if (files.size() < 2) return;
  if (entries.size() < std::numeric_limits<std::uint32_t>::max() / 2) {
    find<std::uint32_t>(entries, files, out);
  } else {
    find<std::uint64_t>(entries, files, out);
  }
}

}  // namespace converter::formats
