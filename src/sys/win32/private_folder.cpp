// Files made and renamed through held folder handles on Windows, and the
// private folder a replacement writes its temporary file in.
#include "sys/win32/private_folder.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwctype>
#include <optional>

#include "sys/io_error.h"
#include "sys/replace.h"

namespace converter::sys::win32 {

namespace {

// FILE_RENAME_INFORMATION as the kernel takes it ("ZwSetInformationFile"):
// with a RootDirectory the name is taken inside that folder. Called
// directly, as kernelbase may turn the name into a full path first.
struct RenameInformation {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  // Only the start of the name: rename_into() allocates the rest behind the struct and gives its
  // length in bytes, with no terminating null.
  WCHAR FileName[1];
};
constexpr auto file_rename_information = static_cast<FILE_INFORMATION_CLASS>(10);

// Also stores the result as the thread's last error, so callers of open_in() can read
// GetLastError() as after a Win32 call; success clears it to 0.
DWORD set_error(NTSTATUS status) {
  DWORD error = status == 0 ? 0 : ::RtlNtStatusToDosError(status);
  ::SetLastError(error);
  return error;
}

// Removes the files in the folder open as `dir`, each by its handle.
void empty_folder(HANDLE dir) {
  // names_in() has read the whole list before the first deletion, so removing entries cannot
  // disturb the enumeration.
  for (const std::wstring& name : names_in(dir)) {
    // With FILE_OPEN_REPARSE_POINT a link is removed itself, not what it leads to. A name that
    // cannot be opened is passed over, and then the folder's own deletion fails as it is not
    // empty.
    Handle h = open_in(dir, name, DELETE, share_all, FILE_OPEN, FILE_OPEN_REPARSE_POINT, nullptr);
    if (h.valid()) delete_open(h.get());
  }
}

}  // namespace

std::vector<std::wstring> names_in(HANDLE dir) {
  alignas(8) BYTE buffer[16 * 1024];
  // The first call restarts the listing, so a handle listed before begins again at the top; later
  // calls continue it.
  auto cls = FileIdBothDirectoryRestartInfo;
  std::vector<std::wstring> names;
  while (::GetFileInformationByHandleEx(dir, cls, buffer, sizeof buffer)) {
    cls = FileIdBothDirectoryInfo;
    for (auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer);;
         entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<BYTE*>(entry) +
                                                          entry->NextEntryOffset)) {
      // FileNameLength counts bytes and the name has no terminating null: 10 bytes make 5
      // characters.
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(std::move(name));
      if (entry->NextEntryOffset == 0) break;
    }
  }
  return names;
}

Handle open_in(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share,
               ULONG disposition, ULONG options, const FileSecurity* rights) {
  // Declared out here because the object attributes hold only a pointer to it, which must stay
  // good until NtCreateFile returns.
  std::optional<SecurityDescriptor> descriptor;
  if (rights) {
    descriptor.emplace(*rights);
    if (!descriptor->get()) {
      ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return Handle();
    }
  }
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, dir,
                             descriptor ? descriptor->get() : nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE access, so it is added to whatever the
  // caller asks for.
  NTSTATUS status =
      ::NtCreateFile(&h, access | SYNCHRONIZE, &object, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                     disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (set_error(status) != 0) return Handle();
  return Handle(h);
}

DWORD rename_into(HANDLE h, HANDLE dir, std::wstring_view name, bool replace) {
  // The struct's own FileName element and padding leave a little spare room. On 64-bit, a
  // 5-character name gets 24 + 10 = 34 bytes and fills bytes 20 to 29.
  std::vector<BYTE> buffer(sizeof(RenameInformation) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
  rename->ReplaceIfExists = replace;
  rename->RootDirectory = dir;
  rename->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), rename->FileName);
  IO_STATUS_BLOCK io{};
  NTSTATUS status = ::NtSetInformationFile(h, &io, rename, static_cast<ULONG>(buffer.size()),
                                           file_rename_information);
  DWORD error = set_error(status);
  // Both codes mean the name is taken; callers need to test only one. The last error keeps the
  // code as it was before this.
  return error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error;
}

// Only marks the file: it goes when its handles are closed. A folder must be empty to be marked.
bool delete_open(HANDLE h) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
}

FileSecurity owner_only() {
  FileSecurity rights;
  rights.owner = runner_sid();
  // Keeps the parent folder's inheritable entries from being added to this DACL.
  rights.dacl_protected = true;
  rights.aces.push_back({AceFacts::Type::Allow, runner_sid(), FILE_ALL_ACCESS, 0});
  return rights;
}

bool is_private_folder_name(std::wstring_view name) {
  static const std::wstring prefix = to_wide(private_folder_prefix);
  // The prefix alone is not enough; at least one digit must follow.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](wchar_t c) { return std::iswxdigit(c) != 0; });
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    // Must come before the handle is overwritten, or the folder held until now would stay on disk.
    remove();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
  }
  return *this;
}

std::expected<PrivateFolder, IoError> PrivateFolder::make(HANDLE parent) {
  static std::atomic<unsigned> made = 0;
  FileSecurity rights = owner_only();
  if (rights.owner.empty()) return std::unexpected(IoError::os(ERROR_INVALID_SID));
  for (int attempt = 0;; ++attempt) {
    // The process id and a count: unique among live runs; another's
    // folder or a colleague's name there only moves to the next number.
    std::wstring name = to_wide(private_folder_prefix);
    // Process id above, the low 16 bits of the count below: 48 bits, written as 12 hex digits.
    // Process 0x1234 with count 2 gives 000012340002.
    std::uint64_t number = (std::uint64_t{::GetCurrentProcessId()} << 16) | (made++ & 0xffff);
    for (int shift = 44; shift >= 0; shift -= 4)
      name += L"0123456789abcdef"[(number >> shift) & 15];
    constexpr ACCESS_MASK access = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | DELETE |
                                   FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES;
    PrivateFolder folder;
    // FILE_CREATE fails on an existing name, so a folder found there is never taken over, and the
    // rights hold from the moment the folder exists.
    folder.dir_ = open_in(parent, name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                          FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &rights);
    if (folder.dir_.valid()) {
      folder.name_ = name;
      // Times left at 0 are not changed. Hiding is optional: if it fails, the folder is used all
      // the same.
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;
      ::SetFileInformationByHandle(folder.get(), FileBasicInfo, &basic, sizeof basic);
      return folder;
    }
    DWORD error = ::GetLastError();
    // Only a taken name is tried again, up to 101 names in all; any other error ends it at once.
    if ((error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) || attempt == 100) {
      return std::unexpected(IoError::os(static_cast<int>(error)));
    }
  }
}

// The name stays empty, as removal works by the handle alone.
PrivateFolder PrivateFolder::adopt(Handle dir) {
  PrivateFolder folder;
  folder.dir_ = std::move(dir);
  return folder;
}

bool PrivateFolder::remove() {
  // Nothing held, as after keep() or an earlier remove(), counts as success, so the destructor may
  // call this again.
  if (!dir_.valid()) return true;
  empty_folder(dir_.get());
  bool marked = delete_open(dir_.get());
  // Closing the handle lets the marked deletion happen; if marking failed, the folder stays and is
  // no longer held.
  dir_.reset();
  return marked;
}

}  // namespace converter::sys::win32
