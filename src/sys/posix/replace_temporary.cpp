// The new content's files on POSIX: the temporary file in the run's private
// folder with the rights it must have before any content, and the file made
// at a name where there is no private folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/posix/posix.h"
#include "sys/posix/readers.h"
#include "sys/posix/replaced_file.h"
#include "sys/posix/replacements.h"

namespace converter::sys {

using namespace posix;

std::expected<bool, IoError> ReplacedFile::Impl::make_temporary(bool fresh) {
  int own = run->private_fd();
  if (own < 0) return false;
  temporary.name = "t" + std::to_string(++run->made);
  Fd fd(::openat(own, temporary.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 fresh ? 0666 : 0600));
  if (!fd) {
    if (full(errno)) return std::unexpected(last_error());
    return false;
  }
  temporary.fd = std::move(fd);
  struct stat& made = temporary.st;
  if (::flock(temporary.fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::fstat(temporary.fd.get(), &made) != 0) {
    drop_temporary();
    return false;
  }
  if (fresh && !exports.empty()) {
    // Without a default ACL on the folder a new file has none either.
    auto rights_now = run->inherits_acl
                          ? file_rights(temporary.fd.get(), made)
                          : FileRights{made.st_uid, made.st_gid, made.st_mode & 07777, {}};
    FileRights narrow = rights_now ? narrowed(*rights_now, exports, run->self, run->groups)
                                   : FileRights{made.st_uid, made.st_gid, 0600, {}};
    if (!rights_now || narrow != *rights_now) {
      if (!set_rights(temporary.fd.get(), narrow)) {
        drop_temporary();
        return false;
      }
    }
  }
  return true;
}

bool ReplacedFile::Impl::take_over_metadata() {
  const struct stat& made = temporary.st;
  int to = temporary.fd.get();
  if (made.st_dev != old.st_dev) return false;
  if (!same_flags(existing.get(), to)) return false;
  if (old.st_uid != made.st_uid || old.st_gid != made.st_gid) {
    uid_t owner = old.st_uid == made.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
    if (owner != static_cast<uid_t>(-1) && run->self != 0) return false;
    if (::fchown(to, owner, old.st_gid) != 0) return false;
  }
  if (!copy_attributes(existing.get(), to)) return false;
  return ::fchmod(to, old.st_mode & 07777) == 0;
}

void ReplacedFile::Impl::drop_temporary() {
  if (!temporary.fd) return;
  if (::unlinkat(run->own.get(), temporary.name.c_str(), 0) != 0) {
    (void)::ftruncate(temporary.fd.get(), 0);
  }
  temporary.fd = Fd();
}

bool ReplacedFile::Impl::create_at_name() {
  existing = Fd(::openat(dir(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
  return static_cast<bool>(existing);
}

std::expected<void, IoError> ReplacedFile::Impl::start_output(int fd) {
  int out = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (out < 0) return std::unexpected(last_error());
  output = OutputFile(out);
  return {};
}

}  // namespace converter::sys
