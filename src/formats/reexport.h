// Later export files of a group that repeat employees and wage types of an
// earlier one with other values: a corrected re-export imported beside the
// first, both taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/group_map.h"
#include "formats/entry_overlap.h"

namespace converter::formats {

// By the files' places in the walk; `repeated` of the later file's
// `entries` entries.
struct ReExport {
  std::size_t later, earlier;
  std::uint64_t repeated, entries;
  bool operator==(const ReExport&) const = default;
};

// An entry's first two ';'-separated fields (Personalnummer and Lohnart in
// the programs' exports): the text before its second ';', or all of it.
std::string_view first_two_fields(std::string_view entry);

// For every pair of files A (earlier) and B (later) of one group, `files`
// in walk order as for find_overlaps: N of B's M entries having an entry in
// A equal in its first two fields and different after them, when N >= 1
// and 2N >= M. Entries are matched by fingerprint. Gives whether a later
// file may hold an entry of an earlier one (false: find_overlaps would find
// nothing), which the same pass tells.
bool find_reexports(const datev_lohn_gehalt::EntryList& entries, std::span<const GroupFile> files,
                    std::vector<ReExport>& out);

}  // namespace converter::formats
