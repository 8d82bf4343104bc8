#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "sys/sys.h"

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

std::vector<WalkEntry> walk(std::size_t max_open = 10) {
  Walker walker(".", max_open);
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
    auto items = walk(limit);
    ASSERT_EQ(items.size(), reference.size());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].path, reference[i].path);
  }
  EXPECT_EQ(reference.size(), 1u + 30u * 6u);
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
