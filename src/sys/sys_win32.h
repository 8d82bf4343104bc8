// Inside the platform layer on Windows: how paths and output files are handed
// to the system, where the tests can see it.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>

#include "sys/sys.h"

namespace converter::sys::win32 {

// How OutputFile::create opens its file. CREATE_ALWAYS with
// FILE_ATTRIBUTE_NORMAL is refused with ERROR_ACCESS_DENIED when the file
// exists and is hidden or a system file, so an existing file is opened as it
// is and cut to length zero through the handle, which keeps its attributes.
// The attributes apply only to a file that is created.
inline constexpr DWORD output_disposition = OPEN_ALWAYS;
inline constexpr DWORD output_attributes = FILE_ATTRIBUTE_NORMAL;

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

}  // namespace converter::sys::win32
