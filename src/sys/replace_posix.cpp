// Replacing a file whole on POSIX: a locked temporary file renamed over the
// old one where that keeps everything writing in place kept, else in place.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "sys/sys.h"
#include "sys/sys_posix.h"

namespace converter::sys {

using namespace posix;

namespace {

std::optional<FileId> file_id(const std::string& path, const struct stat& st) {
  std::optional<FileId> id =
      FileId{static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
  if (fault::file_ids) id = fault::file_ids(path);
  // An id of 0 tells nothing apart.
  if (id && id->high == 0 && id->low == 0) return std::nullopt;
  return id;
}

// Whether `path` names the file open as `fd` (not a link to it).
bool names(const std::string& path, int fd) {
  struct stat by_name, open;
  return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &open) == 0 &&
         by_name.st_dev == open.st_dev && by_name.st_ino == open.st_ino;
}

bool full(int error) { return error == ENOSPC || error == EDQUOT; }

void sleep_ms(long ms) {
  timespec pause{0, ms * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// The names of the extended attributes of `fd`, or none where the file
// system has none.
std::expected<std::vector<std::string>, int> attribute_names(int fd) {
  std::vector<char> list;
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::unexpected(errno);
    }
    list.resize(static_cast<std::size_t>(size));
    if (size == 0) return std::vector<std::string>{};
    size = ::flistxattr(fd, list.data(), list.size());
    if (size >= 0) {
      list.resize(static_cast<std::size_t>(size));
      break;
    }
    if (errno != ERANGE) return std::unexpected(errno);  // ERANGE: it grew meanwhile
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size();) {
    std::string name(list.data() + at);
    at += name.size() + 1;
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> attribute(int fd, const std::string& name) {
  std::string value;
  for (;;) {
    ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
}

// The user's attributes and the access ACL are copied; any other attribute
// (a security label, say) must already be the same on the new file, as the
// system gives it. The new file loses what the old one lacks, such as an
// ACL inherited from the folder's default ACL.
bool copy_attributes(int from, int to) {
  auto old_names = attribute_names(from);
  auto new_names = attribute_names(to);
  if (!old_names || !new_names) return false;
  for (const std::string& name : *new_names) {
    bool kept = false;
    for (const std::string& old : *old_names) kept = kept || old == name;
    if (!kept && ::fremovexattr(to, name.c_str()) != 0) return false;
  }
  for (const std::string& name : *old_names) {
    auto value = attribute(from, name);
    if (!value) return false;
    bool copied = name.starts_with("user.") || name == "system.posix_acl_access";
    if (copied) {
      if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) return false;
    } else if (attribute(to, name) != value) {
      return false;
    }
  }
  return true;
}

// Copies the whole content of `from` (from its start) to `to`.
std::expected<void, IoError> copy_content(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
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

enum class Made { File, Refused };

}  // namespace

struct ReplacedFile::Impl {
  std::string path;
  std::string temporary;
  int existing = -1;  // what `path` names, opened for writing; -1 when absent
  struct stat old {};
  bool link = false;  // `path` is a symbolic link, written through in place
  bool existed = false;
  std::optional<FileId> current;
  OutputFile output;
  int held = -1;  // the temporary file, locked, kept open until it is in place
  struct stat made {};  // its metadata when created
  bool replaces = false;
  std::vector<std::string> leftovers;

  ~Impl() {
    output.discard();
    drop_temporary();
    if (existing >= 0) ::close(existing);
  }

  void drop_temporary() {
    if (held < 0) return;
    if (names(temporary, held)) ::unlink(temporary.c_str());
    ::close(held);
    held = -1;
  }

  // Creates the temporary file with `mode` and locks it, or says why it
  // cannot serve (Refused) or why nothing can be written (an error).
  std::expected<Made, IoError> make_temporary(mode_t mode) {
    constexpr int create = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    constexpr int existing_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000 > temporary_wait_ms) return Made::Refused;
      int fd = ::open(temporary.c_str(), create, mode);
      if (fd >= 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          int error = errno;
          // No locks on this file system: another run could take the file.
          if (error != EWOULDBLOCK && names(temporary, fd)) ::unlink(temporary.c_str());
          ::close(fd);
          if (error != EWOULDBLOCK) return Made::Refused;
          // Taken for a leftover by a run that looked in between: start over.
          continue;
        }
        // Removed by a run that took it for a leftover before the lock.
        if (::fstat(fd, &made) == 0 && made.st_nlink > 0) {
          held = fd;
          return Made::File;
        }
        ::close(fd);
        continue;
      }
      if (full(errno)) return std::unexpected(last_error());
      if (errno != EEXIST) return Made::Refused;
      // Something has the name: another run's file, a killed run's, or other.
      fd = ::open(temporary.c_str(), existing_flags);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        // A link is removed, never followed.
        if (errno == ELOOP && ::unlink(temporary.c_str()) == 0) continue;
        return Made::Refused;
      }
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Made::Refused;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) return Made::Refused;
        // A live run writes it; it is renamed or removed soon.
        sleep_ms(10);
        continue;
      }
      // Nobody holds it: left by a run that was killed.
      bool removed = !names(temporary, fd) || ::unlink(temporary.c_str()) == 0;
      ::close(fd);
      if (!removed) return Made::Refused;
    }
  }

  // Puts on the temporary file the owner, group, bits and attributes of the
  // old file; false where one of them cannot be set.
  bool take_over_metadata() {
    uid_t user = ::geteuid();
    // A mount point, or a name that leads to another file system.
    if (made.st_dev != old.st_dev) return false;
    if (old.st_uid != made.st_uid || old.st_gid != made.st_gid) {
      uid_t owner = old.st_uid == made.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
      if (owner != static_cast<uid_t>(-1) && user != 0) return false;
      if (::fchown(held, owner, old.st_gid) != 0) return false;
    }
    if (!copy_attributes(existing, held)) return false;
    // After the owner: changing it clears the set-id bits.
    return ::fchmod(held, old.st_mode & 07777) == 0;
  }

  // Whether a rename over the old file keeps what writing in place keeps.
  bool may_rename() const {
    if (link) return false;
    if (existing < 0) return true;
    return S_ISREG(old.st_mode) && old.st_nlink == 1 &&
           (old.st_uid == ::geteuid() || ::geteuid() == 0);
  }

  std::expected<void, IoError> begin(std::uint64_t size, const std::function<void()>& on_wait) {
    (void)size;
    (void)on_wait;
    if (may_rename()) {
      mode_t mode = existing < 0 ? 0666 : old.st_mode & 0777;
      auto temporary_file = make_temporary(mode);
      if (!temporary_file) return std::unexpected(temporary_file.error());
      if (*temporary_file == Made::File && (existing < 0 || take_over_metadata())) {
        // The content goes through a second descriptor; `held` keeps the
        // lock through the checked close and the rename, and the content
        // readable for a copy in place.
        int out = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (out < 0) return std::unexpected(last_error());
        output = OutputFile(out);
        replaces = true;
        return {};
      }
      drop_temporary();
    }
    return begin_in_place();
  }

  std::expected<void, IoError> begin_in_place() {
    if (existing < 0) {
      existing = open_for_writing(path, O_WRONLY | O_CREAT | O_CLOEXEC);
      if (existing < 0) return std::unexpected(last_error());
    }
    struct stat st;
    if (::fstat(existing, &st) != 0) return std::unexpected(last_error());
    // A link to a longer file leaves no old tail behind the new content.
    if (S_ISREG(st.st_mode) && ::ftruncate(existing, 0) != 0) return std::unexpected(last_error());
    // A FIFO's reader is waited for, not answered with EAGAIN.
    if (auto blocking = set_blocking(existing); !blocking) return blocking;
    output = OutputFile(std::exchange(existing, -1));
    current = file_id(path, st);
    return {};
  }

  std::expected<std::optional<FileId>, IoError> commit() {
    if (auto closed = output.close(); !closed) return std::unexpected(closed.error());
    if (!replaces) return current;
    std::optional<IoError> refused = fault::take(fault::failing_rename);
    if (!refused && ::rename(temporary.c_str(), path.c_str()) != 0) refused = last_error();
    if (!refused) {
      ::close(std::exchange(held, -1));
      return file_id(path, made);
    }
    // The rename was refused (a mount point, a sticky folder, ...): what
    // writing in place would have done, from the temporary file's content.
    auto in_place = begin_in_place();
    if (!in_place) return std::unexpected(in_place.error());
    auto copied = copy_content(held, static_cast<int>(output.handle_));
    if (!copied) return std::unexpected(copied.error());
    if (auto closed = output.close(); !closed) return std::unexpected(closed.error());
    drop_temporary();
    return current;
  }
};

ReplacedFile::ReplacedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplacedFile::ReplacedFile(ReplacedFile&&) noexcept = default;
ReplacedFile::~ReplacedFile() = default;

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->temporary = temporary_name(path);
  constexpr int flags = O_WRONLY | O_CLOEXEC;
  int fd = open_for_writing(path, flags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return ReplacedFile(std::move(impl));
  if (fd < 0 && errno == ELOOP) {
    // A link is written through, as it always was; what it leads to may be
    // created.
    impl->link = true;
    impl->existed = exists(path);
    fd = open_for_writing(path, flags | O_CREAT);
  } else {
    impl->existed = true;
  }
  if (fd < 0) return std::unexpected(last_error());
  impl->existing = fd;
  if (::fstat(fd, &impl->old) != 0) return std::unexpected(last_error());
  impl->current = file_id(path, impl->old);
  return ReplacedFile(std::move(impl));
}

const std::optional<FileId>& ReplacedFile::current() const { return impl_->current; }
bool ReplacedFile::existed() const { return impl_->existed; }
bool ReplacedFile::replaces() const { return impl_->replaces; }
OutputFile& ReplacedFile::output() { return impl_->output; }
std::expected<void, IoError> ReplacedFile::begin(std::uint64_t size,
                                                const std::function<void()>& on_wait) {
  return impl_->begin(size, on_wait);
}
const std::vector<std::string>& ReplacedFile::leftovers() const { return impl_->leftovers; }
std::expected<std::optional<FileId>, IoError> ReplacedFile::commit() { return impl_->commit(); }

std::string name_key(std::string_view name) { return std::string(name); }

}  // namespace converter::sys
