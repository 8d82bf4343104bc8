// Inside the platform layer on POSIX: what its files share.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/files.h"
#include "sys/io_error.h"

namespace converter::sys::posix {

// A descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Fd old(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up, to an owner of its own.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

IoError last_error();

// All of `bytes` to `fd`, as OutputFile::write_all.
std::expected<void, IoError> write_fd(int fd, std::string_view bytes);

// `open(O_NONBLOCK)`, or where a file under another process's lease (a file
// server's) refuses that, `open(0)`, which waits for the lease to break. A
// FIFO never answers so: its non-blocking open fails with ENXIO or succeeds.
template <class Open>
int open_through_lease(Open open) {
  int fd = open(O_NONBLOCK);
  if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fd = open(0);
  return fd;
}

// Opens `path` with `flags` (mode 0666 where it creates), non-blocking at the
// open only: a FIFO without a reader then fails with ENXIO instead of waiting
// for one forever. Gives -1 with errno set.
int open_for_writing(const std::string& path, int flags);

// Takes O_NONBLOCK off `fd`, so that a FIFO's reader is waited for.
std::expected<void, IoError> set_blocking(int fd);

// Where the link open (O_PATH) as `link`, described by `st`, leads, read
// from the link itself, when it belongs to `self` or to `folder_owner`,
// whom the folder's other writers cannot impersonate (the rule of Linux's
// protected_symlinks); none otherwise.
std::optional<std::string> trusted_link_target(int link, const struct stat& st, uid_t self,
                                               uid_t folder_owner);
// What the run writes into where a name leads: a regular file, and a device
// only through a link it may follow (as the user chose /dev/null); never a
// FIFO or a socket.
inline bool writable_kind(const struct stat& st, bool through_link) {
  return S_ISREG(st.st_mode) || (through_link && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)));
}

// Which file `st` describes: its device and inode.
inline FileId file_identity(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

// Whether two descriptions are of one file (posix/file_metadata.cpp, beside
// the rest a replacement must keep of a file: posix/file_metadata.h).
bool same_file(const struct stat& a, const struct stat& b);

}  // namespace converter::sys::posix

namespace converter::sys {

// A directory the walk holds open, listed through `stream` where it is listed.
struct OpenDir {
  int fd = -1;
  DIR* stream = nullptr;  // owns `fd` when set
  ~OpenDir() {
    if (stream) {
      ::closedir(stream);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace converter::sys
