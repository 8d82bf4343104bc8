// Finding re-exports among the files of one group, by the first two fields.
#include "formats/reexport.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace converter::formats {

std::string_view first_two_fields(std::string_view entry) {
  std::size_t first = entry.find(';');
  if (first == std::string_view::npos) return entry;
  return entry.substr(0, entry.find(';', first + 1));
}

void find_reexports(const datev_lohn_gehalt::EntryList& entries, std::span<const GroupFile> files,
                    std::vector<ReExport>& out) {
  if (files.size() < 2) return;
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
  // Sorted by key, then file, then the whole entry: each key's entries file
  // by file, each file's distinct entries once apart from repeats.
  std::sort(all.begin(), all.end());
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> repeated;  // (A, B)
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
        // An entry of B counts when A has an entry with its key other than it.
        std::uint64_t n = 0;
        for (std::size_t k = bs.begin; k < bs.end; ++k) {
          n += as.several || all[as.begin].whole != all[k].whole;
        }
        if (n > 0) repeated[{as.file, bs.file}] += n;
      }
    }
  }
  for (const auto& [pair, n] : repeated) {
    auto [a, b] = pair;
    if (2 * n >= files[b].entries) {
      out.push_back({files[b].number, files[a].number, n, files[b].entries});
    }
  }
}

}  // namespace converter::formats
