// Listing folders on Windows for the walk: a folder is its full path in the
// verbatim form and a FindFirstFileExW listing.
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/listing.h"
#include "sys/walk.h"
#include "sys/win32/win32.h"

namespace converter::sys {

using namespace win32;

namespace {

WalkEntry::Type type_of(const WIN32_FIND_DATAW& data) {
  // Symbolic links and junctions are name surrogates; other reparse points
  // (placeholders of cloud files, deduplicated files) are what they contain.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      IsReparseTagNameSurrogate(data.dwReserved0)) {
    return WalkEntry::Type::Symlink;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return WalkEntry::Type::Directory;
  return WalkEntry::Type::File;
}

bool is_dot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

}  // namespace

std::expected<std::shared_ptr<OpenDir>, IoError> open_dir(const OpenDir* parent,
                                                          const std::string& name,
                                                          std::string_view path, bool list) {
  auto listing = std::make_shared<OpenDir>();
  if (!parent) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(std::move(wide.error()));
    listing->path = std::move(*wide);
  } else if (name == "..") {
    listing->path = win32::system_path(L"..", parent->path);
  } else {
    listing->path = win32::child_path(parent->path, to_wide(name));
  }
  if (!list) return listing;
  std::wstring pattern = win32::child_path(listing->path, L"*");
  listing->find.reset(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &listing->first,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!listing->find.valid()) {
    // Nothing matched at all: an empty drive root, which has no "." either.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return listing;
    return std::unexpected(last_error());
  }
  listing->first_pending = true;
  return listing;
}

DirId dir_id(const OpenDir&) { return {}; }

bool lists_ahead_safely() { return false; }

std::expected<bool, IoError> read_listing(OpenDir& listing, ListedChild& out) {
  if (!listing.find.valid()) return false;
  WIN32_FIND_DATAW next;
  for (;;) {
    const WIN32_FIND_DATAW* data = &listing.first;
    if (listing.first_pending) {
      listing.first_pending = false;
    } else if (::FindNextFileW(listing.find.get(), &next)) {
      data = &next;
    } else {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return false;
      return std::unexpected(last_error());
    }
    if (is_dot(data->cFileName)) continue;
    out.path_name = from_wide(data->cFileName, false);
    out.name = from_wide(data->cFileName, true);
    out.type = type_of(*data);
    return true;
  }
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

std::expected<WalkEntry::Type, IoError> root_type(const std::string& root) {
  auto wide = wide_path(root);
  if (!wide) return std::unexpected(std::move(wide.error()));
  DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  // The root is walked even when reached through a link: the working
  // directory of a user's shell may well be one.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? WalkEntry::Type::Directory
                                                 : WalkEntry::Type::File;
}

}  // namespace converter::sys
