// Files on POSIX: reading a walked file whole, writing all of a piece to a
// descriptor, what a name names, and making folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "sys/posix/posix.h"
#include "sys/posix/readers.h"
#include "sys/read_loop.h"
#include "sys/readers.h"

namespace converter::sys {

using namespace posix;

std::expected<void, IoError> posix::write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) {
      return std::unexpected(IoError::write_zero());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Opens what the walk listed as a regular file, if it still is one: never
// through a link, and without blocking on a FIFO that was put in its place.
std::expected<int, IoError> open_regular(const FileRef& file, struct stat& st) {
  auto open_with = [&](int flags) {
    flags |= O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    return file.dir ? ::openat(file.dir->fd, file.name.c_str(), flags)
                    : ::open(file.path.c_str(), flags);
  };
  int fd = open_through_lease(open_with);
  if (fd < 0) return std::unexpected(last_error());
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  }
  // O_NONBLOCK stays: it has no effect on a regular file (open(2)), and a
  // system call per file spared is worth it across thousands of files.
  if (error != 0) {
    ::close(fd);
    return std::unexpected(IoError::os(error));
  }
  return fd;
}

// The read of the loops in read_loop.h: up to `wanted` bytes, an
// interrupted read retried.
std::expected<std::size_t, IoError> read_some(int fd, char* to, std::size_t wanted) {
  for (;;) {
    ssize_t n = ::read(fd, to, wanted);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

std::expected<std::string_view, IoError> read_file(
    const FileRef& file, PageBuffer& buffer,
    const std::function<void(std::string_view)>& on_read, Readers* readers) {
  struct stat st;
  auto opened = open_regular(file, st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(*opened);
  if (readers) {
    auto rights = file_rights(fd.get(), st);
    *readers = rights ? readers_of(*rights) : Readers();
  }
  std::uint64_t reported = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return read_whole(reported, buffer, on_read,
                    [&](char* to, std::size_t wanted) { return read_some(fd.get(), to, wanted); });
}

std::expected<std::string, IoError> read_start(const FileRef& file, std::size_t most) {
  struct stat st;
  auto opened = open_regular(file, st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(*opened);
  return read_most(most,
                   [&](char* to, std::size_t wanted) { return read_some(fd.get(), to, wanted); });
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, IoError> create_dir_all(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::os(ENOTDIR));
  }
  for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    if (slash == std::string::npos) break;
  }
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(ENOTDIR));
  return {};
}

std::string name_key(std::string_view name) { return std::string(name); }

}  // namespace converter::sys
