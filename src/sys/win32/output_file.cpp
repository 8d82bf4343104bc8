// Files opened for writing on Windows: what may be written at a name, and
// writing it.
#include <windows.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/testing/fault.h"
#include "sys/win32/security.h"
#include "sys/win32/win32.h"

namespace converter::sys {

using namespace win32;

OutputFile::~OutputFile() { discard(); }

// Closed by the Handle it becomes, where it is open.
void OutputFile::discard() {
  Handle closing(reinterpret_cast<HANDLE>(std::exchange(handle_, invalid_handle)));
}

namespace {

// The owner of the folder that holds `path`, or empty.
std::string folder_owner(const std::wstring& path) {
  std::size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos) return {};
  Handle folder(::CreateFileW(path.substr(0, cut + 1).c_str(), READ_CONTROL, share_all, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  auto security = folder.valid() ? win32::rights_of(folder.get()) : std::unexpected(last_error());
  return security ? security->owner : std::string();
}

// What `path` names, opened for writing (created where absent): the file
// itself, or through a reparse point that stands for another name only
// where the user running or the folder's owner made it, as Linux's
// protected_symlinks rule has it; then the name must still be that link.
std::expected<Handle, IoError> open_verified(const std::wstring& path, bool& existed) {
  constexpr DWORD access = GENERIC_WRITE | READ_CONTROL;
  Handle at(::CreateFileW(path.c_str(), access, share_all, nullptr, win32::output_disposition,
                          win32::output_attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!at.valid()) return std::unexpected(last_error());
  existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(at.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(last_error());
  }
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return at;
  if (IsReparseTagNameSurrogate(tag.ReparseTag)) {
    auto security = win32::rights_of(at.get());
    bool trusted = security && !security->owner.empty() &&
                   (security->owner == win32::runner_sid() ||
                    security->owner == folder_owner(path));
    if (!trusted) return std::unexpected(IoError::os(ERROR_CANT_RESOLVE_FILENAME));
  }
  Handle through(::CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr,
                               win32::output_disposition, win32::output_attributes, nullptr));
  if (!through.valid()) return std::unexpected(last_error());
  existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  Handle again(::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  auto was = win32::file_identity(at.get());
  if (!again.valid() || !was || was != win32::file_identity(again.get())) {
    return std::unexpected(IoError::os(ERROR_CANT_RESOLVE_FILENAME));
  }
  return through;
}

}  // namespace

std::expected<OutputFile, IoError> OutputFile::create(const std::string& path) {
  auto wide = wide_path(path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  bool existed = false;
  auto opened = open_verified(*wide, existed);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A device or pipe is never written: only a file on disk.
  if (::GetFileType(opened->get()) != FILE_TYPE_DISK) {
    return std::unexpected(IoError::os(ERROR_INVALID_PARAMETER));
  }
  HANDLE h = opened->release();
  OutputFile file(reinterpret_cast<std::intptr_t>(h));
  // Just opened, so the file position is 0: this cuts the whole content.
  if (existed && !::SetEndOfFile(h)) return std::unexpected(last_error());
  return file;
}

std::expected<void, IoError> OutputFile::write_all(std::string_view bytes) {
  return write_handle(reinterpret_cast<HANDLE>(handle_), bytes);
}

// Windows has no gather write for ordinary files: WriteFileGather needs an
// unbuffered, overlapped handle and page-aligned pieces of whole pages. So
// the pieces are copied into one buffer that WriteFile writes; a piece as
// large as that buffer is written from where it stands instead.
std::expected<void, IoError> OutputFile::write_all(std::span<const std::string_view> pieces) {
  constexpr std::size_t joined_size = 64 * 1024;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Kept from one call to the next: the writer calls this once per request.
  thread_local std::string joined;
  joined.clear();
  joined.reserve(joined_size);
  for (std::string_view piece : pieces) {
    if (joined.size() + piece.size() > joined_size && !joined.empty()) {
      if (auto ok = write_handle(h, joined); !ok) return ok;
      joined.clear();
    }
    if (piece.size() >= joined_size) {
      if (auto ok = write_handle(h, piece); !ok) return ok;
    } else {
      joined.append(piece);
    }
  }
  return write_handle(h, joined);
}

std::expected<void, IoError> OutputFile::close() {
  if (handle_ == invalid_handle) return {};
  BOOL closed = ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  DWORD error = ::GetLastError();
  handle_ = invalid_handle;
  if (auto injected = fault::take(fault::failing_close)) return std::unexpected(std::move(*injected));
  if (!closed) return std::unexpected(IoError::os(static_cast<int>(error)));
  return {};
}

}  // namespace converter::sys
