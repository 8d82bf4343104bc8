// Export files of one group that hold the same entries as another, or many
// of another's: those entries are in the summary twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/group_map.h"
#include "util/hash.h"

namespace converter::formats {

// One file of a group: its place in the walk and the number of entries it
// gave. A group's entries are those of its files, one file after the other.
struct GroupFile {
  std::size_t number;
  std::uint64_t entries;
};

// By the files' places in the walk.
struct SameEntries {
  std::size_t earlier, later;
  bool operator==(const SameEntries&) const = default;
};
struct SharedEntries {
  std::size_t later, earlier;
  std::uint64_t shared, entries;  // of the later file's entries
  bool operator==(const SharedEntries&) const = default;
};

struct Overlaps {
  std::vector<SameEntries> same;
  std::vector<SharedEntries> shared;
};

// A fingerprint of one entry, covering its length: an entry and the same
// entry with zero bytes behind it differ. The same in every run.
inline std::uint64_t entry_fingerprint(std::string_view entry) { return util::hash(entry); }

// Compares the files of one group, `files` in walk order, by the entries as
// stored in `entries`, and adds to `out`:
// - for every later file with the same entries as an earlier one, in number
//   and order, the first such earlier one;
// - for every pair of files A (earlier) and B (later) whose entries are not
//   the same, N of B's M entries having an equal entry in A, matched one to
//   one, when N >= 1.
// Entries are matched by fingerprint; the same entries are also compared
// byte for byte. Costs a pass over the entries and about 20 bytes an entry
// while it runs, 16 more for each entry that may repeat.
void find_overlaps(const datev_lohn_gehalt::EntryList& entries, std::span<const GroupFile> files,
                   Overlaps& out);

}  // namespace converter::formats
