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
#include "sys/readers.h"
#include "sys/testing/fault.h"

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

ssize_t read_some(int fd, char* to, std::size_t wanted) {
  if (fault::short_reads) wanted = std::min(wanted, *fault::short_reads);
  return ::read(fd, to, wanted);
}

}  // namespace

std::expected<std::string_view, IoError> read_file(
    const FileRef& file, PageBuffer& buffer,
    const std::function<void(std::string_view)>& on_read, Readers* readers) {
  struct stat st;
  auto opened = open_regular(file, st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  int fd = *opened;
  if (readers) {
    auto rights = file_rights(fd, st);
    *readers = rights ? readers_of(*rights) : Readers();
  }
  std::size_t expected = 0;
  if (st.st_size > 0 && !fault::short_reads) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // The first read asks for one byte more than the length and two bytes stay
  // beyond the text, so no larger buffer is needed to find the end.
  if (buffer.capacity() < expected + 1 + read_spare) buffer = PageBuffer(expected + 1 + read_spare);
  std::size_t size = 0;
  for (;;) {
    if (size + read_spare >= buffer.capacity()) {
      // The file is longer than it was at the start: keep reading to its end.
      PageBuffer bigger(buffer.capacity() * 2);
      std::memcpy(bigger.data(), buffer.data(), size);
      buffer = std::move(bigger);
    }
    std::size_t wanted = std::min(buffer.capacity() - read_spare - size, read_piece);
    ssize_t n = read_some(fd, buffer.data() + size, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError error = last_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (on_read) on_read(std::string_view(buffer.data(), size));
    // A read that comes back short exactly at the length the system gave is
    // at the end, which saves the read that would return nothing. Short reads
    // anywhere else (procfs, network file systems) say nothing about the end.
    if (expected > 0 && size == expected && static_cast<std::size_t>(n) < wanted) break;
  }
  ::close(fd);
  return std::string_view(buffer.data(), size);
}

std::expected<std::string, IoError> read_start(const FileRef& file, std::size_t most) {
  struct stat st;
  auto opened = open_regular(file, st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  int fd = *opened;
  std::string start(most, '\0');
  std::size_t size = 0;
  while (size < most) {
    ssize_t n = read_some(fd, start.data() + size, most - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError error = last_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  start.resize(size);
  return start;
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

}  // namespace converter::sys
