// The walk of a directory tree, opened through each parent.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "sys/files.h"
#include "sys/io_error.h"

namespace converter::sys {

// One item of a directory walk.
struct WalkEntry {
  enum class Type { Directory, File, Symlink, Other, Error };
  Type type;
  std::string path;  // "./sub/a.txt" ("." + separator + components)
  std::string name;  // last component, UTF-8
  std::size_t depth;
  // The directory that holds the entry, open, and the entry's name in it as
  // the system spells it. An entry keeps its directory open until the next
  // call of Walker::next overwrites it, or as long as a copy of it lives.
  std::shared_ptr<const OpenDir> dir;
  std::string path_name;
  // For an Error item: why the directory at `path` (the root: why the root)
  // could not be listed, or why its listing broke off.
  std::optional<IoError> error;

  FileRef file() const { return FileRef(path, dir, path_name); }
};

// Depth-first walk of a tree, never following links: the root first, then each
// directory followed by its contents, in the order the system lists them.
// A root that cannot be examined, a directory that cannot be listed and a
// listing that breaks off give an Error item where the walk meets them: for
// a directory after its entry (and after the entries listed before a break),
// in place of the rest of its contents.
// Depth and path length are unlimited: every directory is opened through its
// parent. At most `max_open` directories are held open: the rest of the
// oldest one's listing is read into memory and it is closed, to be opened
// again when the walk comes back up to it.
class Walker {
 public:
  explicit Walker(std::string root, std::size_t max_open = 10);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next item, or false when the walk is over.
  bool next(WalkEntry& out);

  // Has up to `listers` threads list directories ahead from now on, where
  // the platform can tell a directory again (not on Windows); each takes
  // one directory of the `max_open`, so the budget holds. The items and
  // their order stay the same. How many started.
  std::size_t list_ahead(std::size_t listers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace converter::sys
