// What a file carries beside its content on POSIX: inode flags, extended
// attributes and ACLs, and what a folder allows; for the replacement.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sys/posix/file_metadata.h"
#include "sys/posix/posix.h"

namespace converter::sys::posix {

namespace {

// Flags that tell how the file system stores a file, not what its owner
// chose: they may differ between two files of one folder.
constexpr unsigned storage_flags = FS_EXTENT_FL | FS_HUGE_FILE_FL | FS_INLINE_DATA_FL;

}  // namespace

std::expected<std::vector<std::string>, int> attribute_names(int fd) {
  std::vector<char> list;
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    list.resize(static_cast<std::size_t>(size));
    if (size == 0) return std::vector<std::string>{};
    size = ::flistxattr(fd, list.data(), list.size());
    if (size >= 0) {
      list.resize(static_cast<std::size_t>(size));
      break;
    }
    if (errno != ERANGE) return std::unexpected(errno);  // ERANGE: it grew meanwhile
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size();) {
    std::string name(list.data() + at);
    at += name.size() + 1;
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

namespace {

std::optional<std::string> attribute(int fd, const std::string& name) {
  std::string value;
  for (;;) {
    ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
}

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::expected<unsigned, int> kept_flags(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::unexpected(errno);
  return static_cast<unsigned>(flags) & ~storage_flags;
}

bool no_flags_here(int error) {
  return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP;
}

bool append_only_dir(int dir) {
  return (kept_flags(dir).value_or(0) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// The user's attributes, the access ACL and, where the run may see them
// (root), the trusted ones are copied; any other attribute (a security
// label, say) must already be the same on the new file, as the system gives
// it. The new file loses what the old one lacks, such as an ACL inherited
// from the folder's default ACL.
bool copy_attributes(int from, int to, const std::vector<std::string>& from_names,
                     const std::vector<std::string>& to_names) {
  for (const std::string& name : to_names) {
    bool kept = false;
    for (const std::string& old : from_names) kept = kept || old == name;
    if (!kept && ::fremovexattr(to, name.c_str()) != 0) return false;
  }
  for (const std::string& name : from_names) {
    auto value = attribute(from, name);
    if (!value) return false;
    bool copied = name.starts_with("user.") || name.starts_with("trusted.") ||
                  name == "system.posix_acl_access";
    if (copied) {
      if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) return false;
    } else if (attribute(to, name) != value) {
      return false;
    }
  }
  return true;
}

}  // namespace converter::sys::posix
