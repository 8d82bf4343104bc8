// Inside the platform layer on Windows: what its files share, and how paths,
// output files and file identities are handed to and taken from the system,
// where the tests can see it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/files.h"
#include "sys/io_error.h"

namespace converter::sys::win32 {

// A handle closed when it goes, by `Closer::close`.
template <class Closer>
class BasicHandle {
 public:
  BasicHandle() = default;
  explicit BasicHandle(HANDLE h) : h_(h) {}
  ~BasicHandle() { reset(); }
  BasicHandle(BasicHandle&& other) noexcept : h_(other.release()) {}
  BasicHandle& operator=(BasicHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (h_ != INVALID_HANDLE_VALUE) Closer::close(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

struct CloseHandleCloser {
  static void close(HANDLE h) { ::CloseHandle(h); }
};
struct FindCloser {
  static void close(HANDLE h) { ::FindClose(h); }
};
// A file, folder or thread handle.
using Handle = BasicHandle<CloseHandleCloser>;
// A listing of FindFirstFileExW.
using FindHandle = BasicHandle<FindCloser>;

inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

IoError last_error();

// The halves of a UTF-16 surrogate pair.
bool is_high_surrogate(wchar_t c);
bool is_low_surrogate(wchar_t c);

// All of `bytes` to `h`, as OutputFile::write_all.
std::expected<void, IoError> write_handle(HANDLE h, std::string_view bytes);

// What `path` names, links followed, opened without access: enough to ask
// what it is and which file it is.
Handle open_for_query(const std::wstring& path);

// The attributes of what `path` names, links followed; 0 or the error code.
DWORD attributes_following_links(const std::wstring& path, DWORD& attributes);

// WTF-8 (which includes UTF-8) to UTF-16 and back.
std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text, bool lossy);

// The identity of a file from what the system says of it: the 128-bit id
// of `id_info` where there is one, else the 64-bit index of `info`. None
// where neither is given, or the id is 0 (redirected drives, some network
// file systems): such a file cannot be told from another by its identity.
std::optional<FileId> identity_from(const FILE_ID_INFO* id_info,
                                    const BY_HANDLE_FILE_INFORMATION* info);
// The identity of the file open as `h`.
std::optional<FileId> file_identity(HANDLE h);

// Whether a file may lie on a network volume, whose delayed write errors
// only a flush brings back before the handle is closed: by its final path
// (GetFinalPathNameByHandleW, which sees through links to a share; empty
// where it could not be had) and the drive type of its drive, where it has
// one. Yes for a UNC path, a remote drive, and whatever cannot be told.
bool may_be_remote(std::wstring_view final_path, UINT drive_type);

// How OutputFile::create opens its file. CREATE_ALWAYS with
// FILE_ATTRIBUTE_NORMAL is refused with ERROR_ACCESS_DENIED when the file
// exists and is hidden or a system file, so an existing file is opened as it
// is and cut to length zero through the handle, which keeps its attributes.
// The attributes apply only to a file that is created.
inline constexpr DWORD output_disposition = OPEN_ALWAYS;
inline constexpr DWORD output_attributes = FILE_ATTRIBUTE_NORMAL;

// The byte whose lock is a file's lock while it is replaced, near the end
// of the signed 64-bit range of file offsets: no file comes near it (NTFS
// ends at a few petabytes), so reading and writing never meet it, and it
// stays below 2^63, which SMB servers that map locks to POSIX ones can hold.
inline constexpr std::uint64_t lock_offset = 0x7FFF'FFFF'FFFF'FFF0;

// What a replacement knows of the old file before it decides to rename a
// new one over it. The new file gets the old one's DACL, attributes and
// creation time, but the runner as owner, the folder's SACL, no other name
// and no named stream.
struct RenameFacts {
  enum class Sacl { Unreadable, NoOwnEntries, OwnEntries };
  bool link = false;       // a symbolic link or junction at the name
  bool disk_file = false;  // a file on disk, not a device, pipe or directory
  bool deletable = false;  // opened with DELETE access, which its rename needs
  DWORD links = 0;         // its names (nNumberOfLinks); 0 when unknown
  bool owned_by_runner = false;
  bool write_dac = false;
  Sacl sacl = Sacl::Unreadable;
  bool named_streams = false;  // alternate data streams besides its content
};
// Whether a rename over the old file keeps everything writing in place keeps.
bool may_rename(const RenameFacts& facts);

// What to give the system for `path` (in the platform's syntax, '/' taken
// as '\\'), relative to `folder` (a full path as GetFullPathNameW gives it,
// or one in the verbatim form) when `path` is relative or rooted without a
// drive: the full path in the verbatim form, \\?\C:\... or
// \\?\UNC\server\share\..., at every length. The system takes a verbatim
// path as it stands, so every name reaches it exactly as listed: a trailing
// dot or space is kept and NUL.txt or COM1.txt is a file, not a device. Empty
// and "." components are dropped and ".." takes away the name before it (never
// the drive or share), as the system would; nothing else is changed. A path
// already in the verbatim or device form (\\?\, \\.\) is given back as
// it is.
std::wstring system_path(std::wstring_view path, std::wstring_view folder);

// `name`, exactly as listed, in the directory `dir`, a path in the verbatim
// form.
std::wstring child_path(std::wstring_view dir, std::wstring_view name);

// The system's form of a UTF-8 (or WTF-8) path: system_path of it and of the
// working folder as it is at this call (or, for C:name, of that drive's
// working folder). InvalidInput for a path that holds a NUL.
std::expected<std::wstring, IoError> wide_path(std::string_view path);

// A working folder as GetCurrentDirectoryW may give it, \\?\C:\... or \\?\UNC\..., in
// the form people know: C:\... or \\server\share\...; other forms as they are.
std::wstring without_verbatim_prefix(std::wstring_view path);
// An absolute folder and each of its parents up to its root (C:\, \\server\share), each
// without a separator at its end unless it is a drive's root; `reaches_root` tells whether
// the path had such a root. A path of another form is the chain alone.
std::vector<std::wstring> folder_chain(std::wstring_view path, bool& reaches_root);

}  // namespace converter::sys::win32

namespace converter::sys {

// Directories are reached by their paths here: an open directory is its
// full path in the verbatim form, taken from the walk's root, and its listing.
struct OpenDir {
  std::wstring path;
  win32::FindHandle find;
  // FindFirstFileExW already returns the first entry.
  bool first_pending = false;
  WIN32_FIND_DATAW first;
};

}  // namespace converter::sys
