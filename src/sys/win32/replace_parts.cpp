// The pieces of a replacement on Windows: the lock, the bounded wait,
// writing in place, and the sweep of what earlier runs left.
#include "sys/win32/replace_parts.h"

#include <algorithm>

#include "sys/io_error.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"
#include "sys/win32/private_folder.h"

namespace converter::sys::win32 {

namespace {

// LockFileEx takes the 64-bit offset as two 32-bit halves. Both try_lock and unlock build it here,
// because an unlock must name exactly the range that was locked.
OVERLAPPED lock_place() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(lock_offset);
  at.OffsetHigh = static_cast<DWORD>(lock_offset >> 32);
  return at;
}

// False also where the query fails, so held_by_run then goes on to try the lock.
bool is_reparse_point(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The final path of the file open as `h` (through links), or empty.
std::wstring final_path_of(HANDLE h) {
  constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  std::vector<wchar_t> path(MAX_PATH + 1);
  DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), flags);
  // With too small a buffer the call returns the size needed, terminator included; on success it
  // returns the length without it. So n >= size means retry, and the same test after the retry
  // catches a path that grew in between.
  if (n >= path.size()) {
    path.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), flags);
  }
  if (n == 0 || n >= path.size()) return {};
  return std::wstring(path.data(), n);
}

bool may_be_remote(HANDLE h) {
  std::wstring path = final_path_of(h);
  std::wstring_view rest = path;
  if (rest.starts_with(L"\\\\?\\")) rest.remove_prefix(4);
  UINT type = DRIVE_UNKNOWN;
  // GetDriveTypeW is documented for roots such as C:\, a mapped drive among them.
  if (rest.size() >= 2 && rest[1] == L':') {
    type = ::GetDriveTypeW(std::wstring{rest[0], L':', L'\\'}.c_str());
  }
  return win32::may_be_remote(path, type);
}

// Both sides are upper-cased first, since Windows file names usually differ in case only by
// spelling: A.TXT.TMP ends with .txt.tmp.
bool ends_with(std::wstring_view name, std::wstring_view tail) {
  if (name.size() < tail.size()) return false;
  std::wstring end(name.substr(name.size() - tail.size()));
  std::wstring want(tail);
  ::CharUpperBuffW(end.data(), static_cast<DWORD>(end.size()));
  ::CharUpperBuffW(want.data(), static_cast<DWORD>(want.size()));
  return end == want;
}


// An earlier run's private folder: a live run holds it without sharing
// deletion. Its backups whose summaries are missing go back first.
bool remove_private_folder(HANDLE folder, const std::wstring& name) {
  if (!is_private_folder_name(name)) return false;
  // Asking for DELETE is what collides with a live run's handle. Not sharing deletion in turn
  // keeps another sweep from taking the same folder while this one works in it.
  constexpr ACCESS_MASK access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | DELETE;
  Handle dir = open_in(folder, name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                       FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr);
  // A folder in use counts as dealt with, so sweep_leftovers does not name it; one that fails to
  // open for another reason is named.
  if (!dir.valid()) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  for (const std::wstring& backup : names_in(dir.get())) {
    if (!ends_with(backup, L".old")) continue;
    Handle old = open_in(dir.get(), backup, DELETE, share_all, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr);
    // Cutting the four characters of .old turns a.txt.old into a.txt. The rename does not replace,
    // so a summary already there wins and its backup goes with the folder.
    std::wstring summary = backup.substr(0, backup.size() - 4);
    if (old.valid()) rename_into(old.get(), folder, summary, false);
  }
  // Taken over as a PrivateFolder, which empties and removes it.
  return PrivateFolder::adopt(std::move(dir)).remove();
}

}  // namespace

// A rename puts a new file at the name, so each fact rules out a loss: a second hard link would
// keep the old content, and named streams would vanish with the old file. One failing fact is
// enough to refuse.
bool may_rename(const RenameFacts& facts) {
  return !facts.link && facts.disk_file && facts.deletable && facts.links == 1 &&
         facts.owned_by_runner && facts.write_dac &&
         facts.sacl == RenameFacts::Sacl::NoOwnEntries && !facts.named_streams;
}

// Never waits; the pausing is left to Wait. The handle needs read or write access for LockFileEx,
// and errors other than the two tested count as a file system without locks.
LockTry try_lock(HANDLE h) {
  OVERLAPPED at = lock_place();
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return LockTry::Taken;
  }
  DWORD error = ::GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? LockTry::Held
                                                                    : LockTry::Unsupported;
}

void unlock(HANDLE h) {
  OVERLAPPED at = lock_place();
  ::UnlockFileEx(h, 0, 1, 0, &at);
}

bool seek(HANDLE h, std::uint64_t to) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(to);
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
}

// Only ever lengthens: for a size of 100, a file of 40 bytes grows to 100 and one of 250 stays at
// 250. The surplus is cut by finish_in_place once the content is written.
std::expected<void, IoError> reserve(HANDLE h, std::uint64_t size) {
  if (auto injected = fault::take(fault::failing_reserve)) return std::unexpected(*injected);
  LARGE_INTEGER old;
  if (!::GetFileSizeEx(h, &old)) return std::unexpected(last_error());
  if (size > static_cast<std::uint64_t>(old.QuadPart)) {
    if (!seek(h, size) || !::SetEndOfFile(h)) {
      // Read before the seek back, which could overwrite the thread's last error.
      IoError error = last_error();
      seek(h, 0);
      return std::unexpected(error);
    }
  }
  if (!seek(h, 0)) return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> copy_content(HANDLE from, HANDLE to) {
  LARGE_INTEGER size{};
  if (!seek(from, 0) || !::GetFileSizeEx(from, &size)) return std::unexpected(last_error());
  std::optional<IoError> failing = fault::take(fault::failing_copy);
  // An injected failure stops the copy halfway, at 50 of 101 bytes, and is reported only after
  // those are written. Otherwise the limit is out of reach and the loop ends at the end of the
  // file.
  std::uint64_t left = failing ? static_cast<std::uint64_t>(size.QuadPart) / 2 : UINT64_MAX;
  std::vector<char> buffer(1 << 16);
  while (left > 0) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), left));
    if (!::ReadFile(from, buffer.data(), want, &n, nullptr)) return std::unexpected(last_error());
    if (n == 0) break;
    auto sent = write_handle(to, std::string_view(buffer.data(), n));
    if (!sent) return sent;
    left -= n;
  }
  if (failing) return std::unexpected(*failing);
  return {};
}

// A volume judged local is not flushed, so success does not mean the content has reached the disk.
std::expected<void, IoError> flush_if_remote(HANDLE h) {
  if (may_be_remote(h) && !::FlushFileBuffers(h)) return std::unexpected(last_error());
  return {};
}

bool disk_full(DWORD error) {
  constexpr DWORD disk_quota_exceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, not in mingw's headers
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
         error == disk_quota_exceeded;
}

// Read and write access let try_lock work on the handle, DELETE lets delete_open. A directory of
// that name fails to open, as backup semantics are not asked for.
Handle open_leftover(const std::wstring& name) {
  return Handle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share_all,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Where the try succeeds the lock stays with `h` until it closes, which keeps other runs off while
// remove_leftover deletes the file. A link is not tried at all.
bool held_by_run(HANDLE h) { return !is_reparse_point(h) && try_lock(h) == LockTry::Held; }

bool remove_leftover(const std::wstring& path) {
  Handle h = open_leftover(path);
  if (!h.valid()) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  if (held_by_run(h.get()) || !delete_open(h.get())) return false;
  // A deletion may take effect only when the handle closes, so this one goes before the name is
  // looked up.
  h.reset();
  return ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

namespace {

// The names in the folder at `folder_path` that end in ".tmp".
std::vector<std::wstring> tmp_names(const std::wstring& folder_path) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  // The pattern also matches names such as a.tmp1, so callers test each name again. All names are
  // gathered and the search closed before a caller removes anything.
  std::wstring pattern = child_path(folder_path, L"*.tmp*");
  FindHandle find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0));
  if (!find.valid()) return names;
  do {
    names.emplace_back(data.cFileName);
  } while (::FindNextFileW(find.get(), &data));
  find.reset();
  std::sort(names.begin(), names.end());
  return names;
}

// An invalid handle or an unreadable identity counts as different, so a folder that cannot be
// queried is still handed to remove_private_folder.
bool same_file(HANDLE a, HANDLE b) {
  if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) return false;
  auto x = file_identity(a), y = file_identity(b);
  return x && y && *x == *y;
}

}  // namespace

std::vector<std::string> sweep_leftovers(HANDLE folder, const std::wstring& folder_path,
                                         const std::string& shown_prefix, HANDLE own) {
  std::vector<std::string> kept;
  for (const std::wstring& name : tmp_names(folder_path)) {
    // Stays true for this run's own folder and for names of neither kind, such as notes.tmp: they
    // are neither touched nor reported.
    bool gone = true;
    if (is_private_folder_name(name)) {
      Handle query = open_in(folder, name, FILE_READ_ATTRIBUTES, share_all, FILE_OPEN,
                             FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr);
      if (!same_file(query.get(), own)) gone = remove_private_folder(folder, name);
    } else if (ends_with(name, L".txt.tmp") || ends_with(name, L".old.tmp")) {
      gone = remove_leftover(child_path(folder_path, name));
    }
    if (!gone) kept.push_back(shown_prefix + from_wide(name, true));
  }
  return kept;
}

bool live_run_in(HANDLE folder, const std::wstring& folder_path, HANDLE own) {
  for (const std::wstring& name : tmp_names(folder_path)) {
    if (!is_private_folder_name(name)) continue;
    // READ_CONTROL is never kept out by sharing; DELETE is, by a live run.
    Handle query = open_in(folder, name, READ_CONTROL | FILE_READ_ATTRIBUTES, share_all, FILE_OPEN,
                           FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr);
    if (!query.valid() || same_file(query.get(), own)) continue;
    auto security = rights_of(query.get());
    // Another user's folder says nothing about the runner's own runs.
    if (!security || security->owner != runner_sid()) continue;
    // Opened only to see whether it is refused; nothing is deleted. Only a sharing violation
    // proves a live holder, since a denied access would fail here too.
    Handle probe = open_in(folder, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                           FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr);
    if (!probe.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION) return true;
  }
  return false;
}

}  // namespace converter::sys::win32

namespace converter::sys {

// The handle stays owned by private_folder, so callers must not close it. After a failure nothing
// is stored and the next call tries again.
std::expected<HANDLE, IoError> Replacements::Impl::private_dir() {
  if (private_folder.valid()) return private_folder.get();
  auto made = win32::PrivateFolder::make(dir.get());
  if (!made) return std::unexpected(made.error());
  private_folder = std::move(*made);
  return private_folder.get();
}

Replacements::Replacements(std::string folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
  auto wide = win32::wide_path(impl_->folder);
  // A constructor cannot return the error: `dir` stays invalid, here as after two failed opens
  // below.
  if (!wide) return;
  impl_->folder_path = win32::child_path(*wide, L"");
  impl_->dir.reset(::CreateFileW(
      impl_->folder_path.c_str(),
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | READ_CONTROL,
      win32::share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!impl_->dir.valid()) {
    // Where listing or adding files is denied, traversal and reading the rights are enough to
    // reach files already there.
    impl_->dir.reset(::CreateFileW(impl_->folder_path.c_str(), FILE_TRAVERSE | READ_CONTROL,
                                   win32::share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  }
}
Replacements::Replacements(Replacements&&) noexcept = default;
Replacements::~Replacements() = default;
const std::string& Replacements::folder() const { return impl_->folder; }
int Replacements::wait_left_ms() const {
  // Capped so that a wait overrunning the bound gives 0, never a negative number.
  return temporary_wait_ms - std::min(impl_->waited_ms, temporary_wait_ms);
}
std::vector<std::string> Replacements::leftovers() {
  // For the current folder the names are shown bare; for a folder out they read out\name.
  std::string shown = impl_->folder == "." ? "" : impl_->folder + "\\";
  return win32::sweep_leftovers(impl_->dir.get(), impl_->folder_path, shown,
                                impl_->private_folder.get());
}

}  // namespace converter::sys
