// Listing folders on POSIX for the walk: each folder opened below its
// parent's descriptor, never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/listing.h"
#include "sys/posix/posix.h"
#include "sys/walk.h"
#include "util/utf8.h"

namespace converter::sys {

using namespace posix;

namespace {
#ifdef O_PATH
constexpr int handle_only = O_PATH;
#else
constexpr int handle_only = O_RDONLY;
#endif
}  // namespace

std::expected<std::shared_ptr<OpenDir>, IoError> open_dir(const OpenDir* parent,
                                                          const std::string& name,
                                                          std::string_view path, bool list) {
  // The root is opened as given, links included, like the working directory.
  int fd = parent ? ::openat(parent->fd, name.c_str(),
                             (list ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                  : ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  auto dir = std::make_shared<OpenDir>();
  dir->fd = fd;
  if (list) {
    dir->stream = ::fdopendir(fd);
    if (!dir->stream) return std::unexpected(last_error());
  }
  return dir;
}

DirId dir_id(const OpenDir& dir) {
#ifdef STATX_INO
  // Only the identity is asked for: a listing marks a directory's access
  // time stale, and a full fstat would then cost a request of a network
  // file system.
  struct statx stx;
  if (::statx(dir.fd, "", AT_EMPTY_PATH, STATX_INO, &stx) == 0 && (stx.stx_mask & STATX_INO)) {
    return {static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)),
            static_cast<std::uint64_t>(stx.stx_ino)};
  }
#endif
  struct stat st;
  if (::fstat(dir.fd, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool lists_ahead_safely() { return true; }

namespace {

WalkEntry::Type type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return WalkEntry::Type::Directory;
  if (S_ISLNK(mode)) return WalkEntry::Type::Symlink;
  // Only regular files are export files: reading a FIFO would block the run.
  if (S_ISREG(mode)) return WalkEntry::Type::File;
  return WalkEntry::Type::Other;
}

}  // namespace

std::expected<bool, IoError> read_listing(OpenDir& dir, ListedChild& out) {
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.stream);
    if (!e) {
      if (errno == 0) return false;
      return std::unexpected(last_error());
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    WalkEntry::Type type = WalkEntry::Type::Other;
    switch (e->d_type) {
      case DT_DIR: type = WalkEntry::Type::Directory; break;
      case DT_LNK: type = WalkEntry::Type::Symlink; break;
      case DT_REG: type = WalkEntry::Type::File; break;
      case DT_UNKNOWN: {
        // Some file systems do not say; ask once.
        struct stat st;
        if (::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = type_of_mode(st.st_mode);
        break;
      }
      default: break;
    }
    out.path_name = name;
    out.name = utf8::to_lossy(name);
    out.type = type;
    return true;
  }
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append("/").append(name);
  return path;
}

std::expected<WalkEntry::Type, IoError> root_type(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(last_error());
  return type_of_mode(st.st_mode);
}

}  // namespace converter::sys
