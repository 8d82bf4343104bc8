// A file opened for writing on POSIX: what may be opened at a name, and the
// checked writes and close.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/posix/posix.h"
#include "sys/testing/fault.h"

namespace converter::sys {

using namespace posix;

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (handle_ == invalid_handle) return;
  ::close(static_cast<int>(handle_));
  handle_ = invalid_handle;
}

namespace posix {

int open_for_writing(const std::string& path, int flags) {
  return open_through_lease(
      [&](int nonblock) { return ::open(path.c_str(), flags | nonblock, 0666); });
}

std::expected<void, IoError> set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return std::unexpected(last_error());
  }
  return {};
}

std::optional<std::string> trusted_link_target(int link, const struct stat& st, uid_t self,
                                               uid_t folder_owner) {
  if (st.st_uid != self && st.st_uid != folder_owner) return std::nullopt;
  char target[4096];
  ssize_t n = ::readlinkat(link, "", target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace posix

namespace {

// Where a link at `path`, open as `link` and described by `st`, leads, as
// a path from the working folder; none where it may not be followed.
std::optional<std::string> trusted_link(const std::string& path, int link, const struct stat& st) {
  std::size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat folder;
  if (::stat(parent.c_str(), &folder) != 0) return std::nullopt;
  auto to = trusted_link_target(link, st, ::geteuid(), folder.st_uid);
  if (to && to->front() != '/' && slash != std::string::npos) *to = path.substr(0, slash + 1) + *to;
  return to;
}

}  // namespace

std::expected<OutputFile, IoError> OutputFile::create(const std::string& path) {
  // Looked at first without opening anything, so a FIFO is never opened.
  std::string name = path;
  int follow = O_NOFOLLOW;
  struct stat seen {};
  bool present = false;
  for (int hop = 0; hop < 2; ++hop) {
    int looked = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (looked < 0) {
      if (errno != ENOENT) return std::unexpected(last_error());
      break;
    }
    int got = ::fstat(looked, &seen);
    std::optional<std::string> target;
    if (got == 0 && S_ISLNK(seen.st_mode) && hop == 0) target = trusted_link(name, looked, seen);
    ::close(looked);
    if (got != 0) return std::unexpected(last_error());
    if (!S_ISLNK(seen.st_mode)) {
      present = true;
      break;
    }
    if (!target) return std::unexpected(IoError::os(ELOOP));
    name = *target;
    follow = 0;
  }
  // A device only where the user's own link leads to it (/dev/null).
  if (present && !writable_kind(seen, follow == 0)) return std::unexpected(IoError::os(EINVAL));
  int fd = open_for_writing(name, O_WRONLY | O_CREAT | O_CLOEXEC | follow);
  if (fd < 0) return std::unexpected(last_error());
  OutputFile file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  // Swapped for something else meanwhile: not written.
  if (!writable_kind(st, follow == 0) || (present && !same_file(st, seen))) {
    return std::unexpected(IoError::os(EINVAL));
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
  if (auto blocking = set_blocking(fd); !blocking) return std::unexpected(blocking.error());
  return file;
}

std::expected<void, IoError> OutputFile::write_all(std::string_view bytes) {
  return write_fd(static_cast<int>(handle_), bytes);
}

std::expected<void, IoError> OutputFile::write_all(std::span<const std::string_view> pieces) {
  static_assert(max_write_pieces <= IOV_MAX);
  iovec vec[max_write_pieces];
  // The written part ends `done` bytes into pieces[next].
  std::size_t next = 0;
  std::size_t done = 0;
  for (;;) {
    int count = 0;
    constexpr int max_count = static_cast<int>(max_write_pieces);
    for (std::size_t i = next; i < pieces.size() && count < max_count; ++i) {
      std::size_t skip = i == next ? done : 0;
      if (pieces[i].size() == skip) continue;
      vec[count++] = {const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip};
    }
    if (count == 0) return {};
    ssize_t n = ::writev(static_cast<int>(handle_), vec, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) {
      return std::unexpected(IoError::write_zero());
    }
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      std::size_t rest = pieces[next].size() - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      ++next;
      done = 0;
    }
  }
}

std::expected<void, IoError> OutputFile::close() {
  if (handle_ == invalid_handle) return {};
  int closed = ::close(static_cast<int>(handle_));
  int error = errno;
  handle_ = invalid_handle;
  if (auto injected = fault::take(fault::failing_close)) return std::unexpected(std::move(*injected));
  // After EINTR the descriptor is gone all the same (Linux).
  if (closed != 0 && error != EINTR) return std::unexpected(IoError::os(error));
  return {};
}

}  // namespace converter::sys
