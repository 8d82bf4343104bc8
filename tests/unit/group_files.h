// A group made of files of entries, for the unit tests of the comparisons
// the check block makes among a group's files.
#pragma once

#include <string>
#include <vector>

#include "formats/datev_lohn_gehalt/group_map.h"
#include "formats/entry_overlap.h"

namespace converter::testing {

// One group's entries, file after file, and its files numbered 10, 11, ...
// in walk order, as the writing phase hands them to a comparison.
struct GroupOfFiles {
  explicit GroupOfFiles(const std::vector<std::vector<std::string>>& files) {
    groups.insert(header, {});
    auto& entries = groups.entries_mut(header);
    for (std::size_t f = 0; f < files.size(); ++f) {
      for (const auto& e : files[f]) entries.push_back(e);
      this->files.push_back({10 + f, files[f].size()});
    }
  }
  const formats::datev_lohn_gehalt::EntryList& entries() { return groups.entries_mut(header); }

  formats::datev_lohn_gehalt::GroupMap groups;
  formats::datev_lohn_gehalt::Header header{"1", "2", "3/45"};
  std::vector<formats::GroupFile> files;
};

}  // namespace converter::testing
