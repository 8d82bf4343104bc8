// Replacing a file whole on POSIX: under the file's lock, a private temporary
// file renamed over the old one where that keeps everything writing in place
// kept, else the old file overwritten in place with its room reserved first.
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
  std::optional<FileId> id = file_identity(st);
  if (fault::file_ids) id = fault::file_ids(path);
  // An id of 0 tells nothing apart.
  if (id && id->high == 0 && id->low == 0) return std::nullopt;
  return id;
}

// Whether `path` names the file open as `fd` (not a link to it).
bool names(const std::string& path, int fd) {
  struct stat by_name, open;
  return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &open) == 0 &&
         same_file(by_name, open);
}

bool full(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

void pause_ms(int ms) {
  if (fault::pause) return fault::pause(ms);
  timespec pause{0, ms * 1'000'000L};
  ::nanosleep(&pause, nullptr);
}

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

// What took the lock of a file.
enum class Lock { Held, TimedOut, None };

enum class Made { File, Refused, Restart };

// What has the temporary name.
enum class Found { Nothing, Removed, Held, Unknown, Stays };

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
  int held = -1;        // the temporary file, locked, kept open until it is in place
  struct stat made {};  // its metadata when created
  bool replaces = false;
  bool keep_temporary = false;  // the only complete copy of the new content
  std::vector<std::string> leftovers;
  // The wait for locks, shared by everything one begin() waits for.
  const std::function<void()>* on_wait = nullptr;
  bool waited = false;
  int waited_ms = 0;

  ~Impl() {
    output.discard();
    drop_temporary();
    if (existing >= 0) ::close(existing);
  }

  void drop_temporary() {
    if (held < 0) return;
    if (!keep_temporary && names(temporary, held) && ::unlink(temporary.c_str()) != 0) {
      // Where the folder keeps what is put in it (append-only), no copy of
      // the content stays behind at least.
      (void)::ftruncate(held, 0);
    }
    ::close(held);
    held = -1;
  }

  // Opens what `path` names as open() does; false with errno when it fails.
  bool open_existing() {
    constexpr int flags = O_WRONLY | O_CLOEXEC;
    link = false;
    existed = false;
    int fd = open_for_writing(path, flags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return true;
    if (fd < 0 && errno == ELOOP) {
      // A link is written through, as it always was; what it leads to may
      // be created.
      link = true;
      existed = exists(path);
      fd = open_for_writing(path, flags | O_CREAT);
    } else {
      existed = true;
    }
    if (fd < 0) return false;
    existing = fd;
    if (::fstat(fd, &old) != 0) return false;
    current = file_id(path, old);
    return true;
  }

  // One pause of a wait for a lock; false once the wait is over.
  bool pause() {
    if (waited_ms >= temporary_wait_ms) return false;
    if (!waited && on_wait && *on_wait) (*on_wait)();
    waited = true;
    pause_ms(lock_poll_ms);
    waited_ms += lock_poll_ms;
    return true;
  }

  // Takes the lock of the file open as `fd`, waiting while another run
  // holds it.
  Lock take_lock(int fd) {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Held;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return Lock::None;
      if (!pause()) return Lock::TimedOut;
    }
  }

  // Whether `path` still names the file open as `existing`: another run
  // may have put its file in place while this one waited.
  bool still_named() const {
    struct stat now;
    int got = link ? ::stat(path.c_str(), &now) : ::lstat(path.c_str(), &now);
    return got == 0 && same_file(now, old);
  }

  // Looks at what has the temporary name: nothing; a killed run's file,
  // which nobody holds, removed (a link removed, never followed), or cut to
  // nothing where the folder keeps it (Stays); a live run's (Held); another
  // user's, whose lock the run cannot test (Unknown); or something else
  // that stays, such as a directory.
  Found look_at_temporary() {
    int fd = ::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Found::Nothing;
      if (errno == ELOOP && ::unlink(temporary.c_str()) == 0) return Found::Removed;
      return errno == EACCES || errno == EPERM ? Found::Unknown : Found::Stays;
    }
    struct stat st;
    Found found = Found::Stays;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) found = Found::Held;
      } else if (!names(temporary, fd) || ::unlink(temporary.c_str()) == 0) {
        found = Found::Removed;
      } else {
        (void)::ftruncate(fd, 0);
      }
    }
    ::close(fd);
    return found;
  }

  // A temporary file found under the lock of the old file can only be a
  // killed run's; it goes where it may. False where the name cannot serve;
  // one left that may be a leftover is listed.
  bool clear_leftover() {
    Found found = look_at_temporary();
    if (found == Found::Unknown || found == Found::Stays) leftovers.push_back(temporary);
    return found == Found::Nothing || found == Found::Removed;
  }

  // Creates the temporary file with `mode` and locks it. Where no old file
  // exists, another run's temporary file is waited for, one that nobody
  // holds removed, and a file that appears at `path` meanwhile means
  // Restart. Refused where it cannot serve; an error where nothing can be
  // written.
  std::expected<Made, IoError> make_temporary(mode_t mode) {
    constexpr int create = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (;;) {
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
        if (::fstat(fd, &made) != 0 || made.st_nlink == 0) {
          ::close(fd);
          continue;
        }
        held = fd;
        if (existing < 0 && exists(path)) {
          drop_temporary();
          return Made::Restart;
        }
        return Made::File;
      }
      if (full(errno)) return std::unexpected(last_error());
      if (errno != EEXIST) return Made::Refused;
      if (existing >= 0) {
        // Under the old file's lock only a killed run's file can be there.
        if (!clear_leftover()) return Made::Refused;
        continue;
      }
      // No old file: another run's temporary file holds the name's lock.
      Found found = look_at_temporary();
      if (found == Found::Nothing || found == Found::Removed) continue;
      if (found == Found::Stays) {
        leftovers.push_back(temporary);
        return Made::Refused;
      }
      // A live run's, or another user's: put in place soon, or left by a
      // killed run.
      if (exists(path)) return Made::Restart;
      if (pause()) continue;
      if (found == Found::Unknown) leftovers.push_back(temporary);
      return Made::Refused;
    }
  }

  // Puts on the temporary file the owner, group, attributes and, last, the
  // bits of the old file, before any content; false where one of them
  // cannot be set or the old file's flags would be lost.
  bool take_over_metadata() {
    uid_t user = ::geteuid();
    // A mount point, or a name that leads to another file system.
    if (made.st_dev != old.st_dev) return false;
    if (!same_flags(existing, held)) return false;
    if (old.st_uid != made.st_uid || old.st_gid != made.st_gid) {
      uid_t owner = old.st_uid == made.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
      if (owner != static_cast<uid_t>(-1) && user != 0) return false;
      if (::fchown(held, owner, old.st_gid) != 0) return false;
    }
    if (!copy_attributes(existing, held)) return false;
    // After the owner: changing it clears the set-id bits.
    return ::fchmod(held, old.st_mode & 07777) == 0;
  }

  // Whether a rename over the old file may keep what writing in place keeps.
  bool may_rename() const {
    if (link || append_only_folder(path)) return false;
    if (existing < 0) return true;
    return S_ISREG(old.st_mode) && old.st_nlink == 1 &&
           (old.st_uid == ::geteuid() || ::geteuid() == 0);
  }

  std::expected<void, IoError> begin(std::uint64_t size, const std::function<void()>& wait) {
    on_wait = &wait;
    for (;;) {
      Lock lock = Lock::None;
      if (existing >= 0) {
        lock = take_lock(existing);
        if (lock == Lock::Held && !still_named()) {
          // Another run put its file in place meanwhile: that one is locked.
          ::close(std::exchange(existing, -1));
          if (!open_existing()) return std::unexpected(last_error());
          continue;
        }
      }
      if ((lock == Lock::Held || existing < 0) && may_rename()) {
        // Private until the old file's metadata is on it; a new file as a
        // plain create would make it, having no readers to keep out.
        mode_t mode = existing < 0 ? 0666 : 0600;
        auto temporary_file = make_temporary(mode);
        if (!temporary_file) return std::unexpected(temporary_file.error());
        if (*temporary_file == Made::Restart) {
          if (!open_existing()) return std::unexpected(last_error());
          continue;
        }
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
      } else if (lock == Lock::Held) {
        // Writing in place, but a killed run's copy still goes.
        clear_leftover();
      }
      return begin_in_place(size);
    }
  }

  // Opens `path` for writing in place where it is not open yet, locked.
  std::expected<void, IoError> open_in_place() {
    if (existing >= 0) return {};
    existing = open_for_writing(path, O_WRONLY | O_CREAT | O_CLOEXEC);
    if (existing < 0) return std::unexpected(last_error());
    (void)take_lock(existing);
    return {};
  }

  std::expected<void, IoError> begin_in_place(std::uint64_t size) {
    if (auto opened = open_in_place(); !opened) return opened;
    struct stat st;
    if (::fstat(existing, &st) != 0) return std::unexpected(last_error());
    if (S_ISREG(st.st_mode)) {
      // Before the first byte changes: a full disk keeps the old content.
      if (auto room = reserve(existing, size); !room) return room;
    }
    // A FIFO's reader is waited for, not answered with EAGAIN.
    if (auto blocking = set_blocking(existing); !blocking) return blocking;
    // `existing` keeps the lock until the file is cut to its length.
    int out = ::fcntl(existing, F_DUPFD_CLOEXEC, 0);
    if (out < 0) return std::unexpected(last_error());
    output = OutputFile(out);
    current = file_id(path, st);
    return {};
  }

  // Cuts the file written in place after what was written (a longer old
  // content, a link to a longer file) and releases its lock.
  std::expected<void, IoError> end_in_place() {
    struct stat st;
    if (::fstat(existing, &st) != 0) return std::unexpected(last_error());
    if (S_ISREG(st.st_mode)) {
      off_t end = ::lseek(existing, 0, SEEK_CUR);
      if (end < 0 || ::ftruncate(existing, end) != 0) return std::unexpected(last_error());
    }
    if (auto closed = output.close(); !closed) return closed;
    ::close(std::exchange(existing, -1));
    return {};
  }

  std::expected<std::optional<FileId>, IoError> commit() {
    if (!replaces) {
      if (auto ended = end_in_place(); !ended) return std::unexpected(ended.error());
      return current;
    }
    if (auto closed = output.close(); !closed) return std::unexpected(closed.error());
    if (fault::before_rename) fault::before_rename();
    std::optional<IoError> refused = fault::take(fault::failing_rename);
    if (!refused && ::rename(temporary.c_str(), path.c_str()) != 0) refused = last_error();
    if (!refused) {
      ::close(std::exchange(held, -1));
      if (existing >= 0) ::close(std::exchange(existing, -1));
      return file_id(path, made);
    }
    return copy_in_place();
  }

  // The rename was refused (a mount point, a sticky folder, ...): the
  // temporary file's content is written in place, as writing in place
  // would have done.
  std::expected<std::optional<FileId>, IoError> copy_in_place() {
    struct stat st;
    if (::fstat(held, &st) != 0) return std::unexpected(last_error());
    if (auto in_place = begin_in_place(static_cast<std::uint64_t>(st.st_size)); !in_place) {
      return std::unexpected(in_place.error());
    }
    auto copied = copy_content(held, static_cast<int>(output.handle_));
    if (copied) copied = end_in_place();
    if (!copied) {
      // The old content is partly overwritten: the temporary file is now
      // the only whole copy of the new one, and stays.
      keep_temporary = true;
      const IoError& error = copied.error();
      return std::unexpected(IoError::custom(
          error.kind(), error.display() + "; the whole new content is in " + temporary));
    }
    drop_temporary();
    return current;
  }
};

struct Replacements::Impl {
  std::string folder;
  int waited_ms = 0;
};

Replacements::Replacements(std::string folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
}
Replacements::Replacements(Replacements&&) noexcept = default;
Replacements::~Replacements() = default;
const std::string& Replacements::folder() const { return impl_->folder; }
int Replacements::wait_left_ms() const { return temporary_wait_ms - impl_->waited_ms; }
std::vector<std::string> Replacements::leftovers() { return {}; }

ReplacedFile::ReplacedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplacedFile::ReplacedFile(ReplacedFile&&) noexcept = default;
ReplacedFile::~ReplacedFile() = default;

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path,
                                                        Replacements&) {
  return open(path);
}

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->temporary = temporary_name(path);
  if (!impl->open_existing()) return std::unexpected(last_error());
  return ReplacedFile(std::move(impl));
}

const std::optional<FileId>& ReplacedFile::current() const { return impl_->current; }
bool ReplacedFile::existed() const { return impl_->existed; }
bool ReplacedFile::replaces() const { return impl_->replaces; }
bool ReplacedFile::in_place_instead() const { return false; }
ReplacedFile::Rights ReplacedFile::rights() const {
  return impl_->existed ? Rights::Kept : Rights::New;
}
OutputFile& ReplacedFile::output() { return impl_->output; }
std::expected<ReplacedFile::Rights, IoError> ReplacedFile::begin(
    std::uint64_t size, std::span<const Readers>, const std::function<void(Holder)>& on_wait) {
  std::function<void()> wait = [&] {
    if (on_wait) on_wait(Holder::Run);
  };
  bool existed = impl_->existing >= 0;
  if (auto begun = impl_->begin(size, wait); !begun) return std::unexpected(begun.error());
  return existed ? Rights::Kept : Rights::New;
}
const std::vector<std::string>& ReplacedFile::leftovers() const { return impl_->leftovers; }
std::expected<std::optional<FileId>, IoError> ReplacedFile::commit() { return impl_->commit(); }

std::string name_key(std::string_view name) { return std::string(name); }

}  // namespace converter::sys
