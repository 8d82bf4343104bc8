// Replacing a file whole on POSIX: a temporary file in the run's private
// folder, renamed by descriptor over the old file where that keeps what
// writing in place kept, else the old file overwritten in place under its
// lock; a file beyond the exports' readers is replaced by a new one.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/lock_wait.h"
#include "sys/output_file.h"
#include "sys/posix/posix.h"
#include "sys/posix/readers.h"
#include "sys/posix/replacements.h"
#include "sys/readers.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"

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

// What is at the name.
enum class At {
  Nothing,
  File,     // a regular file
  Link,     // a link the run may follow, to a regular file or a device
  Foreign,  // a link it may not follow, a FIFO, device or socket
};

// Where the new content goes.
enum class Mode {
  Opened,    // nothing begun yet
  Fresh,     // the temporary file, for a name that had nothing
  Over,      // the temporary file, renamed over what the name has
  InPlace,   // the file itself, cut to length at the end
  Refused,   // nothing begun: the name is not the run's to replace
  Done,
};

enum class Lock { Held, TimedOut, None };

}  // namespace

struct ReplacedFile::Impl {
  std::unique_ptr<Replacements> own_run;  // where open() was given none
  Replacements::Impl* run = nullptr;
  std::string path, name;
  At at = At::Nothing;
  Fd existing;  // what the name names, for writing; holds its lock
  struct stat old {};  // the file at the name (a followed link's: what it leads to)
  std::optional<int> unwritable;  // why a regular file at the name cannot be written
  std::optional<FileRights> old_rights;
  std::optional<FileId> current;
  std::vector<Readers> exports;
  std::function<void(Holder)> on_wait;
  bool waited = false;

  Mode mode = Mode::Opened;
  Rights rights = Rights::New;
  bool instead = false;  // in place where a rename was possible
  Fd temporary;          // in the private folder, locked
  std::string temporary_name;
  struct stat made {};
  bool keep_temporary = false;  // the only complete copy of the new content
  OutputFile output;
  std::vector<std::string> leftovers;

  ~Impl() {
    output.discard();
    drop_temporary();
  }

  int dir() const { return run->dir.get(); }

  void drop_temporary() {
    if (!temporary) return;
    if (keep_temporary) {
      run->keep = true;
    } else if (::unlinkat(run->own.get(), temporary_name.c_str(), 0) != 0) {
      (void)::ftruncate(temporary.get(), 0);
    }
    temporary = Fd();
  }

  // Looks at what the name has, on a descriptor that opens nothing, and
  // opens for writing only a regular file (or a followed link's one).
  std::expected<void, IoError> look() {
    at = At::Nothing;
    existing = Fd();
    unwritable.reset();
    old_rights.reset();
    current.reset();
    if (run->folder_fd() < 0) return std::unexpected(last_error());
    // A regular file, the common case, is opened for writing once seen to
    // be one (and checked to be the same file); anything else is looked at
    // on a descriptor that opens nothing.
    struct stat st;
    if (::fstatat(dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(last_error());
    }
    old = st;
    current = file_id(path, st);
    if (S_ISREG(st.st_mode)) {
      at = At::File;
      if (auto opened = open_regular(dir(), name, O_NOFOLLOW); !opened || at != At::File) {
        return opened;
      }
      if (existing) {
        old_rights = file_rights(existing.get(), old);
        return {};
      }
    }
    Fd named(::openat(dir(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!named) {
      if (errno == ENOENT) return look();
      return std::unexpected(last_error());
    }
    if (::fstat(named.get(), &st) != 0) return std::unexpected(last_error());
    if (!same_file(st, old)) return look();
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(EISDIR));
    if (S_ISLNK(st.st_mode)) return follow(named, st);
    if (!S_ISREG(st.st_mode)) {
      at = At::Foreign;
      return {};
    }
    // A regular file the run may not write: its rights decide.
    old_rights = file_rights(named.get(), old);
    return {};
  }

  // A link is followed where it is the user's or the folder owner's, to
  // where it said when it was looked at; what it leads to must be a
  // regular file or, as the user chose it, a device (/dev/null), never a
  // FIFO or a socket.
  std::expected<void, IoError> follow(const Fd& link, const struct stat& st) {
    at = At::Foreign;
    auto target = trusted_link_target(link.get(), st, run->self, run->dir_st.st_uid);
    if (!target) return {};
    Fd led(::openat(dir(), target->c_str(), O_PATH | O_CLOEXEC));
    struct stat to;
    if (!led || ::fstat(led.get(), &to) != 0 || !writable_kind(to, true)) return {};
    at = At::Link;
    old = to;
    current = file_id(path, to);
    if (auto opened = open_regular(dir(), *target, 0); !opened || at != At::Link) return opened;
    old_rights = file_rights(existing ? existing.get() : led.get(), to);
    return {};
  }

  // Opens `file` in `folder` for writing where it is still the file looked
  // at; one the run may not write is noted, to be decided on with the bound.
  std::expected<void, IoError> open_regular(int folder, const std::string& file, int flags) {
    Fd fd(open_through_lease([&](int nonblock) {
      return ::openat(folder, file.c_str(), O_WRONLY | O_CLOEXEC | flags | nonblock);
    }));
    struct stat st;
    if (!fd) {
      unwritable = errno;
      return {};
    }
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    // Swapped since the look: looked at again.
    if (!same_file(st, old) || !writable_kind(st, at == At::Link)) return look();
    existing = std::move(fd);
    return {};
  }

  // One pause of a wait for a lock, within what is left of the run's budget.
  bool pause() {
    return pause_for_lock(run->waited_ms, waited, [this] {
      if (on_wait) on_wait(lock_holder(old));
    });
  }

  Lock take_lock(int fd) {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Held;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return Lock::None;
      if (!pause()) return Lock::TimedOut;
    }
  }

  // Whether the name still leads to the file open as `existing`: another
  // run may have put its file in place while this one waited.
  bool still_named() const {
    struct stat now;
    int got = at == At::Link ? ::fstatat(dir(), name.c_str(), &now, 0)
                             : ::fstatat(dir(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW);
    return got == 0 && same_file(now, old);
  }

  // Whether the folder lets the run put another file at the name.
  bool replaceable() const {
    if (run->append_only) return false;
    uid_t self = run->self;
    bool sticky = (run->dir_st.st_mode & S_ISVTX) != 0;
    return !sticky || self == 0 || old.st_uid == self || run->dir_st.st_uid == self;
  }

  // What the rights at the name decide, the file there looked at.
  Rights decided() const {
    std::optional<FileRights> kept;
    if (at == At::File || at == At::Link) kept = old_rights;
    return decide_rights(at != At::Nothing, kept, at == At::Nothing || replaceable(), exports,
                         run->self, run->groups);
  }

  // Creates the file at the name as `existing`, owner only, never over
  // something that is there; false with errno set where it cannot.
  bool create_at_name() {
    existing = Fd(::openat(dir(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return static_cast<bool>(existing);
  }

  // Whether a rename over the file may keep what writing in place keeps.
  bool may_rename() const {
    if (at != At::File || run->append_only) return false;
    return old.st_nlink == 1 && (old.st_uid == run->self || run->self == 0);
  }

  // Creates the temporary file in the private folder, locked: owner only
  // (`fresh` false), or with the rights a new file of the folder gets,
  // narrowed to the bound. False where the folder refuses it.
  std::expected<bool, IoError> make_temporary(bool fresh) {
    int own = run->private_fd();
    if (own < 0) return false;
    temporary_name = "t" + std::to_string(++run->made);
    Fd fd(::openat(own, temporary_name.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fresh ? 0666 : 0600));
    if (!fd) {
      if (full(errno)) return std::unexpected(last_error());
      return false;
    }
    temporary = std::move(fd);
    if (::flock(temporary.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(temporary.get(), &made) != 0) {
      drop_temporary();
      return false;
    }
    if (fresh && !exports.empty()) {
      // Without a default ACL on the folder a new file has none either.
      auto rights_now = run->inherits_acl ? file_rights(temporary.get(), made)
                                          : FileRights{made.st_uid, made.st_gid,
                                                       made.st_mode & 07777, {}};
      FileRights narrow = rights_now ? narrowed(*rights_now, exports, run->self, run->groups)
                                     : FileRights{made.st_uid, made.st_gid, 0600, {}};
      if (!rights_now || narrow != *rights_now) {
        if (!set_rights(temporary.get(), narrow)) {
          drop_temporary();
          return false;
        }
      }
    }
    return true;
  }

  // Puts on the temporary file the owner, group, attributes and, last, the
  // bits of the old file, before any content; false where one of them
  // cannot be set or the old file's flags would be lost.
  bool take_over_metadata() {
    if (made.st_dev != old.st_dev) return false;
    if (!same_flags(existing.get(), temporary.get())) return false;
    if (old.st_uid != made.st_uid || old.st_gid != made.st_gid) {
      uid_t owner = old.st_uid == made.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
      if (owner != static_cast<uid_t>(-1) && run->self != 0) return false;
      if (::fchown(temporary.get(), owner, old.st_gid) != 0) return false;
    }
    if (!copy_attributes(existing.get(), temporary.get())) return false;
    return ::fchmod(temporary.get(), old.st_mode & 07777) == 0;
  }

  // The content goes through a second descriptor of `fd`, which keeps the
  // lock through the checked close and the rename or the cut.
  std::expected<void, IoError> start_output(int fd) {
    int out = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (out < 0) return std::unexpected(last_error());
    output = OutputFile(out);
    return {};
  }

  std::expected<Rights, IoError> begin(std::uint64_t size) {
    for (;;) {
      if (at == At::Nothing) {
        auto temp = make_temporary(true);
        if (!temp) return std::unexpected(temp.error());
        if (*temp) {
          mode = Mode::Fresh;
          return start(rights = Rights::New);
        }
        // No private folder: created at the name, owner only.
        if (!create_at_name()) {
          if (errno != EEXIST) return std::unexpected(last_error());
          if (auto looked = look(); !looked) return std::unexpected(looked.error());
          continue;
        }
        ::fstat(existing.get(), &old);
        (void)take_lock(existing.get());
        rights = Rights::New;
        if (auto in_place = begin_in_place(size); !in_place) return std::unexpected(in_place.error());
        return rights;
      }
      if (decided() != Rights::Kept) return begin_over();
      if (unwritable) return std::unexpected(IoError::os(*unwritable));
      rights = Rights::Kept;
      Lock lock = take_lock(existing.get());
      if (lock == Lock::Held && !still_named()) {
        if (auto looked = look(); !looked) return std::unexpected(looked.error());
        continue;
      }
      if (lock != Lock::TimedOut && may_rename()) {
        auto temp = make_temporary(false);
        if (!temp) return std::unexpected(temp.error());
        if (*temp && take_over_metadata()) {
          mode = Mode::Over;
          return start(rights);
        }
        instead = !*temp;
        drop_temporary();
      } else {
        instead = lock == Lock::TimedOut && may_rename();
      }
      if (auto in_place = begin_in_place(size); !in_place) return std::unexpected(in_place.error());
      return rights;
    }
  }

  std::expected<Rights, IoError> start(Rights given) {
    if (auto out = start_output(temporary.get()); !out) return std::unexpected(out.error());
    return given;
  }

  // A file beyond the bound, or no regular file: a new one renamed over it.
  std::expected<Rights, IoError> begin_over() {
    if (decided() == Rights::Refused) {
      mode = Mode::Refused;
      return rights = Rights::Refused;
    }
    auto temp = make_temporary(true);
    if (!temp) return std::unexpected(temp.error());
    if (!*temp) {
      mode = Mode::Refused;
      return rights = Rights::Refused;
    }
    mode = Mode::Over;
    return start(rights = Rights::Replaced);
  }

  std::expected<void, IoError> begin_in_place(std::uint64_t size) {
    mode = Mode::InPlace;
    if (S_ISREG(old.st_mode)) {
      // Before the first byte changes: a full disk keeps the old content.
      if (auto room = reserve(existing.get(), size); !room) return room;
    } else if (auto blocking = set_blocking(existing.get()); !blocking) {
      return blocking;
    }
    return start_output(existing.get());
  }

  // Cuts the file written in place after what was written and releases
  // its lock.
  std::expected<void, IoError> end_in_place() {
    if (S_ISREG(old.st_mode)) {
      off_t end = ::lseek(existing.get(), 0, SEEK_CUR);
      if (end < 0 || ::ftruncate(existing.get(), end) != 0) return std::unexpected(last_error());
    }
    if (auto closed = output.close(); !closed) return closed;
    existing = Fd();
    mode = Mode::Done;
    return {};
  }

  std::expected<std::optional<FileId>, IoError> commit() {
    if (mode == Mode::InPlace) {
      if (auto ended = end_in_place(); !ended) return std::unexpected(ended.error());
      return current;
    }
    if (auto closed = output.close(); !closed) return std::unexpected(closed.error());
    if (fault::before_rename) fault::before_rename();
    for (;;) {
      std::optional<IoError> refused = fault::take(fault::failing_rename);
      if (!refused) {
        int own = run->own.get();
        int renamed = mode == Mode::Fresh
                          ? rename_new(own, temporary_name.c_str(), dir(), name.c_str())
                          : ::renameat(own, temporary_name.c_str(), dir(), name.c_str());
        if (renamed != 0) refused = last_error();
      }
      if (!refused) {
        temporary = Fd();
        existing = Fd();
        mode = Mode::Done;
        return current = file_id(path, made);
      }
      if (mode == Mode::Fresh && refused->is_os() && refused->code() == EEXIST) {
        // Something appeared at the name: decided on as an existing file.
        if (auto looked = look(); !looked) return std::unexpected(looked.error());
        if (auto decided = decide_appeared(); !decided) return std::unexpected(decided.error());
        if (mode == Mode::Over) continue;
        return copy_in_place();
      }
      // Never in place into a file beyond the bound.
      if (rights == Rights::Replaced) return std::unexpected(*refused);
      instead = true;
      return copy_in_place();
    }
  }

  // The file that appeared at a new file's name: replaced where it is
  // beyond the bound, else taken as an existing file, under its lock.
  std::expected<void, IoError> decide_appeared() {
    for (;;) {
      if (at == At::Nothing) {
        mode = Mode::Fresh;
        return {};
      }
      Rights now = decided();
      if (now != Rights::Kept) {
        if (now == Rights::Refused) return std::unexpected(IoError::os(EPERM));
        rights = Rights::Replaced;
        mode = Mode::Over;
        return {};
      }
      if (unwritable) return std::unexpected(IoError::os(*unwritable));
      rights = Rights::Kept;
      Lock lock = take_lock(existing.get());
      if (lock == Lock::Held && !still_named()) {
        if (auto looked = look(); !looked) return looked;
        continue;
      }
      if (lock != Lock::TimedOut && may_rename() && take_over_metadata()) {
        mode = Mode::Over;
        return {};
      }
      instead = lock == Lock::TimedOut && may_rename();
      mode = Mode::InPlace;
      return {};
    }
  }

  // The temporary file's content written in place, as writing in place
  // would have done.
  std::expected<std::optional<FileId>, IoError> copy_in_place() {
    struct stat st;
    if (::fstat(temporary.get(), &st) != 0) return std::unexpected(last_error());
    if (!existing) {
      // A new file's refused rename: created at the name, owner only until
      // it has the temporary file's rights.
      if (!create_at_name()) return std::unexpected(last_error());
      auto rights_now = file_rights(temporary.get(), st);
      if (!rights_now || ::fchown(existing.get(), static_cast<uid_t>(-1), st.st_gid) != 0 ||
          !set_rights(existing.get(), *rights_now)) {
        (void)::fchmod(existing.get(), 0600);
      }
      if (::fstat(existing.get(), &old) == 0) current = file_id(path, old);
      (void)take_lock(existing.get());
    }
    if (auto in_place = begin_in_place(static_cast<std::uint64_t>(st.st_size)); !in_place) {
      return std::unexpected(in_place.error());
    }
    auto copied = copy_content(temporary.get(), static_cast<int>(output.handle_));
    if (copied) copied = end_in_place();
    if (!copied) {
      // The old content is partly overwritten: the temporary file is now
      // the only whole copy of the new one, and stays.
      keep_temporary = true;
      const IoError& error = copied.error();
      std::string where = run->shown(run->own_name + "/" + temporary_name);
      return std::unexpected(
          IoError::custom(error.kind(), error.display() + "; the whole new content is in " + where));
    }
    drop_temporary();
    return current;
  }
};

ReplacedFile::ReplacedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplacedFile::ReplacedFile(ReplacedFile&&) noexcept = default;
ReplacedFile::~ReplacedFile() = default;

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path,
                                                        Replacements& run) {
  auto impl = std::make_unique<Impl>();
  impl->run = &run.impl();
  impl->path = path;
  std::size_t slash = path.rfind('/');
  impl->name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto looked = impl->look(); !looked) return std::unexpected(looked.error());
  return ReplacedFile(std::move(impl));
}

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto run = std::make_unique<Replacements>(folder);
  auto file = open(path, *run);
  if (file) file->impl_->own_run = std::move(run);
  return file;
}

const std::optional<FileId>& ReplacedFile::current() const { return impl_->current; }
bool ReplacedFile::existed() const { return impl_->at != At::Nothing; }
bool ReplacedFile::replaces() const {
  return impl_->mode == Mode::Fresh || impl_->mode == Mode::Over;
}
bool ReplacedFile::in_place_instead() const { return impl_->instead; }
ReplacedFile::Rights ReplacedFile::rights() const { return impl_->rights; }
OutputFile& ReplacedFile::output() { return impl_->output; }
std::expected<ReplacedFile::Rights, IoError> ReplacedFile::begin(
    std::uint64_t size, std::span<const Readers> exports, const std::function<void(Holder)>& on_wait) {
  impl_->exports.assign(exports.begin(), exports.end());
  impl_->on_wait = on_wait;
  return impl_->begin(size);
}
const std::vector<std::string>& ReplacedFile::leftovers() const { return impl_->leftovers; }
std::expected<std::optional<FileId>, IoError> ReplacedFile::commit() { return impl_->commit(); }

}  // namespace converter::sys
