// Inside the platform layer on Windows: how paths and output files are handed
// to the system, where the tests can see it.
#pragma once

#include <windows.h>

#include <cstddef>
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

// Without the verbatim form the system takes full paths up to MAX_PATH
// units, and directories (to create or to list) only up to MAX_PATH - 12.
inline constexpr std::size_t verbatim_from = MAX_PATH - 12;

// What to give the system for `path`, whose full path is `full` (as
// GetFullPathNameW resolves it against the working folder): `path` itself
// while `full` is shorter than verbatim_from, otherwise `full` in the
// verbatim form, \\?\C:\... or \\?\UNC\server\share\...
std::wstring system_path(std::wstring path, std::wstring_view full);

// The system's form of a UTF-8 (or WTF-8) path: system_path of it and of its
// full path. InvalidInput for a path that holds a NUL.
std::expected<std::wstring, IoError> wide_path(std::string_view path);

}  // namespace converter::sys::win32
