// Inside the replacement on POSIX: what the replacements of one run share
// (posix/replacements.cpp).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/io_error.h"
#include "sys/posix/posix.h"
#include "sys/posix/readers.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"

namespace converter::sys::posix {

// Whether `error` says the disk or quota is full.
bool full(int error);
// Room for `size` bytes in the file open as `fd`, so that overwriting it
// cannot run out of space; where the file system cannot reserve, nothing.
std::expected<void, IoError> reserve(int fd, std::uint64_t size);
// Overwrites `to` from its start with the whole content of `from`.
std::expected<void, IoError> copy_content(int from, int to);
// Puts `rights` on the file open as `fd`: its ACL where it has one (which
// sets the bits), else its bits.
bool set_rights(int fd, const FileRights& rights);
// The rename of a new file, which never replaces one that appeared at the
// name meanwhile: -1 with errno as renameat.
int rename_new(int from_dir, const char* from, int to_dir, const char* to);

// Which program holds the flock of the file `st` describes: a run of this
// program where /proc tells the holder is one, else another program.
ReplacedFile::Holder lock_holder(const struct stat& st);

}  // namespace converter::sys::posix

namespace converter::sys {

struct Replacements::Impl {
  std::string folder;
  posix::Fd dir;  // the folder, opened at the first need
  struct stat dir_st {};
  // The private folder, made at the first need and locked while it lives,
  // so that another run never takes it for a leftover.
  posix::Fd own;
  std::string own_name;
  bool refused = false;  // the folder would not take a private folder
  bool inherits_acl = true;  // it has a default ACL, which new files take
  bool append_only = false;  // nothing can be removed from it (chattr +a, +i)
  uid_t self = ::geteuid();
  // What holds for the whole run, asked at the first need, not once a
  // summary. Whether the folder's file system keeps ACLs, extended
  // attributes and inode flags: a file system answers so for each of its
  // files alike.
  bool keeps_acls = true;
  bool keeps_attributes = true;
  bool keeps_flags = true;
  // What a temporary file gets in the private folder, inherited from it,
  // which nobody but the user running can change: its group, its inode
  // flags, and that it has no extended attribute (where the folder has no
  // default ACL).
  std::optional<gid_t> new_group;
  std::optional<unsigned> new_flags;
  bool new_bare = false;
  bool keep = false;     // it holds the only whole copy of a new content
  unsigned made = 0;     // temporary files made in it
  int waited_ms = 0;
  // The groups of each account, asked of the system (which may ask a
  // directory server) once a run, not once a summary and export.
  std::map<uid_t, std::optional<std::vector<gid_t>>> known_groups;
  posix::GroupsOf groups = [this](uid_t user) {
    auto found = known_groups.find(user);
    if (found == known_groups.end()) {
      found = known_groups.emplace(user, posix::groups_of(user)).first;
    }
    return found->second;
  };

  ~Impl();
  // The folder, opened; -1 with errno where it cannot be.
  int folder_fd();
  // The private folder; -1 where the folder refuses one.
  int private_fd();
  // The rights of the file open as `fd`, described by `st`; none where its
  // ACL cannot be read. Its inode flags (0 where it has none) and the names
  // of its extended attributes (errno where they cannot be listed). Not
  // asked of a file on the folder's file system where that keeps none.
  std::optional<posix::FileRights> rights_of(int fd, const struct stat& st);
  unsigned flags_of(int fd, const struct stat& st);
  std::expected<std::vector<std::string>, int> attributes_of(int fd, const struct stat& st);
  // `name` as the record shows it.
  std::string shown(const std::string& name) const {
    return folder == "." ? name : folder + "/" + name;
  }
};

}  // namespace converter::sys
