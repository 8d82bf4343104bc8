// Finding copies and partial re-exports among the files of one group.
#include "formats/entry_overlap.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "formats/stored_entries.h"
#include "util/hash.h"
#include "util/lines.h"


namespace converter::formats {
namespace {

using datev_lohn_gehalt::EntryList;

// Whether the `count` entries from `a` on equal those from `b` on, in order.
bool same_sequence(EntryList::const_iterator a, EntryList::const_iterator b, std::uint64_t count) {
  for (; count > 0; --count, ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}


// Entries with equal fingerprints, found in two passes that rarely branch.
// The first takes every entry's quick stand-in (util::sample_hash) and
// where it starts, and notes those a bit filter (indexed by the top bits)
// may have seen; the second goes through the stand-ins (not the entries)
// and takes the whole fingerprint of those the noted ones have, which are
// then sorted. So only a few entries cost a whole fingerprint.
template <class Index>
void find(const EntryList& entries, std::span<const GroupFile> files, Overlaps& out) {
  std::uint64_t n = entries.size();
  std::vector<std::uint64_t> quick;
  quick.reserve(n);
  std::vector<const char*> where;
  where.reserve(n);
  std::vector<std::uint64_t> noted;
  // A filter of at least `bits_each` bits for each of `count`: the number
  // of bits of its index, from 6 (one word) on.
  auto filter_bits = [](std::size_t count, std::size_t bits_each) -> int {
    return std::max(6, static_cast<int>(std::bit_width(count * bits_each)));
  };
  {
    const int bits = filter_bits(n, 32);
    std::vector<std::uint64_t> seen(std::size_t{1} << (bits - 6));
    for (std::string_view run : entries.runs()) {
      for_each_stored(run, [&](std::string_view entry) {
        std::uint64_t q = util::sample_hash(entry);
        quick.push_back(q);
        where.push_back(entry.data());
        std::uint64_t bit = q >> (64 - bits);
        std::uint64_t one = std::uint64_t{1} << (bit % 64);
        std::uint64_t& word = seen[bit / 64];
        if (word & one) noted.push_back(q);
        word |= one;
      });
    }
  }
  if (noted.empty()) return;
  std::vector<std::pair<std::uint64_t, Index>> gathered;  // fingerprint, entry
  {
    const int bits = filter_bits(noted.size(), 64);
    std::vector<std::uint64_t> wanted(std::size_t{1} << (bits - 6));
    for (std::uint64_t q : noted) {
      std::uint64_t bit = q >> (64 - bits);
      wanted[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t bit = quick[k] >> (64 - bits);
      if ((wanted[bit / 64] >> (bit % 64)) & 1) {
        // The entry runs to the CR LF behind it, where the search stops; it
        // holds no LF of its own.
        const char* start = where[k];
        const char* lf = util::find_lf(start, PTRDIFF_MAX);
        std::string_view entry(start, static_cast<std::size_t>(lf - 1 - start));
        gathered.emplace_back(entry_fingerprint(entry), static_cast<Index>(k));
      }
    }
  }
  quick = {};
  where = {};
  std::sort(gathered.begin(), gathered.end());
  // Each entry whose fingerprint an earlier one has, with the first such one.
  std::vector<std::pair<Index, Index>> repeats;
  for (std::size_t a = 0, b; a < gathered.size(); a = b) {
    for (b = a + 1; b < gathered.size() && gathered[b].first == gathered[a].first; ++b) {
      repeats.emplace_back(gathered[a].second, gathered[b].second);
    }
  }
  if (repeats.empty()) return;
  std::vector<std::uint64_t> ends;  // index behind each file's entries
  std::uint64_t end = 0;
  for (const GroupFile& file : files) ends.push_back(end += file.entries);
  // Where each file's entries begin, found when a pair may hold the same.
  std::vector<EntryList::const_iterator> starts;
  auto start_of = [&](std::size_t file) {
    if (starts.empty()) {
      auto it = entries.begin();
      for (std::uint64_t k = 0, f = 0; f < files.size(); ++k, ++it) {
        while (f < files.size() && (f == 0 ? 0 : ends[f - 1]) == k) {
          starts.push_back(it);
          ++f;
        }
      }
    }
    return starts[file];
  };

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
        shared[{counts[a].first, counts[b].first}] += std::min(counts[a].second, counts[b].second);
      }
    }
  }

  std::vector<bool> named(files.size(), false);  // a later file already paired
  std::vector<std::pair<std::size_t, std::size_t>> same;
  for (const auto& [pair, count] : shared) {
    auto [a, b] = pair;
    std::uint64_t m = files[b].entries;
    bool is_same =
        count == m && files[a].entries == m && same_sequence(start_of(a), start_of(b), m);
    if (is_same) {
      same.emplace_back(b, a);
    } else {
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

void find_overlaps(const EntryList& entries, std::span<const GroupFile> files, Overlaps& out) {
  if (files.size() < 2) return;
  if (entries.size() < std::numeric_limits<std::uint32_t>::max() / 2) {
    find<std::uint32_t>(entries, files, out);
  } else {
    find<std::uint64_t>(entries, files, out);
  }
}

}  // namespace converter::formats
