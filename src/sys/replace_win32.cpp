// Replacing a file whole on Windows: a temporary file that ReplaceFileW puts
// in place, keeping the old file's attributes, security and streams; in
// place where the old file cannot be deleted or the system refuses.
#include <windows.h>

#include <vector>

#include "sys/sys.h"
#include "sys/sys_win32.h"

namespace converter::sys {

using namespace win32;

namespace {

std::optional<FileId> identity(const std::string& path, HANDLE h) {
  if (!fault::file_ids) return file_identity(h);
  std::optional<FileId> id = fault::file_ids(path);
  if (id && id->high == 0 && id->low == 0) return std::nullopt;
  return id;
}

std::expected<std::optional<FileId>, IoError> identity_of(const std::string& path,
                                                         const std::wstring& wide) {
  Handle h(::CreateFileW(wide.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return identity(path, h.get());
}

bool is_name_surrogate(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  ::FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(data.dwReserved0);
}

bool present(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The final path of the file open as `h` (through links), or empty.
std::wstring final_path_of(HANDLE h) {
  constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  std::vector<wchar_t> path(MAX_PATH + 1);
  DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), flags);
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

bool full(DWORD error) {
  constexpr DWORD disk_quota_exceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, not in mingw's headers
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
         error == disk_quota_exceeded;
}

// Removes the file open as `h`, which needs DELETE access.
bool delete_open(HANDLE h) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
}

std::expected<void, IoError> copy_content(HANDLE from, HANDLE to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    auto sent = write_handle(to, std::string_view(buffer.data(), n));
    if (!sent) return sent;
  }
}

enum class Made { File, Refused };

constexpr int replace_attempts = 20;

}  // namespace

struct ReplacedFile::Impl {
  std::string path;
  std::wstring wide;
  std::wstring temporary;
  std::wstring backup;  // where ReplaceFileW puts the old file meanwhile
  HANDLE existing = INVALID_HANDLE_VALUE;
  bool existed = false;
  bool link = false;
  bool deletable = false;  // opened with DELETE access: ReplaceFileW may work
  DWORD kept = 0;           // the old file's attributes
  std::optional<FileId> current;
  OutputFile output;
  bool replaces = false;
  bool temporary_made = false;
  bool temporary_open = false;  // `output` is the temporary file
  std::vector<std::string> leftovers;

  ~Impl() {
    // Through its own handle while it is open; by name once it is not.
    bool gone = temporary_open && delete_open(reinterpret_cast<HANDLE>(output.handle_));
    output.discard();
    if (temporary_made && !gone) ::DeleteFileW(temporary.c_str());
    close_existing();
  }

  void close_existing() {
    if (existing != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(existing, INVALID_HANDLE_VALUE));
  }

  // Creates the temporary file, or says why it cannot serve (Refused) or
  // why nothing can be written (an error). Another run holds its temporary
  // file with write access and shares no writing: such a file is waited for.
  std::expected<Made, IoError> make_temporary() {
    constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
    ULONGLONG start = ::GetTickCount64();
    bool seen_held = false;
    for (;;) {
      if (::GetTickCount64() - start > static_cast<ULONGLONG>(temporary_wait_ms)) {
        return Made::Refused;
      }
      HANDLE h = ::CreateFileW(temporary.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        output = OutputFile(reinterpret_cast<std::intptr_t>(h));
        temporary_made = true;
        temporary_open = true;
        return Made::File;
      }
      DWORD error = ::GetLastError();
      if (full(error)) return std::unexpected(IoError::os(static_cast<int>(error)));
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return Made::Refused;
      if (seen_held) {
        // Its run closes it before ReplaceFileW, which opens it sharing
        // nothing: from now on it is only looked at, never opened.
        if (present(temporary)) ::Sleep(10);
        continue;
      }
      // Something has the name. A link is opened itself, never followed; a
      // directory is refused with ERROR_ACCESS_DENIED.
      Handle old(::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (old.get() != INVALID_HANDLE_VALUE) {
        // Nobody holds it: left by a run that was killed.
        if (!delete_open(old.get())) return Made::Refused;
        continue;
      }
      error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) continue;
      if (error != ERROR_SHARING_VIOLATION) return Made::Refused;
      // A live run writes it; it is put in place or removed soon.
      seen_held = true;
      ::Sleep(10);
    }
  }

  std::expected<void, IoError> begin() {
    if (!link && (existing == INVALID_HANDLE_VALUE || deletable)) {
      // Not held meanwhile: DELETE access keeps out every program that
      // does not share deletion, and ReplaceFileW opens the file itself.
      close_existing();
      auto made = make_temporary();
      if (!made) return std::unexpected(made.error());
      if (*made == Made::File) {
        replaces = true;
        return {};
      }
    }
    return begin_in_place();
  }

  std::expected<void, IoError> begin_in_place() {
    if (existing == INVALID_HANDLE_VALUE) {
      existing = ::CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr,
                               output_disposition, output_attributes, nullptr);
      if (existing == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    }
    // Just opened, so the file position is 0: this cuts the whole content.
    if (::GetFileType(existing) == FILE_TYPE_DISK && !::SetEndOfFile(existing)) {
      return std::unexpected(last_error());
    }
    current = identity(path, existing);
    output = OutputFile(reinterpret_cast<std::intptr_t>(std::exchange(existing, INVALID_HANDLE_VALUE)));
    return {};
  }

  // Where a test asks for it: the names as ReplaceFileW leaves them when it
  // fails with `code`, as documented for a call without a backup name.
  void leave_as_failed(int code) {
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT) ::DeleteFileW(wide.c_str());
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) ::MoveFileExW(wide.c_str(), backup.c_str(), 0);
  }

  std::expected<std::optional<FileId>, IoError> commit() {
    HANDLE h = reinterpret_cast<HANDLE>(output.handle_);
    if (may_be_remote(h) && !::FlushFileBuffers(h)) return std::unexpected(last_error());
    temporary_open = false;
    if (auto closed = output.close(); !closed) return std::unexpected(closed.error());
    if (!replaces) return current;

    std::optional<IoError> refused = fault::take(fault::failing_rename);
    if (refused) {
      leave_as_failed(refused->code());
    } else if (existed) {
      // With a backup name a half-done replacement leaves the old file
      // where it can be found again; a stale one from a killed run goes first.
      ::DeleteFileW(backup.c_str());
      // A virus scanner, an indexer or another run looking at the new file
      // holds it for a moment: ReplaceFileW opens it sharing nothing.
      for (int attempt = 0;; ++attempt) {
        if (::ReplaceFileW(wide.c_str(), temporary.c_str(), backup.c_str(),
                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
          break;
        }
        DWORD error = ::GetLastError();
        bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (!busy || attempt == replace_attempts) {
          refused = IoError::os(static_cast<int>(error));
          break;
        }
        ::Sleep(10);
      }
    } else if (!::MoveFileExW(temporary.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      refused = last_error();
    }
    if (!refused) {
      temporary_made = false;
      ::DeleteFileW(backup.c_str());
      keep_attributes();
      return identity_of(path, wide);
    }
    return recover();
  }

  // Where ReplaceFileW does not keep hidden and system (Wine), they are set again.
  void keep_attributes() {
    constexpr DWORD keep = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    DWORD now = ::GetFileAttributesW(wide.c_str());
    if (kept != 0 && now != INVALID_FILE_ATTRIBUTES && (now & keep) != (kept & keep)) {
      ::SetFileAttributesW(wide.c_str(), (now & ~keep) | (kept & keep));
    }
  }

  // After a refused or half-done replacement, by what the names hold: an
  // old file moved away comes back; where there is none, the new content
  // takes the name; otherwise it is copied in place.
  std::expected<std::optional<FileId>, IoError> recover() {
    if (!present(wide)) {
      if (!present(backup) || !::MoveFileExW(backup.c_str(), wide.c_str(), 0)) {
        if (::MoveFileExW(temporary.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING)) {
          temporary_made = false;
          keep_attributes();
          return identity_of(path, wide);
        }
      }
    }
    Handle from(::CreateFileW(temporary.c_str(), GENERIC_READ | DELETE, share_all, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (from.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    if (auto in_place = begin_in_place(); !in_place) return std::unexpected(in_place.error());
    auto copied = copy_content(from.get(), reinterpret_cast<HANDLE>(output.handle_));
    if (!copied) return std::unexpected(copied.error());
    HANDLE h = reinterpret_cast<HANDLE>(output.handle_);
    if (may_be_remote(h) && !::FlushFileBuffers(h)) return std::unexpected(last_error());
    if (auto closed = output.close(); !closed) return std::unexpected(closed.error());
    if (delete_open(from.get())) temporary_made = false;
    return current;
  }
};

ReplacedFile::ReplacedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplacedFile::ReplacedFile(ReplacedFile&&) noexcept = default;
ReplacedFile::~ReplacedFile() = default;

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  auto wide = wide_path(path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  auto temporary = wide_path(temporary_name(path));
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  // Ends in .tmp as well: never read, and the next run removes a stale one.
  auto backup = wide_path(path + ".old.tmp");
  if (!backup) return std::unexpected(std::move(backup.error()));
  impl->backup = std::move(*backup);
  impl->wide = std::move(*wide);
  impl->temporary = std::move(*temporary);
  const std::wstring& name = impl->wide;
  DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
    return ReplacedFile(std::move(impl));
  }
  impl->link = attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_name_surrogate(name);
  DWORD ignored = 0;
  impl->existed = !impl->link || attributes_following_links(name, ignored) == 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (impl->link) {
    // A link is written through, as it always was; what it leads to may be
    // created.
    h = ::CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, output_disposition,
                      output_attributes, nullptr);
  } else {
    // Opened as it is, to learn whether it can be written (read-only, a
    // directory, held by another program) and which file it is; with
    // DELETE access where it may be, which ReplaceFileW needs.
    h = ::CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, share_all, nullptr, OPEN_EXISTING,
                      output_attributes, nullptr);
    impl->deletable = h != INVALID_HANDLE_VALUE;
    DWORD error = ::GetLastError();
    if (!impl->deletable && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)) {
      h = ::CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                        output_attributes, nullptr);
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    if (!impl->link && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      impl->existed = false;
      return ReplacedFile(std::move(impl));
    }
    return std::unexpected(last_error());
  }
  impl->existing = h;
  impl->current = identity(path, h);
  impl->deletable = impl->deletable && ::GetFileType(h) == FILE_TYPE_DISK;
  impl->kept = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
  return ReplacedFile(std::move(impl));
}

const std::optional<FileId>& ReplacedFile::current() const { return impl_->current; }
bool ReplacedFile::existed() const { return impl_->existed; }
bool ReplacedFile::replaces() const { return impl_->replaces; }
OutputFile& ReplacedFile::output() { return impl_->output; }
std::expected<void, IoError> ReplacedFile::begin(std::uint64_t, const std::function<void()>&) {
  return impl_->begin();
}
const std::vector<std::string>& ReplacedFile::leftovers() const { return impl_->leftovers; }
std::expected<std::optional<FileId>, IoError> ReplacedFile::commit() { return impl_->commit(); }

std::string name_key(std::string_view name) {
  std::wstring wide = to_wide(name);
  ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return from_wide(wide, false);
}

}  // namespace converter::sys
