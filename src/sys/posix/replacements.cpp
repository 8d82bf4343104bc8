// What the replacements of one run share on POSIX: the private folder of
// their temporary files, the leftovers of earlier runs in the folder, and
// who holds a lock that is waited for.
#include "sys/posix/replacements.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "sys/posix/file_metadata.h"
#include "sys/posix/posix.h"
#include "sys/replace.h"

namespace converter::sys {

using namespace posix;

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder open as `dir`, in the order the system lists them.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  int copy = ::openat(dir, ".", dir_flags);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return names;
  }
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(listing);
  return names;
}

// Removes what the folder open as `dir` holds (one level: a run puts only
// files there); false where something stays.
bool empty_folder(int dir) {
  bool all = true;
  for (const std::string& name : names_in(dir)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      all = false;
    }
  }
  return all;
}

// Whether `name` in `dir` is still the file open as `fd`.
bool still_at(int dir, const std::string& name, int fd) {
  struct stat by_name, open;
  return ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open) == 0 && same_file(by_name, open);
}

bool is_summary_leftover(const std::string& name) {
  return name.starts_with("Zusammenfassung") &&
         (name.ends_with(".txt.tmp") || name.ends_with(".old.tmp"));
}

// An earlier run's private folder goes unless a live run holds it.
// False where it stays although no run of the user holds it.
bool remove_private_folder(int dir, const std::string& name) {
  Fd folder(::openat(dir, name.c_str(), dir_flags));
  if (!folder) return errno == ENOENT;
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  if (!empty_folder(folder.get())) return false;
  return still_at(dir, name, folder.get()) && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

// A summary's temporary or backup file of an earlier version's run, or one
// planted: removed unless a run holds its lock. A link goes, never followed.
bool remove_leftover(int dir, const std::string& name) {
  Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file) {
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    return still_at(dir, name, file.get()) && ::unlinkat(dir, name.c_str(), 0) == 0;
  }
  if (errno == ENOENT) return true;
  // A link, or another account's file the run may not open: its name goes.
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

}  // namespace

Replacements::Impl::~Impl() {
  if (!own || keep) return;
  empty_folder(own.get());
  if (still_at(dir.get(), own_name, own.get())) ::unlinkat(dir.get(), own_name.c_str(), AT_REMOVEDIR);
}

int Replacements::Impl::folder_fd() {
  if (dir) return dir.get();
  dir = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir && ::fstat(dir.get(), &dir_st) != 0) dir = Fd();
  if (dir) append_only = append_only_dir(dir.get());
  return dir.get();
}

int Replacements::Impl::private_fd() {
  if (own || refused) return own.get();
  if (folder_fd() < 0) {
    refused = true;
    return -1;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    std::string name = std::string(private_folder_prefix) + suffix;
    if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // Only the user running can change names in it: a folder put in its
    // place meanwhile, by another account, is not taken.
    Fd made(::openat(dir.get(), name.c_str(), dir_flags));
    struct stat st;
    if (made && ::fstat(made.get(), &st) == 0 && st.st_uid == self &&
        (st.st_mode & 077) == 0 && ::flock(made.get(), LOCK_EX | LOCK_NB) == 0) {
      own = std::move(made);
      own_name = std::move(name);
      inherits_acl = ::fgetxattr(own.get(), "system.posix_acl_default", nullptr, 0) >= 0 ||
                     errno != ENODATA;
      return own.get();
    }
    break;
  }
  refused = true;
  return -1;
}

std::optional<FileRights> Replacements::Impl::rights_of(int fd, const struct stat& st) {
  if (st.st_dev != dir_st.st_dev) return file_rights(fd, st);
  return file_rights(fd, st, keeps_acls);
}

unsigned Replacements::Impl::flags_of(int fd, const struct stat& st) {
  bool here = st.st_dev == dir_st.st_dev;
  if (here && !keeps_flags) return 0;
  auto flags = kept_flags(fd);
  if (flags) return *flags;
  if (here && no_flags_here(flags.error())) keeps_flags = false;
  return 0;
}

std::expected<std::vector<std::string>, int> Replacements::Impl::attributes_of(
    int fd, const struct stat& st) {
  bool here = st.st_dev == dir_st.st_dev;
  if (here && !keeps_attributes) return std::vector<std::string>{};
  auto names = attribute_names(fd);
  if (names || names.error() != ENOTSUP) return names;
  if (here) keeps_attributes = false;
  return std::vector<std::string>{};
}

Replacements::Replacements(std::string folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
}
Replacements::Replacements(Replacements&&) noexcept = default;
Replacements::~Replacements() = default;
const std::string& Replacements::folder() const { return impl_->folder; }
int Replacements::wait_left_ms() const { return temporary_wait_ms - impl_->waited_ms; }

std::vector<std::string> Replacements::leftovers() {
  std::vector<std::string> stay;
  int dir = impl_->folder_fd();
  if (dir < 0) return stay;
  for (const std::string& name : names_in(dir)) {
    bool gone = true;
    if (name.starts_with(private_folder_prefix)) {
      if (name == impl_->own_name) continue;
      gone = remove_private_folder(dir, name);
    } else if (is_summary_leftover(name)) {
      gone = remove_leftover(dir, name);
    }
    if (!gone) stay.push_back(impl_->shown(name));
  }
  return stay;
}

namespace posix {

ReplacedFile::Holder lock_holder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  struct stat self;
  if (::stat("/proc/self/exe", &self) != 0) return ReplacedFile::Holder::Program;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, access, pid, file;
    fields >> id >> kind;
    if (kind == "->") continue;  // a waiter, not the holder
    fields >> advisory >> access >> pid >> file;
    if (kind != "FLOCK" || file != wanted) continue;
    struct stat exe;
    std::string path = "/proc/" + pid + "/exe";
    if (::stat(path.c_str(), &exe) == 0 && same_file(exe, self)) return ReplacedFile::Holder::Run;
  }
  return ReplacedFile::Holder::Program;
}

}  // namespace posix

}  // namespace converter::sys
