// Replacing a file whole on POSIX: a temporary file in the run's private
// folder, renamed by descriptor over the old file where that keeps what
// writing in place kept, else the old file overwritten in place under its
// lock; a file beyond the exports' readers is replaced by a new one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/lock_wait.h"
#include "sys/output_file.h"
#include "sys/posix/posix.h"
#include "sys/posix/replaced_file.h"
#include "sys/posix/replacements.h"
#include "sys/readers.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"

namespace converter::sys {

using namespace posix;

// One pause of a wait for a lock, within what is left of the run's budget.
bool ReplacedFile::Impl::pause() {
  return pause_for_lock(run->waited_ms, waited, [this] {
    if (on_wait) on_wait(lock_holder(old));
  });
}

Lock ReplacedFile::Impl::take_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Held;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Lock::None;
    if (!pause()) return Lock::TimedOut;
  }
}

std::expected<ReplacedFile::Rights, IoError> ReplacedFile::Impl::begin(std::uint64_t size) {
  for (;;) {
    if (at == At::Nothing) {
      auto temp = make_temporary(true);
      if (!temp) return std::unexpected(temp.error());
      if (*temp) {
        mode = Mode::Fresh;
        start_temporary_output();
        return rights = Rights::New;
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
      if (auto in_place = begin_in_place(size, Mode::InPlace); !in_place) {
        return std::unexpected(in_place.error());
      }
      return rights;
    }
    auto chosen = decide_existing(false);
    if (!chosen) return std::unexpected(chosen.error());
    switch (*chosen) {
      case Mode::Opened:
      case Mode::Fresh:
        continue;  // the name has nothing any more
      case Mode::Refused:
        mode = Mode::Refused;
        return rights;
      case Mode::Over:
        if (rights == Rights::Replaced) {
          auto temp = make_temporary(true);
          if (!temp) return std::unexpected(temp.error());
          if (!*temp) {
            mode = Mode::Refused;
            return rights = Rights::Refused;
          }
        }
        mode = Mode::Over;
        start_temporary_output();
        return rights;
      case Mode::InPlace:
      case Mode::InPlaceInstead:
        if (auto in_place = begin_in_place(size, *chosen); !in_place) {
          return std::unexpected(in_place.error());
        }
        return rights;
    }
  }
}

// Decides on the file at the name: one beyond the bound is replaced by a
// new file (Over with Rights::Replaced; Refused where the folder would not
// let it), one within is kept, under its lock: renamed over where that
// keeps everything, else written in place. `written`: the temporary file
// holds the new content already (a new file's, whose name was taken
// meanwhile), else one is made here for a rename. Fresh where the name has
// nothing any more.
std::expected<Mode, IoError> ReplacedFile::Impl::decide_existing(bool written) {
  for (;;) {
    if (at == At::Nothing) return Mode::Fresh;
    Rights now = decided();
    if (now != Rights::Kept) {
      rights = now;
      return now == Rights::Refused ? Mode::Refused : Mode::Over;
    }
    if (unwritable) return std::unexpected(IoError::os(*unwritable));
    rights = Rights::Kept;
    Lock lock = take_lock(existing.get());
    if (lock == Lock::Held && !still_named()) {
      if (auto looked = look(); !looked) return std::unexpected(looked.error());
      continue;
    }
    bool renamable = may_rename();
    if (lock == Lock::TimedOut) return renamable ? Mode::InPlaceInstead : Mode::InPlace;
    if (!renamable) return Mode::InPlace;
    bool made = written;
    if (!made) {
      auto temp = make_temporary(false);
      if (!temp) return std::unexpected(temp.error());
      made = *temp;
    }
    if (made && take_over_metadata(written)) return Mode::Over;
    if (!written) drop_temporary();
    return made ? Mode::InPlace : Mode::InPlaceInstead;
  }
}

std::expected<void, IoError> ReplacedFile::Impl::begin_in_place(std::uint64_t size,
                                                                Mode in_place_mode) {
  mode = in_place_mode;
  if (S_ISREG(old.st_mode)) {
    // Before the first byte changes: a full disk keeps the old content.
    if (auto room = reserve(existing.get(), size); !room) return room;
  } else if (auto blocking = set_blocking(existing.get()); !blocking) {
    return blocking;
  }
  return start_output(existing.get());
}

// Cuts the file written in place after what was written and releases its
// lock.
std::expected<void, IoError> ReplacedFile::Impl::end_in_place() {
  if (S_ISREG(old.st_mode)) {
    off_t end = ::lseek(existing.get(), 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(existing.get(), end) != 0) return std::unexpected(last_error());
  }
  if (auto closed = output.close(); !closed) return closed;
  existing = Fd();
  return {};
}

std::expected<std::optional<FileId>, IoError> ReplacedFile::Impl::commit() {
  if (in_place()) {
    if (auto ended = end_in_place(); !ended) return std::unexpected(ended.error());
    return current;
  }
  if (auto closed = output.close(); !closed) return std::unexpected(closed.error());
  if (fault::before_rename) fault::before_rename();
  for (;;) {
    std::optional<IoError> refused = fault::take(fault::failing_rename);
    if (!refused) {
      int own = run->own.get();
      const char* from = temporary.name.c_str();
      int renamed = mode == Mode::Fresh ? rename_new(own, from, dir(), name.c_str())
                                        : ::renameat(own, from, dir(), name.c_str());
      if (renamed != 0) refused = last_error();
    }
    if (!refused) {
      current = file_id(path, temporary.st);
      temporary = Temporary();
      existing = Fd();
      return current;
    }
    if (mode == Mode::Fresh && refused->is_os() && refused->code() == EEXIST) {
      // Something appeared at the name: decided on as an existing file.
      if (temporary_fd() < 0) return std::unexpected(last_error());
      if (auto looked = look(); !looked) return std::unexpected(looked.error());
      auto chosen = decide_existing(true);
      if (!chosen) return std::unexpected(chosen.error());
      if (*chosen == Mode::Refused) return std::unexpected(IoError::os(EPERM));
      if (*chosen == Mode::Fresh || *chosen == Mode::Over) {
        mode = *chosen;
        continue;
      }
      return copy_in_place(*chosen);
    }
    // Never in place into a file beyond the bound.
    if (rights == Rights::Replaced) return std::unexpected(*refused);
    return copy_in_place(Mode::InPlaceInstead);
  }
}

// The temporary file's content written in place, as writing in place
// would have done.
std::expected<std::optional<FileId>, IoError> ReplacedFile::Impl::copy_in_place(
    Mode in_place_mode) {
  struct stat st;
  int from = temporary_fd();
  if (from < 0 || ::fstat(from, &st) != 0) return std::unexpected(last_error());
  if (!existing) {
    // A new file's refused rename: created at the name, owner only until
    // it has the temporary file's rights.
    if (!create_at_name()) return std::unexpected(last_error());
    auto rights_now = file_rights(from, st);
    if (!rights_now || ::fchown(existing.get(), static_cast<uid_t>(-1), st.st_gid) != 0 ||
        !set_rights(existing.get(), *rights_now)) {
      (void)::fchmod(existing.get(), 0600);
    }
    if (::fstat(existing.get(), &old) == 0) current = file_id(path, old);
    (void)take_lock(existing.get());
  }
  auto copied = begin_in_place(static_cast<std::uint64_t>(st.st_size), in_place_mode);
  if (copied) copied = copy_content(from, static_cast<int>(output.handle_));
  if (copied) copied = end_in_place();
  if (!copied) {
    // The old content is partly overwritten: the temporary file is now
    // the only whole copy of the new one, and stays with its folder.
    run->keep = true;
    std::string where = run->shown(run->own_name + "/" + temporary.name);
    temporary = Temporary();
    const IoError& error = copied.error();
    return std::unexpected(
        IoError::custom(error.kind(), error.display() + "; the whole new content is in " + where));
  }
  drop_temporary();
  return current;
}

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
bool ReplacedFile::in_place_instead() const { return impl_->mode == Mode::InPlaceInstead; }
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
