#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "sys/walk.h"

namespace converter::sys {
namespace {

namespace fs = std::filesystem;
using converter::testing::TempDir;
using converter::testing::write_file;

const char sep = fs::path::preferred_separator;

std::string native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = sep;
  }
  return path;
}

// With `listers`, directories are listed ahead from the start.
std::vector<WalkEntry> walk(std::size_t max_open = 10, std::size_t listers = 0) {
  Walker walker(".", max_open);
  walker.list_ahead(listers);
  std::vector<WalkEntry> items;
  WalkEntry e;
  while (walker.next(e)) items.push_back(e);
  return items;
}

TEST(Walker, DepthFirstWithEachDirectoryBeforeItsContents) {
  TempDir dir;
  write_file("a/b/c.txt", "x");
  write_file("a/b/d/e.txt", "x");
  write_file("a/f.txt", "x");
  write_file("g.txt", "x");
  fs::create_directories("empty");
  auto items = walk();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].path, ".");
  EXPECT_EQ(items[0].type, WalkEntry::Type::Directory);
  EXPECT_EQ(items[0].depth, 0u);

  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_NE(items[i].type, WalkEntry::Type::Error);
    position[items[i].path] = i;
  }
  EXPECT_EQ(items.size(), 9u);
  // Every item comes right after its parent or after the whole subtree of an
  // earlier sibling: check that each directory's subtree is contiguous.
  for (const auto& item : items) {
    if (item.type != WalkEntry::Type::Directory || item.path == ".") continue;
    std::size_t start = position[item.path], end = start + 1;
    while (end < items.size() && items[end].path.starts_with(item.path + sep)) ++end;
    for (std::size_t i = end; i < items.size(); ++i) {
      EXPECT_FALSE(items[i].path.starts_with(item.path + sep)) << items[i].path;
    }
  }
  ASSERT_TRUE(position.count(native("./a/b/d/e.txt")));
  const WalkEntry& deep = items[position[native("./a/b/d/e.txt")]];
  EXPECT_EQ(deep.name, "e.txt");
  EXPECT_EQ(deep.depth, 4u);
  EXPECT_EQ(deep.type, WalkEntry::Type::File);
  EXPECT_EQ(items[position[native("./a/b/d")]].type, WalkEntry::Type::Directory);
}

TEST(Walker, WhatCannotBeListedIsAnErrorItemWithTheSystemsError) {
  TempDir dir;
  write_file("gone/a.txt", "a");
  write_file("kept/b.txt", "b");
  // A folder that vanishes between its listing and its walk cannot be
  // opened: its entry comes, then an error item in place of its contents.
  Walker walker(".");
  WalkEntry e;
  std::vector<std::string> items;
  while (walker.next(e)) {
    if (e.path == native("./gone")) fs::remove_all("gone");
    std::string item = e.path;
    if (e.type == WalkEntry::Type::Error) {
      item += " error " + std::string(kind_name(e.error->kind()));
    }
    items.push_back(item);
  }
  std::vector<std::string> want = {".", native("./gone"), native("./gone") + " error NotFound",
                                   native("./kept"), native("./kept/b.txt")};
  if (items[1] != want[1]) std::rotate(want.begin() + 1, want.begin() + 3, want.end());
  EXPECT_EQ(items, want);

  // A root that cannot be examined is the only item.
  Walker missing("missing");
  ASSERT_TRUE(missing.next(e));
  EXPECT_EQ(e.type, WalkEntry::Type::Error);
  EXPECT_EQ(e.path, "missing");
  EXPECT_EQ(e.error->kind(), ErrorKind::NotFound);
  EXPECT_FALSE(missing.next(e));
}

TEST(Walker, OrderDoesNotDependOnTheOpenListingLimit) {
  TempDir dir;
  // Deep enough and wide enough that listings must be read into memory.
  std::string path = ".";
  for (int depth = 0; depth < 30; ++depth) {
    path += "/d" + std::to_string(depth);
    for (int i = 0; i < 5; ++i) write_file(path + "/f" + std::to_string(i) + ".txt", "x");
  }
  auto reference = walk(1000);
  for (std::size_t limit : {1u, 2u, 10u}) {
    for (std::size_t listers : {0u, 1u, 3u}) {
      SCOPED_TRACE(std::to_string(limit) + " open, " + std::to_string(listers) + " listers");
      auto items = walk(limit, listers);
      ASSERT_EQ(items.size(), reference.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].path, reference[i].path);
        EXPECT_EQ(items[i].type, reference[i].type);
      }
    }
  }
  EXPECT_EQ(reference.size(), 1u + 30u * 6u);
}

// Every entry once, and every file readable through its entry, at any budget
// of open directories.
void expect_complete_walk(std::size_t max_open, const std::set<std::string>& expected,
                          std::size_t listers = 0) {
  Walker walker(".", max_open);
  walker.list_ahead(listers);
  std::set<std::string> seen;
  WalkEntry e;
  PageBuffer buffer;
  while (walker.next(e)) {
    EXPECT_NE(e.type, WalkEntry::Type::Error) << e.path;
    EXPECT_TRUE(seen.insert(e.path).second) << e.path;
    EXPECT_EQ(e.dir != nullptr, e.depth > 0) << e.path;
    if (e.type != WalkEntry::Type::File) continue;
    auto text = read_file(e.file(), buffer);
    ASSERT_TRUE(text.has_value()) << e.path << ": " << text.error().diagnostic();
    EXPECT_EQ(native(std::string(*text)), e.path);
  }
  EXPECT_EQ(seen, expected);
}

TEST(Walker, DeepTreeUnderASmallBudgetYieldsEveryEntry) {
  TempDir dir;
  // Two subdirectories and some files on each level: what the system lists
  // after the first subdirectory waits in memory until the walk comes back
  // up. Every file holds its own path, and the names repeat on every level,
  // so a file opened in the wrong directory shows.
  std::set<std::string> expected{"."};
  std::string path = ".";
  for (int depth = 0; depth < 40; ++depth) {
    path += "/d";
    expected.insert(native(path));
    for (const char* name : {"/f0.txt", "/f1.txt", "/f2.txt", "/e", "/e/g.txt"}) {
      std::string entry = path + name;
      if (entry.ends_with(".txt")) write_file(entry, entry);
      expected.insert(native(entry));
    }
  }
  for (std::size_t limit : {1u, 2u, 3u, 10u}) {
    for (std::size_t listers : {0u, 3u}) {
      SCOPED_TRACE(std::to_string(limit) + " open, " + std::to_string(listers) + " listers");
      expect_complete_walk(limit, expected, listers);
    }
  }
}

TEST(Walker, DirectoryReplacedAfterItsListingAheadIsListedAnew) {
  TempDir dir;
  write_file("a/old.txt", "x");
  write_file("b/c.txt", "x");
  // Listers start on the root's subdirectories as the walk enters it; the
  // name "a" then leads to another directory than the one listed (or not
  // yet listed): the walk shows what it opens, never the other's entries.
  Walker walker(".");
  walker.list_ahead(3);
  WalkEntry e;
  std::vector<std::string> items;
  while (walker.next(e)) {
    if (e.path == native("./a")) {
      fs::rename("a", "a-before");
      write_file("a/new.txt", "x");
    }
    items.push_back(e.path);
  }
  std::vector<std::string> want = {".", native("./a"), native("./a/new.txt"), native("./b"),
                                   native("./b/c.txt")};
  if (items[1] != want[1]) std::rotate(want.begin() + 1, want.begin() + 3, want.end());
  EXPECT_EQ(items, want);
}

TEST(Walker, DirectoryMovedAwayDuringTheWalkDoesNotLeadItAstray) {
  TempDir dir;
  // Below x, the first subdirectory the walk enters is moved into `elsewhere`
  // while the walk is in it, and x has been closed meanwhile. The way back up
  // from it leads to `elsewhere`, which has entries of the same names.
  for (const char* root : {"x", "elsewhere"}) {
    for (int i = 0; i < 4; ++i) {
      std::string file = std::string("./") + root + "/f" + std::to_string(i) + ".txt";
      write_file(file, file);
      file = std::string("./") + root + "/y" + std::to_string(i) + "/g.txt";
      if (std::string(root) == "x") write_file(file, file);
    }
  }
  Walker walker(".", 1);
  WalkEntry e;
  PageBuffer buffer;
  std::string moved;
  std::set<std::string> seen;
  while (walker.next(e)) {
    EXPECT_NE(e.type, WalkEntry::Type::Error) << e.path;
    if (!e.path.starts_with(native("./x/"))) continue;
    seen.insert(e.path);
    if (e.type == WalkEntry::Type::File) {
      auto text = read_file(e.file(), buffer);
      ASSERT_TRUE(text.has_value()) << e.path;
      EXPECT_EQ(native(std::string(*text)), e.path);
    }
    if (moved.empty() && e.depth == 3) {
      moved = fs::path(e.path).parent_path().filename().string();
      // Decoys of the same names, for a walk that went up the wrong way.
      for (int i = 0; i < 4; ++i) {
        std::string y = "y" + std::to_string(i);
        if (y != moved) write_file("./elsewhere/" + y + "/g.txt", "./elsewhere/" + y + "/g.txt");
      }
      std::error_code ec;
      fs::rename("x/" + moved, "elsewhere/" + moved, ec);
      if (ec) GTEST_SKIP() << "cannot move a directory that is open: " << ec.message();
    }
  }
  ASSERT_FALSE(moved.empty());
  std::set<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    expected.insert(native("./x/f" + std::to_string(i) + ".txt"));
    expected.insert(native("./x/y" + std::to_string(i)));
    expected.insert(native("./x/y" + std::to_string(i) + "/g.txt"));
  }
  EXPECT_EQ(seen, expected);
}

TEST(Walker, DirectoryReplacedByALinkDuringTheWalkIsNotFollowed) {
  TempDir dir;
  // x holds many files and one subdirectory y. While the walk is in y, with x
  // closed, y is moved out and x is replaced by a link to `elsewhere`, which
  // holds files of the same names. The rest of x cannot be reached any more
  // without the link: it must end in an error item, never in elsewhere's files.
  for (int i = 0; i < 30; ++i) {
    std::string name = "/f" + std::to_string(i) + ".txt";
    write_file("./x" + name, "./x" + name);
    write_file("./elsewhere" + name, "./elsewhere" + name);
  }
  write_file("./x/y/g.txt", "./x/y/g.txt");
  Walker walker(".", 1);
  WalkEntry e;
  PageBuffer buffer;
  bool swapped = false;
  std::size_t x_files_before = 0, x_files_after = 0;
  bool error_for_x = false;
  while (walker.next(e)) {
    if (e.type == WalkEntry::Type::Error) error_for_x |= e.path == native("./x");
    if (e.type != WalkEntry::Type::File) continue;
    auto text = read_file(e.file(), buffer);
    if (text) {
      EXPECT_EQ(native(std::string(*text)), e.path);
    }
    if (!e.path.starts_with(native("./x/f"))) {
      if (e.name == "g.txt" && !swapped) {
        std::error_code ec;
        fs::rename("x/y", "y_moved", ec);
        if (!ec) fs::rename("x", "x_old", ec);
        if (!ec) fs::create_directory_symlink("elsewhere", "x", ec);
        if (ec) GTEST_SKIP() << "cannot move an open directory or make a link: " << ec.message();
        swapped = true;
      }
      continue;
    }
    ++(swapped ? x_files_after : x_files_before);
  }
  ASSERT_TRUE(swapped);
  if (x_files_before == 30) GTEST_SKIP() << "y came last in x's listing: nothing left to reach";
  EXPECT_EQ(x_files_after, 0u);
  EXPECT_TRUE(error_for_x);
}

TEST(Walker, LinksAreProducedButNeverFollowed) {
  TempDir dir;
  write_file("target/inside.txt", "x");
  write_file("file.txt", "x");
  std::error_code ec;
  fs::create_directory_symlink("target", "dirlink", ec);
  if (ec) GTEST_SKIP() << "cannot make symbolic links here: " << ec.message();
  fs::create_symlink("file.txt", "filelink.txt", ec);
  ASSERT_FALSE(ec);
  std::map<std::string, WalkEntry::Type> types;
  for (const auto& item : walk()) types[item.name] = item.type;
  EXPECT_EQ(types["dirlink"], WalkEntry::Type::Symlink);
  EXPECT_EQ(types["filelink.txt"], WalkEntry::Type::Symlink);
  EXPECT_EQ(types["file.txt"], WalkEntry::Type::File);
  std::size_t inside = 0;
  for (const auto& item : walk()) inside += item.name == "inside.txt";
  EXPECT_EQ(inside, 1u);
}

}  // namespace
}  // namespace converter::sys
