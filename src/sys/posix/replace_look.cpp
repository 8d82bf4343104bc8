// What a summary's name has on POSIX, looked at without opening anything
// that is not verified, and what the folder and the bound decide of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/posix/posix.h"
#include "sys/posix/readers.h"
#include "sys/posix/replaced_file.h"
#include "sys/posix/replacements.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"

namespace converter::sys {

using namespace posix;

std::optional<FileId> posix::file_id(const std::string& path, const struct stat& st) {
  std::optional<FileId> id = file_identity(st);
  if (fault::file_ids) id = fault::file_ids(path);
  // An id of 0 tells nothing apart.
  if (id && id->high == 0 && id->low == 0) return std::nullopt;
  return id;
}

std::expected<void, IoError> ReplacedFile::Impl::look() {
  at = At::Nothing;
  existing = Fd();
  unwritable.reset();
  old_rights.reset();
  current.reset();
  if (run->folder_fd() < 0) return std::unexpected(last_error());
  // A regular file, the common case, is opened for writing once seen to
  // be one (and checked to be the same file); anything else is looked at
  // on a descriptor that opens nothing.
  struct stat st;
  if (::fstatat(dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  old = st;
  current = file_id(path, st);
  if (S_ISREG(st.st_mode)) {
    at = At::File;
    if (auto opened = open_regular(dir(), name, O_NOFOLLOW); !opened || at != At::File) {
      return opened;
    }
    if (existing) {
      old_rights = run->rights_of(existing.get(), old);
      return {};
    }
  }
  Fd named(::openat(dir(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!named) {
    if (errno == ENOENT) return look();
    return std::unexpected(last_error());
  }
  if (::fstat(named.get(), &st) != 0) return std::unexpected(last_error());
  if (!same_file(st, old)) return look();
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(EISDIR));
  if (S_ISLNK(st.st_mode)) return follow(named, st);
  if (!S_ISREG(st.st_mode)) {
    at = At::Foreign;
    return {};
  }
  // A regular file the run may not write: its rights decide.
  old_rights = run->rights_of(named.get(), old);
  return {};
}

// A link is followed where it is the user's or the folder owner's, to
// where it said when it was looked at; what it leads to must be a
// regular file or, as the user chose it, a device (/dev/null), never a
// FIFO or a socket.
std::expected<void, IoError> ReplacedFile::Impl::follow(const Fd& link, const struct stat& st) {
  at = At::Foreign;
  auto target = trusted_link_target(link.get(), st, run->self, run->dir_st.st_uid);
  if (!target) return {};
  Fd led(::openat(dir(), target->c_str(), O_PATH | O_CLOEXEC));
  struct stat to;
  if (!led || ::fstat(led.get(), &to) != 0 || !writable_kind(to, true)) return {};
  at = At::Link;
  old = to;
  current = file_id(path, to);
  if (auto opened = open_regular(dir(), *target, 0); !opened || at != At::Link) return opened;
  old_rights = run->rights_of(existing ? existing.get() : led.get(), to);
  return {};
}

// Opens `file` in `folder` for writing where it is still the file looked
// at; one the run may not write is noted, to be decided on with the bound.
std::expected<void, IoError> ReplacedFile::Impl::open_regular(int folder, const std::string& file,
                                                              int flags) {
  Fd fd(open_through_lease([&](int nonblock) {
    return ::openat(folder, file.c_str(), O_WRONLY | O_CLOEXEC | flags | nonblock);
  }));
  struct stat st;
  if (!fd) {
    unwritable = errno;
    return {};
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // Swapped since the look: looked at again.
  if (!same_file(st, old) || !writable_kind(st, at == At::Link)) return look();
  existing = std::move(fd);
  return {};
}

bool ReplacedFile::Impl::still_named() const {
  struct stat now;
  int got = at == At::Link ? ::fstatat(dir(), name.c_str(), &now, 0)
                           : ::fstatat(dir(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW);
  return got == 0 && same_file(now, old);
}

bool ReplacedFile::Impl::replaceable() const {
  if (run->append_only) return false;
  uid_t self = run->self;
  bool sticky = (run->dir_st.st_mode & S_ISVTX) != 0;
  return !sticky || self == 0 || old.st_uid == self || run->dir_st.st_uid == self;
}

ReplacedFile::Rights ReplacedFile::Impl::decided() const {
  std::optional<FileRights> kept;
  if (at == At::File || at == At::Link) kept = old_rights;
  return decide_rights(at != At::Nothing, kept, at == At::Nothing || replaceable(), exports,
                       run->self, run->groups);
}

bool ReplacedFile::Impl::may_rename() const {
  if (at != At::File || run->append_only) return false;
  return old.st_nlink == 1 && (old.st_uid == run->self || run->self == 0);
}

}  // namespace converter::sys
