// Finding re-exports among the files of one group, by the first two fields.
#include "formats/reexport.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <utility>

#include "formats/stored_entries.h"

namespace converter::formats {

std::string_view first_two_fields(std::string_view entry) {
  // Both fields are short: eight bytes at a time, each byte that is ';'
  // marked by its high bit (exactly: no carry crosses a byte).
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7f;
  const char* p = entry.data();
  std::size_t n = entry.size(), i = 0;
  int seen = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    std::uint64_t x = word ^ 0x3b3b3b3b3b3b3b3b;  // ';' becomes 0
    std::uint64_t semicolons = ~(((x & low7) + low7) | x | low7);
    for (; semicolons != 0; semicolons &= semicolons - 1) {
      if (++seen == 2) return entry.substr(0, i + std::countr_zero(semicolons) / 8);
    }
  }
  for (; i < n; ++i) {
    if (p[i] == ';' && ++seen == 2) return entry.substr(0, i);
  }
  return entry;
}

namespace {

using Repeated = std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>;  // (A, B)

// The pair (A, B) where N of B's M entries repeat, from 2N >= M on.
void add_pair(std::span<const GroupFile> files, std::uint32_t a, std::uint32_t b, std::uint64_t n,
              std::vector<ReExport>& out) {
  if (n > 0 && 2 * n >= files[b].entries) {
    out.push_back({files[b].number, files[a].number, n, files[b].entries});
  }
}

// The pairs (A, B) in which N of B's M entries repeat, in the order of (A, B).
void report(std::span<const GroupFile> files, const Repeated& repeated,
            std::vector<ReExport>& out) {
  for (const auto& [pair, n] : repeated) {
    add_pair(files, pair.first, pair.second, n, out);
  }
}

// Open addressing by a fingerprint, linear probing; a slot whose `files`
// is 0 is free.
// Kept from group to group, so that its memory is cleared, not got anew.
template <class Slot>
class Table {
 public:
  void reset(std::uint64_t count) {
    std::size_t size = 16;
    while (size < count + count / 2) size *= 2;
    slots_.assign(size, Slot{});
  }
  template <class Same>
  Slot& find(std::uint64_t hash, Same&& same) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.files == 0 || same(slot)) return slot;
    }
  }

 private:
  std::vector<Slot> slots_;
};

// At most 64 files, in one pass: for every key the files that hold it and
// those that hold it in more than one entry; for every entry the files that
// hold it. An entry of B counts for an earlier A that holds its key in
// another entry: A lacks the entry, or holds the key more than once.
bool find_by_table(const datev_lohn_gehalt::EntryList& entries, std::span<const GroupFile> files,
                   std::vector<ReExport>& out) {
  struct Key {
    std::uint64_t key, files, several;
  };
  struct Whole {
    std::uint64_t key, whole, files;
  };
  static Table<Key> keys;
  static Table<Whole> wholes;
  keys.reset(entries.size());
  wholes.reset(entries.size());
  std::vector<std::uint64_t> counts(files.size() * 64, 0);  // [A * 64 + B]
  std::uint32_t f = 0;
  std::uint64_t left = files[0].entries;
  bool repeats = false;
  for (std::string_view run : entries.runs()) {
    for_each_stored(run, [&](std::string_view entry) {
      while (left == 0) left = files[++f].entries;
      --left;
      std::uint64_t k = entry_fingerprint(first_two_fields(entry));
      std::uint64_t w = entry_fingerprint(entry);
      Key& key = keys.find(k, [&](const Key& s) { return s.key == k; });
      Whole& whole =
          wholes.find(k ^ w, [&](const Whole& s) { return s.key == k && s.whole == w; });
      std::uint64_t bit = std::uint64_t{1} << f;
      repeats |= (whole.files & (bit - 1)) != 0;
      std::uint64_t earlier = key.files & (bit - 1) & (~whole.files | key.several);
      for (; earlier != 0; earlier &= earlier - 1) {
        ++counts[static_cast<std::size_t>(std::countr_zero(earlier)) * 64 + f];
      }
      if ((key.files & bit) && !(whole.files & bit)) key.several |= bit;
      key.key = k;
      key.files |= bit;
      whole.key = k;
      whole.whole = w;
      whole.files |= bit;
    });
  }
  // In the order of (A, B), as report() gives the pairs.
  for (std::uint32_t a = 0; a < files.size(); ++a) {
    for (std::uint32_t b = a + 1; b < files.size(); ++b) {
      add_pair(files, a, b, counts[a * 64 + b], out);
    }
  }
  return repeats;
}

// Any number of files: the entries sorted by key, then file, then entry.
void find_by_sorting(const datev_lohn_gehalt::EntryList& entries,
                     std::span<const GroupFile> files, std::vector<ReExport>& out) {
  struct Entry {
    std::uint64_t key;
    std::uint32_t file;
    std::uint64_t whole;
    auto operator<=>(const Entry&) const = default;
  };
  std::vector<Entry> all;
  all.reserve(entries.size());
  auto it = entries.begin();
  for (std::uint32_t f = 0; f < files.size(); ++f) {
    for (std::uint64_t k = 0; k < files[f].entries; ++k, ++it) {
      std::string_view entry = *it;
      all.push_back({entry_fingerprint(first_two_fields(entry)), f, entry_fingerprint(entry)});
    }
  }
  std::sort(all.begin(), all.end());
  Repeated repeated;
  struct Span {
    std::uint32_t file;
    std::size_t begin, end;
    bool several;  // more than one distinct entry with the key
  };
  std::vector<Span> spans;
  for (std::size_t a = 0, b; a < all.size(); a = b) {
    for (b = a + 1; b < all.size() && all[b].key == all[a].key; ++b) {
    }
    if (all[b - 1].file == all[a].file) continue;  // one file alone has the key
    spans.clear();
    for (std::size_t s = a, e; s < b; s = e) {
      for (e = s + 1; e < b && all[e].file == all[s].file; ++e) {
      }
      spans.push_back({all[s].file, s, e, all[e - 1].whole != all[s].whole});
    }
    for (std::size_t later = 1; later < spans.size(); ++later) {
      const Span& bs = spans[later];
      for (std::size_t earlier = 0; earlier < later; ++earlier) {
        const Span& as = spans[earlier];
        std::uint64_t n = 0;
        for (std::size_t k = bs.begin; k < bs.end; ++k) {
          n += as.several || all[as.begin].whole != all[k].whole;
        }
        if (n > 0) repeated[{as.file, bs.file}] += n;
      }
    }
  }
  report(files, repeated, out);
}

}  // namespace

bool find_reexports(const datev_lohn_gehalt::EntryList& entries, std::span<const GroupFile> files,
                    std::vector<ReExport>& out) {
  if (files.size() < 2) return false;
  // The tables take up to 140 bytes an entry, the sorting 24: a group of
  // large files is sorted.
  if (files.size() <= 64 && entries.size() <= (1u << 18)) {
    return find_by_table(entries, files, out);
  }
  find_by_sorting(entries, files, out);
  return true;
}

}  // namespace converter::formats
