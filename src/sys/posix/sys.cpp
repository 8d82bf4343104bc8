// The platform layer on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <new>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/listing.h"
#include "sys/page_buffer.h"
#include "sys/posix/posix.h"
#include "sys/posix/readers.h"
#include "sys/process.h"
#include "sys/readers.h"
#include "sys/testing/fault.h"
#include "sys/thread.h"
#include "sys/walk.h"
#include "util/utf8.h"

namespace converter::sys {

using namespace posix;

ErrorKind os_error_kind(int code) {
#define CONVERTER_ERROR_KIND(kind, posix, windows) \
  if (is_one_of(code, CONVERTER_ERROR_CODES posix)) return ErrorKind::kind;
  CONVERTER_ERROR_KINDS(CONVERTER_ERROR_KIND)
#undef CONVERTER_ERROR_KIND
  return ErrorKind::Uncategorized;
}

std::string os_error_message(int code) {
  // The C locale's texts, whatever the process locale is.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* text = c_locale ? strerror_l(code, c_locale) : nullptr;
  std::string message = text ? text : "Unknown error";
  while (!message.empty() && std::strchr(" \t\r\n", message.back())) message.pop_back();
  return message;
}

namespace posix {

IoError last_error() { return IoError::os(errno); }

std::expected<void, IoError> write_fd(int fd, std::string_view bytes) {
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

}  // namespace posix

namespace {

constexpr std::size_t huge_page = 2 << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

PageBuffer::PageBuffer(std::size_t capacity) {
  std::size_t page = page_size();
  std::size_t size = round_up(capacity == 0 ? 1 : capacity, page);
  // Over-allocate to place the buffer on a huge-page boundary, then give the
  // rest back.
  std::size_t span = size >= huge_page ? size + huge_page : size;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    if (auto handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  char* start = static_cast<char*>(p);
  if (span != size) {
    char* aligned = reinterpret_cast<char*>(
        round_up(reinterpret_cast<std::uintptr_t>(start), huge_page));
    if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    char* end = start + span;
    if (aligned + size != end) ::munmap(aligned + size, static_cast<std::size_t>(end - aligned - size));
    start = aligned;
    ::madvise(start, size, MADV_HUGEPAGE);
  }
  data_ = start;
  capacity_ = size;
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

void PageBuffer::shrink(std::size_t size) {
  std::size_t keep = round_up(size, page_size());
  if (keep >= capacity_) return;
  if (keep == 0) {
    *this = PageBuffer();
    return;
  }
  ::munmap(data_ + keep, capacity_ - keep);
  capacity_ = keep;
}

// Released pages stay mapped, only emptied: a hole in the mapping could be
// taken by another mapping, which the destructor's unmapping of the whole
// buffer would then tear away.
void PageBuffer::release(std::size_t offset, std::size_t size) {
  std::size_t page = page_size();
  std::size_t first = round_up(offset, page);
  std::size_t last = (offset + size) / page * page;
  if (first < last) ::madvise(data_ + first, last - first, MADV_DONTNEED);
}

void PageBuffer::release_front(std::size_t size) {
  bool huge = capacity_ >= huge_page && reinterpret_cast<std::uintptr_t>(data_) % huge_page == 0;
  std::size_t unit = huge ? huge_page : page_size();
  std::size_t upto = std::min(size, capacity_) / unit * unit;
  if (upto <= released_) return;
  ::madvise(data_ + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
}

void PageBuffer::grow(std::size_t capacity) {
  std::size_t size = round_up(capacity, page_size());
  if (size <= capacity_) return;
  void* p = ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    if (auto handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  data_ = static_cast<char*>(p);
  capacity_ = size;
}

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

std::expected<std::shared_ptr<OpenDir>, IoError> open_dir(const OpenDir* parent,
                                                          const std::string& name,
                                                          std::string_view path, bool list) {
  // The root is opened as given, links included, like the working directory.
  int fd = parent ? ::openat(parent->fd, name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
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
  struct stat st;
  if (::fstat(dir.fd, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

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

struct Thread::State {
  std::function<void()> body;
  pthread_t id;
};

namespace {

void* run_thread(void* state) noexcept {
  static_cast<Thread::State*>(state)->body();
  return nullptr;
}

}  // namespace

Thread::Thread() = default;
Thread::Thread(std::unique_ptr<State> state) : state_(std::move(state)) {}
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  join();
  state_ = std::move(other.state_);
  return *this;
}

Thread::~Thread() { join(); }

std::expected<Thread, IoError> Thread::start(std::function<void()> body) {
  auto state = std::make_unique<State>(State{std::move(body), {}});
  // pthread_create gives its error back instead of setting errno.
  if (int error = ::pthread_create(&state->id, nullptr, run_thread, state.get()); error != 0) {
    return std::unexpected(IoError::os(error));
  }
  return Thread(std::move(state));
}

void Thread::join() {
  if (!state_) return;
  ::pthread_join(state_->id, nullptr);
  state_.reset();
}

LocalTime local_time_now() {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::expected<void, IoError> init_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", O_RDWR);
      // Nothing is ever read from standard input, so a file that takes its
      // number does no harm; only the output streams need a stand-in.
      if (null_fd < 0 && fd == 0) continue;
      if (null_fd < 0) return std::unexpected(last_error());
      if (null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  // A reader that went away shows up as EPIPE on the write, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

std::expected<void, IoError> write_stream(Stream stream, std::string_view text) {
  auto written = write_fd(stream == Stream::Out ? 1 : 2, text);
  if (!written && written.error().is_os() && written.error().code() == EBADF) return {};
  return written;
}

}  // namespace converter::sys
