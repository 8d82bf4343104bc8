// Replacing a file whole on Windows: under the file's lock, a temporary file
// that ReplaceFileW puts in place where that keeps everything, else in place.
#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "sys/sys.h"
#include "sys/sys_win32.h"

namespace converter::sys {

using namespace win32;

namespace {

// Where ReplaceFileW puts the old file meanwhile. Ends in .tmp as well: never
// read, and the next run removes a stale one.
std::string backup_name(const std::string& path) { return path + ".old.tmp"; }

std::optional<FileId> identity(const std::string& path, HANDLE h) {
  if (!fault::file_ids) return file_identity(h);
  std::optional<FileId> id = fault::file_ids(path);
  if (id && id->high == 0 && id->low == 0) return std::nullopt;
  return id;
}

std::expected<std::optional<FileId>, IoError> identity_of(const std::string& path,
                                                         const std::wstring& wide) {
  Handle h = open_for_query(wide);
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

// Remote volumes report delayed write errors only to a flush before the close.
std::expected<void, IoError> flush_if_remote(HANDLE h) {
  if (may_be_remote(h) && !::FlushFileBuffers(h)) return std::unexpected(last_error());
  return {};
}

bool full(DWORD error) {
  constexpr DWORD disk_quota_exceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, not in mingw's headers
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
         error == disk_quota_exceeded;
}

bool present(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes the file open as `h`, which needs DELETE access.
bool delete_open(HANDLE h) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
}

// Removes the file open as `h` and closes it: whether `name` is gone then.
// Wine takes the removal and only fails to carry it out at the close (a
// folder where nothing may be removed).
bool remove_open(Handle& h, const std::wstring& name) {
  bool marked = delete_open(h.get());
  ::CloseHandle(h.release());
  return marked && !present(name);
}

enum class Lock { Taken, Held, Unsupported };

OVERLAPPED lock_place() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(lock_offset);
  at.OffsetHigh = static_cast<DWORD>(lock_offset >> 32);
  return at;
}

Lock try_lock(HANDLE h) {
  OVERLAPPED at = lock_place();
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return Lock::Taken;
  }
  DWORD error = ::GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Lock::Held
                                                                    : Lock::Unsupported;
}

// Closing would release it as well, but only when the system gets to it.
void unlock(HANDLE h) {
  OVERLAPPED at = lock_place();
  ::UnlockFileEx(h, 0, 1, 0, &at);
}

// What a killed or live run left under `name`, opened to be removed: a link
// itself, never what it leads to.
Handle open_leftover(const std::wstring& name) {
  return Handle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share_all,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool is_reparse_point(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Whether a live run holds the leftover open as `h` by its lock; a link
// holds none.
bool held_by_run(HANDLE h) { return !is_reparse_point(h) && try_lock(h) == Lock::Held; }

bool seek(HANDLE h, std::uint64_t to) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(to);
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
}

// Makes the file open as `h` at least `size` bytes long, so that a full disk
// fails here and not in the middle of the content; the file position goes
// back to its start.
std::expected<void, IoError> reserve(HANDLE h, std::uint64_t size) {
  if (auto injected = fault::take(fault::failing_reserve)) return std::unexpected(*injected);
  LARGE_INTEGER old;
  if (!::GetFileSizeEx(h, &old)) return std::unexpected(last_error());
  if (size > static_cast<std::uint64_t>(old.QuadPart)) {
    if (!seek(h, size) || !::SetEndOfFile(h)) {
      IoError error = last_error();
      seek(h, 0);
      return std::unexpected(error);
    }
  }
  if (!seek(h, 0)) return std::unexpected(last_error());
  return {};
}

// Copies all of `from` from its start to `to` at its position.
std::expected<void, IoError> copy_content(HANDLE from, HANDLE to) {
  LARGE_INTEGER size{};
  if (!seek(from, 0) || !::GetFileSizeEx(from, &size)) return std::unexpected(last_error());
  std::optional<IoError> failing = fault::take(fault::failing_copy);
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

// The user the process runs as, whose SID a TOKEN_USER holds.
std::vector<BYTE> token_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle closing(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
  return user;
}

// The running user's SID, asked for once; none where the token says nothing.
PSID runner() {
  static std::vector<BYTE> user = token_user();
  return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// A security descriptor that lets the running user alone open the file: the
// user as owner and a protected DACL (no ACE inherited from the folder) with
// one ACE for the user.
class OwnerOnly {
 public:
  OwnerOnly() {
    PSID sid = runner();
    if (!sid) return;
    DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    acl_.resize(acl_size);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    ok_ = ::InitializeAcl(acl, acl_size, ACL_REVISION) &&
          ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
          ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          ::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) &&
          ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
          ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // None where it could not be made: no temporary file is made then.
  SECURITY_ATTRIBUTES* get() { return ok_ ? &attributes_ : nullptr; }

 private:
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

SECURITY_ATTRIBUTES* owner_only() {
  static OwnerOnly security;
  return security.get();
}

// Whether the SACL holds entries of its own; those inherited from the folder
// come to the new file as well.
RenameFacts::Sacl sacl_kind(const ACL* sacl) {
  for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(const_cast<ACL*>(sacl), i, &ace) ||
        !(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE)) {
      return RenameFacts::Sacl::OwnEntries;
    }
  }
  return RenameFacts::Sacl::NoOwnEntries;
}

// The owner, WRITE_DAC and the SACL of the file open as `h`.
// ACCESS_SYSTEM_SECURITY is granted only with SeSecurityPrivilege enabled;
// without it the SACL cannot be read.
void security_facts(HANDLE h, RenameFacts& facts) {
  constexpr DWORD all = READ_CONTROL | WRITE_DAC | ACCESS_SYSTEM_SECURITY;
  Handle every(::ReOpenFile(h, all, share_all, 0));
  bool all_granted = every.get() != INVALID_HANDLE_VALUE;
  SECURITY_INFORMATION asked = OWNER_SECURITY_INFORMATION;
  if (all_granted) asked |= SACL_SECURITY_INFORMATION;
  Handle reading(all_granted ? INVALID_HANDLE_VALUE : ::ReOpenFile(h, READ_CONTROL, share_all, 0));
  HANDLE query = all_granted ? every.get() : reading.get();
  if (all_granted) {
    facts.write_dac = true;
  } else {
    Handle dac(::ReOpenFile(h, WRITE_DAC, share_all, 0));
    facts.write_dac = dac.get() != INVALID_HANDLE_VALUE;
  }
  PSID owner = nullptr;
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (query == INVALID_HANDLE_VALUE ||
      ::GetSecurityInfo(query, SE_FILE_OBJECT, asked, &owner, nullptr, nullptr, &sacl,
                        &descriptor) != ERROR_SUCCESS) {
    return;
  }
  facts.owned_by_runner = owner && runner() && ::EqualSid(owner, runner());
  if (asked & SACL_SECURITY_INFORMATION) facts.sacl = sacl_kind(sacl);
  ::LocalFree(descriptor);
}

// Waits for another run's lock at most `temporary_wait_ms`, telling
// `on_wait` before the first pause.
class Wait {
 public:
  explicit Wait(const std::function<void()>& on_wait)
      : on_wait_(on_wait), start_(::GetTickCount64()) {}
  // Pauses once; false, without pausing, once the bound is reached.
  bool pause() {
    if (waited() >= static_cast<std::uint64_t>(temporary_wait_ms)) return false;
    if (!told_ && on_wait_) on_wait_();
    told_ = true;
    if (fault::pause) {
      fault::pause(lock_poll_ms);
      paused_ += lock_poll_ms;
    } else {
      ::Sleep(lock_poll_ms);
    }
    return true;
  }

 private:
  std::uint64_t waited() const { return fault::pause ? paused_ : ::GetTickCount64() - start_; }
  const std::function<void()>& on_wait_;
  ULONGLONG start_;
  std::uint64_t paused_ = 0;
  bool told_ = false;
};

enum class Leftover { Gone, Held, Kept };

constexpr int replace_attempts = 20;

// How the temporary file is opened: written, read back for a copy in place,
// and removed through its own handle.
constexpr DWORD temporary_access = GENERIC_READ | GENERIC_WRITE | DELETE;

}  // namespace

struct ReplacedFile::Impl {
  std::string path;
  std::wstring wide;
  std::wstring temporary;
  std::wstring backup;  // where ReplaceFileW puts the old file meanwhile
  HANDLE existing = INVALID_HANDLE_VALUE;  // what the name names, for writing
  // The same file for reading alone, which holds its lock: unlike a writer,
  // it keeps out no reader that shares reading, as Excel does.
  HANDLE reader = INVALID_HANDLE_VALUE;
  bool existed = false;
  bool link = false;
  bool deletable = false;  // opened with DELETE access: ReplaceFileW may work
  DWORD kept = 0;           // the old file's attributes
  std::optional<FileId> current;
  OutputFile output;
  HANDLE locked_by = INVALID_HANDLE_VALUE;  // the handle that holds the lock
  bool replaces = false;
  bool fresh = false;       // `output` is a temporary file for an absent name, holding its lock
  bool in_place = false;    // `output` is the file itself, cut to length at the end
  bool temporary_made = false;
  bool temporary_open = false;  // `output` is the temporary file
  std::vector<std::string> leftovers;
  std::function<void()> on_wait;

  ~Impl() {
    // Through its own handle while it is open; by name once it is not,
    // while the lock still keeps every other run away from the name.
    HANDLE h = reinterpret_cast<HANDLE>(output.handle_);
    bool gone = temporary_open && delete_open(h);
    if (locked_by == h) release();
    output.discard();
    if (temporary_made && !gone) ::DeleteFileW(temporary.c_str());
    close_existing();
  }

  void release() {
    if (locked_by != INVALID_HANDLE_VALUE) unlock(std::exchange(locked_by, INVALID_HANDLE_VALUE));
  }

  // The old file, open for reading or for writing.
  HANDLE file() const { return reader != INVALID_HANDLE_VALUE ? reader : existing; }

  void close_existing() {
    if (locked_by == existing || locked_by == reader) release();
    if (existing != INVALID_HANDLE_VALUE) {
      ::CloseHandle(std::exchange(existing, INVALID_HANDLE_VALUE));
    }
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(reader, INVALID_HANDLE_VALUE));
  }

  // Opens what the name names now, as open() describes; false where it is absent.
  std::expected<bool, IoError> open_existing() {
    close_existing();
    // Nothing learnt of a file the name named before holds for what it names now.
    link = false;
    existed = false;
    deletable = false;
    kept = 0;
    current.reset();
    const std::wstring& name = wide;
    DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      return false;
    }
    link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           is_name_surrogate(name);
    DWORD ignored = 0;
    existed = !link || attributes_following_links(name, ignored) == 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (link) {
      // A link is written through, as it always was; what it leads to may be
      // created.
      h = ::CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, output_disposition,
                        output_attributes, nullptr);
    } else {
      // Opened as it is, to learn whether it can be written (read-only, a
      // directory, held by another program) and which file it is; with
      // DELETE access where it may be, which ReplaceFileW needs.
      // Another run's ReplaceFileW, or its rename of a new file, holds the
      // file under the name for a moment, sharing nothing; a program that
      // holds it so for longer is reported.
      for (int attempt = 0;; ++attempt) {
        h = ::CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, share_all, nullptr,
                          OPEN_EXISTING, output_attributes, nullptr);
        deletable = h != INVALID_HANDLE_VALUE;
        DWORD error = ::GetLastError();
        if (!deletable && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)) {
          h = ::CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                            output_attributes, nullptr);
        }
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION ||
            attempt == replace_attempts) {
          break;
        }
        ::Sleep(10);
      }
    }
    if (h == INVALID_HANDLE_VALUE) {
      if (!link && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        existed = false;
        return false;
      }
      return std::unexpected(last_error());
    }
    existing = h;
    current = identity(path, h);
    kept = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
    return true;
  }

  // Whether the name still names the file open as `existing`.
  bool names_existing() {
    auto now = identity_of(path, wide);
    if (!now) return false;
    return !*now || !current || *now == *current;
  }

  enum class Got { Lock, Bound, Absent };

  // Takes the lock of `existing`, waiting for another run's as bounded, and
  // follows the name where another run replaced the file meanwhile. Absent
  // where the name went away, so that the absent name is written.
  std::expected<Got, IoError> lock_existing(Wait& wait) {
    for (;;) {
      if (reader == INVALID_HANDLE_VALUE) {
        reader = ::ReOpenFile(existing, GENERIC_READ, share_all, 0);
        // Its DELETE access would keep out readers that do not share deletion.
        if (reader != INVALID_HANDLE_VALUE) {
          ::CloseHandle(std::exchange(existing, INVALID_HANDLE_VALUE));
        }
      }
      HANDLE holder = file();
      Lock got = try_lock(holder);
      // No locks on this file system: written as if nobody else wrote.
      if (got == Lock::Unsupported) return Got::Lock;
      if (got == Lock::Taken) {
        locked_by = holder;
        if (names_existing()) return Got::Lock;
        auto reopened = open_existing();
        if (!reopened) return std::unexpected(reopened.error());
        if (!*reopened) return Got::Absent;
        continue;
      }
      if (!wait.pause()) return Got::Bound;
    }
  }

  // A temporary or backup file of the name: removed where nobody holds its
  // lock and this run may; a link is removed, never followed.
  Leftover remove_leftover(const std::wstring& name, const std::string& shown) {
    Handle h = open_leftover(name);
    if (h.get() == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Leftover::Gone;
      // A run writes it, sharing nothing.
      if (error == ERROR_SHARING_VIOLATION) return Leftover::Held;
      leftovers.push_back(shown);
      return Leftover::Kept;
    }
    if (held_by_run(h.get())) return Leftover::Held;
    if (remove_open(h, name)) return Leftover::Gone;
    leftovers.push_back(shown);
    return Leftover::Kept;
  }

  RenameFacts facts() const {
    RenameFacts facts;
    facts.link = link;
    facts.deletable = deletable;
    facts.disk_file =
        ::GetFileType(file()) == FILE_TYPE_DISK && !(kept & FILE_ATTRIBUTE_DIRECTORY);
    if (!facts.disk_file || link) return facts;
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(file(), FileStandardInfo, &standard, sizeof standard)) {
      facts.links = standard.NumberOfLinks;
    }
    security_facts(file(), facts);
    return facts;
  }

  // A new temporary file, sharing nothing; the folder's inherited security
  // where `security` is none.
  HANDLE create_temporary(SECURITY_ATTRIBUTES* security) const {
    return ::CreateFileW(temporary.c_str(), temporary_access, 0, security, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  // `h`, the temporary file just made, becomes the output.
  void take_temporary(HANDLE h) {
    output = OutputFile(reinterpret_cast<std::intptr_t>(h));
    temporary_made = true;
    temporary_open = true;
  }

  // Holding the lock of the name: the temporary file, which only the runner
  // can open and nobody else opens while it is written. False where it
  // cannot serve.
  std::expected<bool, IoError> make_temporary(Wait& wait) {
    SECURITY_ATTRIBUTES* security = owner_only();
    if (!security) return false;
    for (;;) {
      HANDLE h = create_temporary(security);
      if (h != INVALID_HANDLE_VALUE) {
        take_temporary(h);
        return true;
      }
      DWORD error = ::GetLastError();
      if (full(error)) return std::unexpected(IoError::os(static_cast<int>(error)));
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
      // A run that found the name absent has just made it and lets it go
      // when it sees the name.
      Leftover left = remove_leftover(temporary, temporary_name(path));
      if (left == Leftover::Kept) return false;
      if (left == Leftover::Held && !wait.pause()) return false;
    }
  }

  enum class Absent { Temporary, Present, InPlace };

  // The name is absent: the temporary file, made as a new file of the folder
  // is, holds the lock, and is renamed through its own handle at the end.
  // Where a file comes to the name meanwhile (another run's, or the backup
  // of a run killed inside ReplaceFileW, put back), the run turns to it.
  std::expected<Absent, IoError> begin_absent(Wait& wait) {
    for (;;) {
      // The folder's inherited security, as a plain CreateFileW there gives
      // it: no old file shut anyone out, and sharing nothing keeps everyone
      // out until the content is whole.
      Handle made(create_temporary(nullptr));
      if (made.get() != INVALID_HANDLE_VALUE) {
        bool taken = try_lock(made.get()) == Lock::Taken;
        if (present(wide)) {
          delete_open(made.get());
          return Absent::Present;
        }
        if (taken) locked_by = made.get();
        take_temporary(made.release());
        fresh = true;
        return Absent::Temporary;
      }
      DWORD error = ::GetLastError();
      if (full(error)) return std::unexpected(IoError::os(static_cast<int>(error)));
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return Absent::InPlace;

      Handle old = open_leftover(temporary);
      if (old.get() == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) continue;
        if (error != ERROR_SHARING_VIOLATION) {
          leftovers.push_back(temporary_name(path));
          return Absent::InPlace;
        }
      } else if (!held_by_run(old.get())) {
        // Nobody holds it. The name is looked at while it is locked: a run
        // replacing a present file leaves its temporary file unheld with the
        // name absent only in ReplaceFileW's half-done failure, and then
        // holds the backup, the old file.
        if (present(wide)) return Absent::Present;
        std::optional<Leftover> restored = restore_backup();
        if (restored == Leftover::Gone) return Absent::Present;
        if (restored == Leftover::Kept) return Absent::InPlace;
        if (!restored) {
          if (remove_open(old, temporary)) continue;
          leftovers.push_back(temporary_name(path));
          return Absent::InPlace;
        }
      }
      // A live run writes it; it is renamed or given up soon.
      if (present(wide)) return Absent::Present;
      if (!wait.pause()) return Absent::InPlace;
    }
  }

  // Where a run was killed inside ReplaceFileW, the old file is under the
  // backup name and nothing under the name: it goes back, the one copy
  // known to be complete. Gone: put back; Held: a live run is in the
  // middle; Kept: it cannot be put back; none: there is no backup.
  std::optional<Leftover> restore_backup() {
    Handle old(::CreateFileW(backup.c_str(), GENERIC_WRITE | DELETE, share_all, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (old.get() == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
      if (error == ERROR_SHARING_VIOLATION) return Leftover::Held;
      leftovers.push_back(backup_name(path));
      return Leftover::Kept;
    }
    if (try_lock(old.get()) == Lock::Held) return Leftover::Held;
    if (::MoveFileExW(backup.c_str(), wide.c_str(), 0)) return Leftover::Gone;
    if (present(wide)) return Leftover::Gone;
    leftovers.push_back(backup_name(path));
    return Leftover::Kept;
  }

  std::expected<void, IoError> begin(std::uint64_t size) {
    Wait wait(on_wait);
    for (;;) {
      if (file() == INVALID_HANDLE_VALUE) {
        auto absent = begin_absent(wait);
        if (!absent) return std::unexpected(absent.error());
        if (*absent == Absent::Temporary) {
          replaces = true;
          return {};
        }
        if (*absent == Absent::InPlace) return begin_in_place(size);
        auto opened = open_existing();
        if (!opened) return std::unexpected(opened.error());
        continue;
      }
      auto got = lock_existing(wait);
      if (!got) return std::unexpected(got.error());
      if (*got == Got::Absent) continue;
      // After the bound, in place without it.
      if (*got == Got::Bound) return begin_in_place(size);
      // Holding the lock: what killed runs left goes.
      remove_leftover(backup, backup_name(path));
      bool free = remove_leftover(temporary, temporary_name(path)) != Leftover::Kept;
      if (free && may_rename(facts())) {
        auto made = make_temporary(wait);
        if (!made) return std::unexpected(made.error());
        if (*made) {
          // Writing is left to ReplaceFileW, and to a copy in place should
          // it refuse.
          replaces = true;
          return {};
        }
      }
      return begin_in_place(size);
    }
  }

  // Writes over the file itself from its start, with room for `size` bytes
  // reserved first; commit() cuts it to the length written.
  std::expected<void, IoError> begin_in_place(std::uint64_t size) {
    if (existing == INVALID_HANDLE_VALUE && reader != INVALID_HANDLE_VALUE) {
      existing = ::ReOpenFile(reader, GENERIC_WRITE, share_all, 0);
      if (existing == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    }
    if (existing == INVALID_HANDLE_VALUE) {
      existing = ::CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr,
                               output_disposition, output_attributes, nullptr);
      if (existing == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
      if (try_lock(existing) == Lock::Taken) locked_by = existing;
    }
    if (::GetFileType(existing) == FILE_TYPE_DISK) {
      if (auto room = reserve(existing, size); !room) return room;
      in_place = true;
    }
    current = identity(path, existing);
    HANDLE h = std::exchange(existing, INVALID_HANDLE_VALUE);
    output = OutputFile(reinterpret_cast<std::intptr_t>(h));
    return {};
  }

  // Closes the file written in place: cut to the length written, flushed
  // where the volume may be remote, then unlocked and closed.
  std::expected<void, IoError> finish_in_place() {
    HANDLE h = reinterpret_cast<HANDLE>(output.handle_);
    if (in_place && !::SetEndOfFile(h)) return std::unexpected(last_error());
    if (auto flushed = flush_if_remote(h); !flushed) return flushed;
    if (locked_by == h) release();
    auto closed = output.close();
    close_existing();
    return closed;
  }

  // Where a test asks for it: the names as ReplaceFileW leaves them when it
  // fails with `code`, as documented for a call with a backup name.
  void leave_as_failed(int code) {
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) ::MoveFileExW(wide.c_str(), backup.c_str(), 0);
  }

  std::expected<std::optional<FileId>, IoError> commit() {
    if (!replaces) {
      if (auto closed = finish_in_place(); !closed) return std::unexpected(closed.error());
      return current;
    }
    HANDLE h = reinterpret_cast<HANDLE>(output.handle_);
    if (auto flushed = flush_if_remote(h); !flushed) return std::unexpected(flushed.error());
    if (fresh) return commit_fresh();
    temporary_open = false;
    if (auto closed = output.close(); !closed) return std::unexpected(closed.error());
    if (fault::before_rename) fault::before_rename();
    std::optional<IoError> refused = fault::take(fault::failing_rename);
    if (refused) {
      leave_as_failed(refused->code());
    } else {
      // A virus scanner, an indexer or another program looking at the new
      // file holds it for a moment: ReplaceFileW opens it sharing nothing.
      // Without REPLACEFILE_IGNORE_MERGE_ERRORS a DACL it cannot keep makes
      // it fail, and the content is copied in place instead.
      for (int attempt = 0;; ++attempt) {
        if (::ReplaceFileW(wide.c_str(), temporary.c_str(), backup.c_str(), 0, nullptr,
                           nullptr)) {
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
    }
    if (!refused) {
      temporary_made = false;
      ::DeleteFileW(backup.c_str());
      keep_attributes();
      auto id = identity_of(path, wide);
      close_existing();
      return id;
    }
    return recover();
  }

  // The temporary file of an absent name: renamed through its handle, never
  // over a file that appeared meanwhile; that one is written in place, under
  // its own lock.
  std::expected<std::optional<FileId>, IoError> commit_fresh() {
    HANDLE h = reinterpret_cast<HANDLE>(output.handle_);
    if (fault::before_rename) fault::before_rename();
    std::optional<IoError> refused = fault::take(fault::failing_rename);
    if (!refused) {
      std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + wide.size() * sizeof(wchar_t));
      auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
      rename->ReplaceIfExists = FALSE;
      rename->RootDirectory = nullptr;
      rename->FileNameLength = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
      std::copy(wide.begin(), wide.end(), rename->FileName);
      if (!::SetFileInformationByHandle(h, FileRenameInfo, rename,
                                        static_cast<DWORD>(buffer.size()))) {
        refused = last_error();
      }
    }
    if (!refused) {
      temporary_made = false;
      temporary_open = false;
      fresh = false;
      current = identity(path, h);
      if (locked_by == h) release();
      if (auto closed = output.close(); !closed) return std::unexpected(closed.error());
      return current;
    }
    // Kept open, sharing nothing, until its content is in place.
    if (locked_by == h) release();
    Handle from(h);
    output.handle_ = OutputFile::invalid_handle;
    fresh = false;
    temporary_open = false;
    Wait wait(on_wait);
    for (;;) {
      auto opened = open_existing();
      if (!opened) return kept_copy(opened.error(), from.get());
      if (!*opened) {
        existing = ::CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr,
                                 output_disposition, output_attributes, nullptr);
        if (existing == INVALID_HANDLE_VALUE) return kept_copy(last_error(), from.get());
        current = identity(path, existing);
      }
      auto got = lock_existing(wait);
      if (!got) return kept_copy(got.error(), from.get());
      if (*got != Got::Absent) break;
    }
    return copy_in_place(from);
  }

  // After a refused or half-done replacement, by what the names hold: an
  // old file moved away comes back; where there is none, the new content
  // takes the name; otherwise it is copied in place.
  std::expected<std::optional<FileId>, IoError> recover() {
    if (!present(wide)) {
      if (!present(backup) || !::MoveFileExW(backup.c_str(), wide.c_str(), 0)) {
        if (::MoveFileExW(temporary.c_str(), wide.c_str(), 0)) {
          temporary_made = false;
          keep_attributes();
          auto id = identity_of(path, wide);
          close_existing();
          return id;
        }
      }
    }
    Handle from(::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (from.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    if (file() == INVALID_HANDLE_VALUE || !names_existing()) {
      auto opened = open_existing();
      if (!opened) return kept_copy(opened.error(), from.get());
      if (!*opened) return kept_copy(IoError::os(ERROR_FILE_NOT_FOUND), from.get());
    }
    return copy_in_place(from);
  }

  // The content of `from`, the temporary file, written over `existing`.
  // While it is the only complete copy, it stays where it is; afterwards it
  // is closed and removed.
  std::expected<std::optional<FileId>, IoError> copy_in_place(Handle& from) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(from.get(), &size)) return kept_copy(last_error(), from.get());
    replaces = false;
    if (auto begun = begin_in_place(static_cast<std::uint64_t>(size.QuadPart)); !begun) {
      return kept_copy(begun.error(), from.get());
    }
    auto copied = copy_content(from.get(), reinterpret_cast<HANDLE>(output.handle_));
    if (!copied) return kept_copy(copied.error(), from.get());
    if (auto closed = finish_in_place(); !closed) return kept_copy(closed.error(), from.get());
    // Where it cannot be removed, no copy of the content stays in it.
    if (seek(from.get(), 0)) ::SetEndOfFile(from.get());
    if (delete_open(from.get())) temporary_made = false;
    // A removal the folder refuses may fail only at the close (Wine).
    ::CloseHandle(from.release());
    if (present(temporary)) leftovers.push_back(temporary_name(path));
    return current;
  }

  std::unexpected<IoError> kept_copy(const IoError& error, HANDLE from) {
    temporary_made = false;
    if (from == INVALID_HANDLE_VALUE) return std::unexpected(error);
    return std::unexpected(IoError::custom(
        error.kind(), error.display() + "; the whole new content is in " + temporary_name(path)));
  }

  // Where ReplaceFileW does not keep hidden and system (Wine), they are set again.
  void keep_attributes() {
    constexpr DWORD keep = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    DWORD now = ::GetFileAttributesW(wide.c_str());
    if (kept != 0 && now != INVALID_FILE_ATTRIBUTES && (now & keep) != (kept & keep)) {
      ::SetFileAttributesW(wide.c_str(), (now & ~keep) | (kept & keep));
    }
  }
};

ReplacedFile::ReplacedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplacedFile::ReplacedFile(ReplacedFile&&) noexcept = default;
ReplacedFile::~ReplacedFile() = default;

// Interface stubs until the Windows side of the private folder and the
// rights bound are built: one folder's replacements share nothing yet.
struct Replacements::Impl {
  std::string folder;
};

Replacements::Replacements(std::string folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
}
Replacements::Replacements(Replacements&&) noexcept = default;
Replacements::~Replacements() = default;
const std::string& Replacements::folder() const { return impl_->folder; }
int Replacements::wait_left_ms() const { return temporary_wait_ms; }
std::vector<std::string> Replacements::leftovers() { return {}; }

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path,
                                                        Replacements&) {
  return open(path);
}

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  auto wide = wide_path(path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  auto temporary = wide_path(temporary_name(path));
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  auto backup = wide_path(backup_name(path));
  if (!backup) return std::unexpected(std::move(backup.error()));
  impl->backup = std::move(*backup);
  impl->wide = std::move(*wide);
  impl->temporary = std::move(*temporary);
  auto opened = impl->open_existing();
  if (!opened) return std::unexpected(std::move(opened.error()));
  return ReplacedFile(std::move(impl));
}

const std::optional<FileId>& ReplacedFile::current() const { return impl_->current; }
bool ReplacedFile::existed() const { return impl_->existed; }
bool ReplacedFile::replaces() const { return impl_->replaces; }
OutputFile& ReplacedFile::output() { return impl_->output; }
bool ReplacedFile::in_place_instead() const { return false; }
ReplacedFile::Rights ReplacedFile::rights() const {
  return impl_->existed ? Rights::Kept : Rights::New;
}
std::expected<ReplacedFile::Rights, IoError> ReplacedFile::begin(
    std::uint64_t size, std::span<const Readers>, const std::function<void(Holder)>& on_wait) {
  impl_->on_wait = [on_wait] {
    if (on_wait) on_wait(Holder::Run);
  };
  bool existed = impl_->existed;
  if (auto begun = impl_->begin(size); !begun) return std::unexpected(begun.error());
  return existed ? Rights::Kept : Rights::New;
}
const std::vector<std::string>& ReplacedFile::leftovers() const { return impl_->leftovers; }
std::expected<std::optional<FileId>, IoError> ReplacedFile::commit() { return impl_->commit(); }

std::string name_key(std::string_view name) {
  std::wstring wide = to_wide(name);
  ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return from_wide(wide, false);
}

}  // namespace converter::sys
