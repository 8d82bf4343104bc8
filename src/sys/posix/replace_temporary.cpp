// The new content's files on POSIX: the temporary file in the run's private
// folder with the rights it must have before any content, and the file made
// at a name where there is no private folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/posix/file_metadata.h"
#include "sys/posix/posix.h"
#include "sys/posix/readers.h"
#include "sys/posix/replaced_file.h"
#include "sys/posix/replacements.h"
#include "sys/replace.h"

namespace converter::sys {

using namespace posix;

std::expected<bool, IoError> ReplacedFile::Impl::make_temporary(bool fresh) {
  int own = run->private_fd();
  if (own < 0) return false;
  // Nobody but the user running can open a file in the private folder.
  // Still a temporary file for the old file is made owner only, unless it
  // then gets no reader that file lacks: the old file's bits on its group,
  // neither with an ACL, so that they need not be set again afterwards.
  mode_t bits = 0600;
  if (fresh) {
    bits = 0666;
  } else if (!run->inherits_acl && old_rights && old_rights->acl.empty() &&
             run->new_group == old.st_gid && old.st_uid == run->self) {
    bits = old.st_mode & 0777;
  }
  std::string made_name(1, 't');
  made_name += std::to_string(++run->made);
  Fd fd(::openat(own, made_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
  if (!fd) {
    if (full(errno)) return std::unexpected(last_error());
    return false;
  }
  temporary.name = std::move(made_name);
  temporary.fd = std::move(fd);
  struct stat& made = temporary.st;
  if (::fstat(temporary.fd.get(), &made) != 0) {
    drop_temporary();
    return false;
  }
  run->new_group = made.st_gid;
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

bool ReplacedFile::Impl::take_over_metadata(bool written) {
  const struct stat& made = temporary.st;
  int to = temporary.fd.get();
  if (made.st_dev != old.st_dev) return false;
  // A temporary file made for the old file has what the first one had.
  bool known = !written && run->new_flags;
  unsigned new_flags = known ? *run->new_flags : run->flags_of(to, made);
  if (!written) run->new_flags = new_flags;
  if (run->flags_of(existing.get(), old) != new_flags) return false;
  bool changed = false;
  if (old.st_uid != made.st_uid || old.st_gid != made.st_gid) {
    uid_t owner = old.st_uid == made.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
    if (owner != static_cast<uid_t>(-1) && run->self != 0) return false;
    if (::fchown(to, owner, old.st_gid) != 0) return false;
    changed = true;
  }
  auto old_names = run->attributes_of(existing.get(), old);
  if (!old_names) return false;
  std::vector<std::string> new_names;
  if (written || !run->new_bare || run->inherits_acl) {
    auto listed = run->attributes_of(to, made);
    if (!listed) return false;
    new_names = std::move(*listed);
    if (!written) run->new_bare = new_names.empty();
  }
  if (!old_names->empty() || !new_names.empty()) {
    if (!copy_attributes(existing.get(), to, *old_names, new_names)) return false;
    changed = true;
  }
  // The bits last: a change of group or ACL may have changed them, and a
  // new file's were narrowed after `made` was taken.
  if (!written && !changed && (made.st_mode & 07777) == (old.st_mode & 07777)) return true;
  return ::fchmod(to, old.st_mode & 07777) == 0;
}

int ReplacedFile::Impl::temporary_fd() {
  if (!temporary.fd) {
    temporary.fd = Fd(::openat(run->own.get(), temporary.name.c_str(),
                               O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  }
  return temporary.fd.get();
}

void ReplacedFile::Impl::drop_temporary() {
  if (temporary.name.empty()) return;
  if (::unlinkat(run->own.get(), temporary.name.c_str(), 0) != 0 && temporary_fd() >= 0) {
    (void)::ftruncate(temporary.fd.get(), 0);
  }
  temporary = Temporary();
}

bool ReplacedFile::Impl::create_at_name() {
  existing = Fd(::openat(dir(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
  return static_cast<bool>(existing);
}

void ReplacedFile::Impl::start_temporary_output() {
  output = OutputFile(temporary.fd.release());
}

std::expected<void, IoError> ReplacedFile::Impl::start_output(int fd) {
  int out = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (out < 0) return std::unexpected(last_error());
  output = OutputFile(out);
  return {};
}

}  // namespace converter::sys
