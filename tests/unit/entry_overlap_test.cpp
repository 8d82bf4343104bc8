#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/entry_overlap.h"
#include "formats/export_files.h"
#include "group_files.h"

namespace converter::formats {
namespace {


// The files of one group, each a list of entries, compared as the writing
// phase compares them; files are numbered 10, 11, ... in walk order.
Overlaps compare(const std::vector<std::vector<std::string>>& files) {
  testing::GroupOfFiles group(files);
  Overlaps out;
  find_overlaps(group.entries(), group.files, out);
  return out;
}

TEST(EntryOverlap, SameEntriesAndSharedEntriesMatchedOneToOne) {
  using Files = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name;
    Files files;
    std::vector<SameEntries> same;
    std::vector<SharedEntries> shared;
  };
  const std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
  auto changed = [&](std::size_t keep) {
    std::vector<std::string> v(eight.begin(), eight.begin() + keep);
    for (std::size_t i = keep; i < eight.size(); ++i) v.push_back(eight[i] + "'");
    return v;
  };
  const Case cases[] = {
      {"one file", {eight}, {}, {}},
      {"a copy", {eight, eight}, {{10, 11}}, {}},
      {"three copies: each later with the first", {eight, eight, eight}, {{10, 11}, {10, 12}}, {}},
      {"a copy of the second", {{"x"}, eight, eight}, {{11, 12}}, {}},
      {"7 of 8 shared", {eight, changed(7)}, {}, {{11, 10, 7, 8}}},
      {"4 of 8", {eight, changed(4)}, {}, {{11, 10, 4, 8}}},
      {"1 of 8: any share", {eight, changed(1)}, {}, {{11, 10, 1, 8}}},
      {"none of 8", {eight, changed(0)}, {}, {}},
      {"a single shared entry of a single one", {{"x", "y"}, {"x"}}, {}, {{11, 10, 1, 1}}},
      {"another order is not the same", {{"a", "b"}, {"b", "a"}}, {}, {{11, 10, 2, 2}}},
      // An entry twice in B but once in A matches once.
      {"repeated entries one to one", {{"a", "b", "c"}, {"a", "a", "b", "b"}}, {},
       {{11, 10, 2, 4}}},
      {"repeats on both sides", {{"a", "a", "b"}, {"a", "a", "a", "z"}}, {}, {{11, 10, 2, 4}}},
      {"repeats inside one file only", {{"a", "a"}, {"b", "b"}}, {}, {}},
      {"the earlier file is the smaller", {{"a"}, {"a", "b"}}, {}, {{11, 10, 1, 2}}},
      {"the later file is the smaller", {{"a", "b", "c"}, {"a"}}, {}, {{11, 10, 1, 1}}},
      {"same and shared in one group", {eight, changed(6), eight},
       {{10, 12}}, {{11, 10, 6, 8}, {12, 11, 6, 8}}},
      // Equal in the bytes a quick look takes (start, middle, end), not between.
      {"differ between the words a quick look takes",
       {{std::string(10, 'a') + "x" + std::string(29, 'a')},
        {std::string(10, 'a') + "y" + std::string(29, 'a')}},
       {}, {}},
      // Trailing zero bytes make another entry, whatever their number.
      {"zero bytes behind an entry", {{std::string("q\0", 2)}, {std::string("q\0\0", 3)}}, {}, {}},
      {"zero bytes, longer entries",
       {{std::string(20, 'q') + std::string(2, '\0')},
        {std::string(20, 'q') + std::string(3, '\0')}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Overlaps got = compare(c.files);
    EXPECT_EQ(got.same, c.same);
    EXPECT_EQ(got.shared, c.shared);
  }
}

TEST(EntryOverlap, FingerprintTellsEveryLengthAndByte) {
  // Short and long entries, each byte changed and each length one longer.
  for (std::size_t n : {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100}) {
    std::string e(n, 'e');
    for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<char>('a' + i % 26);
    EXPECT_NE(entry_fingerprint(e), entry_fingerprint(e + '\0')) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string f = e;
      f[i] ^= 1;
      EXPECT_NE(entry_fingerprint(e), entry_fingerprint(f)) << n << " " << i;
    }
  }
}

TEST(ExportFiles, EveryPathComesBackAsAdded) {
  // Front-coded in runs of 64 that begin with a whole path: paths that share
  // much, little or all of their start, across several runs.
  ExportFiles files;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    std::string p = "./Mandanten/" + std::to_string(i / 7) + "/" + std::string(i % 5 * 40, 'x') +
                    "/Lohn_" + std::to_string(i % 3) + ".txt";
    if (i % 11 == 0 && !paths.empty()) p = paths.back();
    paths.push_back(p);
    files.add(p, nullptr, static_cast<std::uint64_t>(i));
  }
  ASSERT_EQ(files.size(), paths.size());
  for (std::size_t k = 0; k < paths.size(); ++k) {
    EXPECT_EQ(files.path(k), paths[k]) << k;
    EXPECT_EQ(files.entries(k), k);
  }
}

}  // namespace
}  // namespace converter::formats
