/*
 * Checks how lines are counted and how entries are grouped under headers. The map tests keep one
 * order of calls: insert a header with an empty EntryList first, then reach that list through
 * entries_mut and append to it. Stored entries come back as string views, which entries_of copies
 * into strings so that whole lists can be compared with the expected ones.
 */
#include "formats/datev_lohn_gehalt/group_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace converter::formats::datev_lohn_gehalt {
namespace {

std::vector<std::string> entries_of(const EntryList& list) {
  std::vector<std::string> out;
  for (std::string_view e : list) out.emplace_back(e);
  return out;
}

TEST(LineCount, CountsLinesNotTerminators) {
  EXPECT_EQ(line_count(""), 0u);
  EXPECT_EQ(line_count("a"), 1u);
  EXPECT_EQ(line_count("\n"), 1u);
  EXPECT_EQ(line_count("a\n"), 1u);
  EXPECT_EQ(line_count("a\nb"), 2u);
  EXPECT_EQ(line_count("a\r\nb\r\n"), 2u);
  EXPECT_EQ(line_count("a\rb\r"), 1u);
  EXPECT_EQ(line_count("\n\n"), 2u);
}

TEST(GroupMap, GroupsByExactHeaderInFirstSeenOrder) {
  GroupMap map;
  // Near misses that must stay five groups. The last joins to the same digits as the first, "12" +
  // "3048274" against "123" + "048274", so a key made of the bare joined fields would merge them.
  const Header headers[] = {
      {"123", "048274", "11/2023"}, {"123", "48274", "11/2023"}, {"123", "048274", "11/23"},
      {"123 ", "048274", "11/2023"}, {"12", "3048274", "11/2023"},
  };
  for (const Header& h : headers) {
    EXPECT_FALSE(map.contains(h));
    map.insert(h, EntryList());
    EXPECT_TRUE(map.contains(h));
  }
  EXPECT_EQ(map.group_count(), 5u);
  map.entries_mut(headers[0]).push_back("first");
  map.entries_mut(headers[4]).push_back("other");
  map.entries_mut(headers[0]).push_back("second");
  std::vector<Header> order;
  for (const Group& g : map) order.push_back(g.header);
  EXPECT_EQ(order, std::vector<Header>(std::begin(headers), std::end(headers)));
  EXPECT_EQ(entries_of(map.entries_mut(headers[0])), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(map.entries_mut(headers[1]).size(), 0u);
}

TEST(EntryList, KeepsEveryEntryExactlyAcrossBlocks) {
  GroupMap map;
  Header a{"1", "2", "3/45"}, b{"9", "9", "9/99"};
  map.insert(a, EntryList());
  map.insert(b, EntryList());
  std::vector<std::string> expected_a, expected_b;
  // Interleaved appends, long and short entries, lone CRs and blanks kept.
  for (int i = 0; i < 40000; ++i) {
    std::string entry = "  entry " + std::to_string(i) + std::string(i % 97, 'x') + "\r ";
    // Over half a block long, so no two of these fit into the same block.
    if (i % 5000 == 0) entry = std::string(Arena::block_size / 2 + 3, 'L');
    if (i % 7 == 0) entry += '\r';  // its own CR, before the stored CR LF
    (i % 3 ? expected_a : expected_b).push_back(entry);
    // Two of three entries go to a, the rest to b, so neither list is one unbroken run of appends.
    map.entries_mut(i % 3 ? a : b).push_back(entry);
  }
  EXPECT_EQ(entries_of(map.entries_mut(a)), expected_a);
  EXPECT_EQ(entries_of(map.entries_mut(b)), expected_b);
  EXPECT_EQ(map.entries_mut(a).size(), expected_a.size());
}

}  // namespace
}  // namespace converter::formats::datev_lohn_gehalt
