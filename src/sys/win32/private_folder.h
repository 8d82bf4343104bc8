// Inside the platform layer on Windows: files made and renamed through held
// folder handles, and the private folder in which a replacement writes its
// temporary file, where only the user running can change names.
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/io_error.h"
#include "sys/win32/security.h"
#include "sys/win32/win32.h"

namespace converter::sys::win32 {

// Opens or creates `name` inside the folder open as `dir`, by that handle
// (NtCreateFile with a RootDirectory): no path above it is looked up again.
// `rights`, where given, is the new file's owner-independent DACL; a
// directory with FILE_DIRECTORY_FILE in `options`. Sets the Win32 error.
Handle open_in(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share,
               ULONG disposition, ULONG options, const FileSecurity* rights);

// Renames the file open as `h` (with DELETE access) to `name` in the folder
// open as `dir`, by handle: a 0 or the Win32 error (ERROR_ALREADY_EXISTS
// where something has the name and `replace` is false).
DWORD rename_into(HANDLE h, HANDLE dir, std::wstring_view name, bool replace);

// Removes the file open as `h`, which needs DELETE access.
bool delete_open(HANDLE h);

// The rights of the private folder and of a temporary file made in it: the
// user running alone, protected, and nothing inheritable, so that nothing
// made in it without its own DACL comes out owner-only by accident.
FileSecurity owner_only();

// Whether `name` is a private folder's: private_folder_prefix and a
// number in hex.
bool is_private_folder_name(std::wstring_view name);

// The names in the folder open as `dir`, "." and ".." left out.
std::vector<std::wstring> names_in(HANDLE dir);

// A folder that the run makes inside a summary's folder for its temporary
// files, owner-only and hidden, held open without sharing deletion so that
// nobody can rename or remove it meanwhile; removed with what it holds when
// it goes.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  PrivateFolder(PrivateFolder&& other) noexcept
      : dir_(std::move(other.dir_)), name_(std::move(other.name_)) {}
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  ~PrivateFolder() { remove(); }

  // Makes one in the folder open as `parent`.
  static std::expected<PrivateFolder, IoError> make(HANDLE parent);
  // An earlier run's, opened with DELETE access, to be removed.
  static PrivateFolder adopt(Handle dir);
  HANDLE get() const { return dir_.get(); }
  bool valid() const { return dir_.valid(); }
  // Removes what it holds and itself; whether it is gone.
  bool remove();
  // Lets it go and leaves it where it is, holding the only complete copy
  // of a new content; the next run's sweep removes it.
  void keep() { dir_.reset(); }
  // Its name in the folder that holds it.
  const std::wstring& name() const { return name_; }

 private:
  Handle dir_;
  std::wstring name_;
};

// Test seam: the rights each temporary file is made with, as the system is
// given them.
inline std::function<void(const FileSecurity&)> on_temporary_rights;

}  // namespace converter::sys::win32
