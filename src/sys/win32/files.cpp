// Files on Windows: reading a walked file whole, which file an open one is,
// what a name names, and making folders.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "sys/read_loop.h"
#include "sys/readers.h"
#include "sys/win32/security.h"
#include "sys/win32/win32.h"

namespace converter::sys {

using namespace win32;

namespace win32 {

// The largest piece handed to one ReadFile or WriteFile call.
constexpr std::size_t max_io = 0xffffffffu;

std::expected<void, IoError> write_handle(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD piece = static_cast<DWORD>(std::min(bytes.size(), max_io));
    if (!::WriteFile(h, bytes.data(), piece, &n, nullptr)) return std::unexpected(last_error());
    if (n == 0) {
      return std::unexpected(IoError::write_zero());
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Handle open_for_query(const std::wstring& path) {
  return Handle(::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The attributes of what `path` names, links followed; 0 or the error code.
DWORD attributes_following_links(const std::wstring& path, DWORD& attributes) {
  Handle h = open_for_query(path);
  if (h.get() != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) return ::GetLastError();
    attributes = info.dwFileAttributes;
    return 0;
  }
  DWORD error = ::GetLastError();
  if (error != ERROR_SHARING_VIOLATION) return error;
  // A few system files (the paging file) cannot be opened even without access;
  // their directory entry still tells what they are, unless it is a link.
  WIN32_FIND_DATAW data;
  FindHandle find(::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0));
  if (!find.valid()) return error;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      IsReparseTagNameSurrogate(data.dwReserved0)) {
    return error;
  }
  attributes = data.dwFileAttributes;
  return 0;
}

bool is_directory(const std::wstring& path) {
  DWORD attributes = 0;
  return attributes_following_links(path, attributes) == 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<FileId> identity_from(const FILE_ID_INFO* id_info,
                                    const BY_HANDLE_FILE_INFORMATION* info) {
  FileId id;
  if (id_info) {
    id.volume = id_info->VolumeSerialNumber;
    std::memcpy(&id.low, id_info->FileId.Identifier, 8);
    std::memcpy(&id.high, id_info->FileId.Identifier + 8, 8);
  } else if (info) {
    id.volume = info->dwVolumeSerialNumber;
    id.low = (std::uint64_t{info->nFileIndexHigh} << 32) | info->nFileIndexLow;
  }
  if (id.low == 0 && id.high == 0) return std::nullopt;
  return id;
}

bool may_be_remote(std::wstring_view final_path, UINT drive_type) {
  if (final_path.starts_with(L"\\\\?\\")) final_path.remove_prefix(4);
  if (final_path.size() < 3 || final_path[1] != L':' || final_path[2] != L'\\') return true;
  return drive_type != DRIVE_FIXED && drive_type != DRIVE_REMOVABLE && drive_type != DRIVE_CDROM &&
         drive_type != DRIVE_RAMDISK;
}

std::optional<FileId> file_identity(HANDLE h) {
  FILE_ID_INFO id_info;
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &id_info, sizeof id_info)) {
    return identity_from(&id_info, nullptr);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(h, &info)) return identity_from(nullptr, &info);
  return std::nullopt;
}

}  // namespace win32

namespace {

// A walked file by its directory's path and its name as listed.
std::expected<std::wstring, IoError> file_path(const FileRef& file) {
  if (file.dir && !file.name.empty()) return win32::child_path(file.dir->path, to_wide(file.name));
  return wide_path(file.path);
}

// Opens `path` for reading only if it is, when opened, what the walk took it
// for: a file on disk, not a link. The reparse point itself is opened, so a
// symbolic link or junction (a name surrogate) is refused instead of
// followed, with ERROR_CANT_RESOLVE_FILENAME, the code whose kind matches
// ELOOP of O_NOFOLLOW; a device, pipe or console gets ERROR_INVALID_PARAMETER
// before anything is read, so none can block the run; a directory gets the
// ERROR_ACCESS_DENIED that opening it without backup semantics gives. Other
// reparse points (cloud placeholders, deduplicated files) hold a file's data
// behind their filter: they are opened again without the flag, as before,
// and read only if that reaches the same file.
std::expected<Handle, IoError> open_for_reading(const std::wstring& path) {
  Handle reparse(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (reparse.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  if (::GetFileType(reparse.get()) != FILE_TYPE_DISK) {
    return std::unexpected(IoError::os(ERROR_INVALID_PARAMETER));
  }
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!::GetFileInformationByHandleEx(reparse.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return std::unexpected(last_error());
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(IoError::os(ERROR_ACCESS_DENIED));
  }
  if (!(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return reparse;
  if (IsReparseTagNameSurrogate(info.ReparseTag)) {
    return std::unexpected(IoError::os(ERROR_CANT_RESOLVE_FILENAME));
  }
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  // Replaced by a link between the two opens.
  auto seen = file_identity(reparse.get());
  if (!seen || seen != file_identity(file.get()) || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(IoError::os(ERROR_CANT_RESOLVE_FILENAME));
  }
  return file;
}

// The read of the loops in read_loop.h.
std::expected<std::size_t, IoError> read_some(HANDLE h, char* to, std::size_t wanted) {
  DWORD n = 0;
  if (!::ReadFile(h, to, static_cast<DWORD>(std::min(wanted, max_io)), &n, nullptr)) {
    return std::unexpected(last_error());
  }
  return n;
}

}  // namespace

std::expected<std::string_view, IoError> read_file(
    const FileRef& file, PageBuffer& buffer,
    const std::function<void(std::string_view)>& on_read, Readers* readers) {
  if (readers) *readers = Readers();
  auto wide = file_path(file);
  if (!wide) return std::unexpected(std::move(wide.error()));
  auto opened = open_for_reading(*wide);
  if (!opened) return std::unexpected(std::move(opened.error()));
  HANDLE h = opened->get();
  if (readers) {
    if (auto security = win32::rights_of(h)) *readers = Readers(win32::security_form(*security));
  }
  LARGE_INTEGER length;
  std::uint64_t reported = 0;
  if (::GetFileSizeEx(h, &length) && length.QuadPart > 0) {
    reported = static_cast<std::uint64_t>(length.QuadPart);
  }
  return read_whole(reported, buffer, on_read,
                    [h](char* to, std::size_t wanted) { return read_some(h, to, wanted); });
}

std::expected<std::string, IoError> read_start(const FileRef& file, std::size_t most) {
  auto wide = file_path(file);
  if (!wide) return std::unexpected(std::move(wide.error()));
  auto opened = open_for_reading(*wide);
  if (!opened) return std::unexpected(std::move(opened.error()));
  HANDLE h = opened->get();
  return read_most(most, [h](char* to, std::size_t wanted) { return read_some(h, to, wanted); });
}


bool exists(const std::string& path) {
  auto wide = wide_path(path);
  DWORD attributes = 0;
  return wide && attributes_following_links(*wide, attributes) == 0;
}

std::expected<void, IoError> create_dir_all(const std::string& path) {
  auto wide = wide_path(path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  DWORD attributes = 0;
  if (attributes_following_links(*wide, attributes) == 0) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(IoError::os(ERROR_DIRECTORY));
  }
  // Ancestors that exist, drives and server names among them, fail harmlessly;
  // the last step reports why the whole could not be made.
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/' && path[i] != '\\') continue;
    if (auto prefix = wide_path(path.substr(0, i))) ::CreateDirectoryW(prefix->c_str(), nullptr);
  }
  if (!::CreateDirectoryW(wide->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(last_error());
  }
  if (!is_directory(*wide)) return std::unexpected(IoError::os(ERROR_DIRECTORY));
  return {};
}

std::string name_key(std::string_view name) {
  std::wstring wide = to_wide(name);
  ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return from_wide(wide, false);
}

}  // namespace converter::sys
