// What the reading phase keeps of the export files for the check block: their
// paths, and the copies and shared entries found among the files of a group.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/datev_lohn_gehalt/group_map.h"
#include "formats/entry_overlap.h"
#include "formats/export_files.h"
#include "formats/reexport.h"

namespace converter::formats {

using datev_lohn_gehalt::EntryList;

class ExportFileCheck {
 public:
  ExportFiles files;
  Overlaps overlaps;
  std::vector<ReExport> reexports;

  // After the walk: the files of each group, in walk order.
  void index_groups(const datev_lohn_gehalt::GroupMap& groups) {
    for (const auto& group : groups) {
      number_.emplace(&group.entries, static_cast<std::uint32_t>(number_.size()));
    }
    std::vector<std::uint32_t> at(number_.size() + 1, 0);
    first_file_.assign(number_.size(), no_file);
    for (std::size_t k = 0; k < files.size(); ++k) {
      std::uint32_t g = number_.at(files.group(k));
      if (first_file_[g] == no_file) first_file_[g] = static_cast<std::uint32_t>(k);
      if (files.entries(k) > 0) ++at[g + 1];
    }
    for (std::size_t g = 1; g < at.size(); ++g) at[g] += at[g - 1];
    starts_ = at;
    order_.resize(at.back());
    for (std::size_t k = 0; k < files.size(); ++k) {
      if (files.entries(k) == 0) continue;
      order_[at[number_.at(files.group(k))]++] = static_cast<std::uint32_t>(k);
    }
  }

  // The path of the first file read into the group that is `number`th in
  // the store.
  std::string first_file(std::size_t number) const { return files.path(first_file_[number]); }

  // A file of `group` may hold entries of an earlier one, or be a re-export.
  void may_repeat(const EntryList* group) { may_repeat_.insert(group); }
  void may_reexport(const EntryList* group) { may_reexport_.insert(group); }

  // Compares the files of `group` that gave entries, when there is more
  // than one and one of them may repeat another's or be a re-export.
  void compare(const datev_lohn_gehalt::Group& group) {
    bool repeat = may_repeat_.contains(&group.entries);
    bool reexport = may_reexport_.contains(&group.entries);
    if (!repeat && !reexport) return;
    auto found = number_.find(&group.entries);
    if (found == number_.end()) return;
    std::uint32_t begin = starts_[found->second], end = starts_[found->second + 1];
    if (end - begin < 2) return;
    std::vector<GroupFile> group_files;
    for (std::uint32_t i = begin; i < end; ++i) {
      group_files.push_back({order_[i], files.entries(order_[i])});
    }
    // Where a re-export may be, its pass also tells whether any entry
    // repeats at all, which on a tree of exports is rare.
    if (reexport) repeat = find_reexports(group.entries, group_files, reexports) && repeat;
    if (repeat) find_overlaps(group.entries, group_files, overlaps);
  }

 private:
  static constexpr std::uint32_t no_file = ~std::uint32_t{0};
  // Each group's number in store order, and by that number its first file
  // and where its files with entries begin in order_, which holds them
  // group by group, each group's in walk order.
  std::unordered_map<const EntryList*, std::uint32_t> number_;
  std::unordered_set<const EntryList*> may_repeat_, may_reexport_;
  std::vector<std::uint32_t> first_file_;
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> order_;
};

}  // namespace converter::formats
