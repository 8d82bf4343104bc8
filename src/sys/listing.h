// Inside the platform layer: the open directories and their listings that the
// walker (walker.cpp) builds the tree walk from. Each platform file defines
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/walk.h"

namespace converter::sys {

struct ListedChild {
  std::string path_name;  // the name as it is joined into a path
  std::string name;       // the name as text, for display
  WalkEntry::Type type;   // as the listing reports it
};

// Opens the directory `name` in `parent`, never through a link, or without a
// parent the directory at `path` (the directory's whole path, used only
// then). With `list`, its entries can be read with read_listing.
std::expected<std::shared_ptr<OpenDir>, IoError> open_dir(const OpenDir* parent,
                                                          const std::string& name,
                                                          std::string_view path, bool list);

// Which directory `dir` is, to know it again when reached another way.
// Platforms without the notion give the same value for every directory.
struct DirId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirId&) const = default;
};
DirId dir_id(const OpenDir& dir);

// Whether dir_id tells directories apart, as listing ahead needs.
bool lists_ahead_safely();

// The next entry of a directory opened with `list` ("." and ".." left out):
// true with `out` filled, false at the end, or the error that broke it off.
std::expected<bool, IoError> read_listing(OpenDir& dir, ListedChild& out);

// `dir` and `name` joined with the platform's separator.
std::string join_path(std::string_view dir, std::string_view name);

// The type of the walk's root, or why it cannot be examined.
std::expected<WalkEntry::Type, IoError> root_type(const std::string& root);

}  // namespace converter::sys
