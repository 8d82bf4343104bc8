// The steps of a replacement on POSIX that touch the system alone: room
// reserved, content copied, rights set, a new file's rename, a pause.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "sys/io_error.h"
#include "sys/posix/posix.h"
#include "sys/posix/replacements.h"
#include "sys/testing/fault.h"

namespace converter::sys::posix {

bool full(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Room for `size` bytes in the file open as `fd`, so that overwriting it
// cannot run out of space; where the file system cannot reserve, nothing.
std::expected<void, IoError> reserve(int fd, std::uint64_t size) {
  if (auto injected = fault::take(fault::failing_reserve)) return std::unexpected(*injected);
  if (size == 0) return {};
  int error = 0;
  do {
    error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (error == EINTR);
  if (error == 0 || !full(error)) return {};
  return std::unexpected(IoError::os(error));
}

// Overwrites `to` from its start with the whole content of `from`.
std::expected<void, IoError> copy_content(int from, int to) {
  std::optional<IoError> injected = fault::take(fault::failing_copy);
  off_t limit = -1;
  if (injected) {
    struct stat st;
    if (::fstat(from, &st) != 0) return std::unexpected(last_error());
    limit = st.st_size / 2;
  }
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    std::size_t want = buffer.size();
    if (injected) {
      if (at >= limit) return std::unexpected(*injected);
      want = std::min(want, static_cast<std::size_t>(limit - at));
    }
    ssize_t n = ::pread(from, buffer.data(), want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    auto sent = write_fd(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!sent) return sent;
    at += n;
  }
}

// Puts `rights` on the file open as `fd`: its ACL where it has one (which
// sets the bits), else its bits.
bool set_rights(int fd, const FileRights& rights) {
  if (rights.acl.empty()) return ::fchmod(fd, rights.mode) == 0;
  std::string value = acl_value(rights.acl);
  return ::fsetxattr(fd, "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// The rename of a new file, which never replaces one that appeared at the
// name meanwhile; where the file system has no such rename, a hard link
// then the temporary name's removal does the same.
int rename_new(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

}  // namespace converter::sys::posix
