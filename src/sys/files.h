// Files by name or through an open directory: reading them whole, their
// identity, and what the file system takes for one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "sys/readers.h"

namespace converter::sys {

// A directory the walk holds open; each platform defines it.
struct OpenDir;

// A file to open: its path, and where the walk has the directory that holds
// it open, that directory and the file's name in it. Opening through the
// directory works whatever the length of the whole path and spares the
// system a lookup of every component (on Windows, the directory's full path
// and the name as listed are joined: every name reaches the system exactly).
// Without a directory, `path` is used. A plain path converts to one.
struct FileRef {
  FileRef(std::string path) : path(std::move(path)) {}
  FileRef(const char* path) : path(path) {}
  FileRef(std::string path, std::shared_ptr<const OpenDir> dir, std::string name)
      : path(std::move(path)), dir(std::move(dir)), name(std::move(name)) {}

  std::string path;
  std::shared_ptr<const OpenDir> dir;
  std::string name;
};

// Opens `file` read-only (others may go on reading, writing and deleting it)
// and reads it whole into `buffer`, up to its end even when it changes size
// meanwhile. Only what is a regular file when it is opened is read, so that
// a name swapped after the listing cannot make the run hang or read from
// elsewhere: a link is not followed but fails (POSIX: ELOOP; Windows: 1921),
// and a FIFO, device or directory fails as well (POSIX: EINVAL, "Invalid
// argument", a directory EISDIR; Windows: 87, a directory 5). The size the system reports only ends the reading when
// the bytes read reach it; otherwise reading goes on until a read gives
// nothing, as file systems that report 0 (procfs) or read short demand.
// The buffer is replaced by a larger one when needed and keeps at least
// `read_spare` bytes beyond the text; one sized here for the file's
// length is not replaced unless the file grows. The text lives in `buffer`.
// It is read `read_piece` bytes at a time; after each read, `on_read` (when
// given) sees the text read so far where it stands in `buffer`, so that a
// large file can be worked through while the piece just read is still in the
// processor's cache. Bytes it has seen may be changed by it; they are kept
// when the buffer is replaced. Where `readers` is given, it is set to who may
// read the file, taken from the open file.
std::expected<std::string_view, IoError> read_file(
    const FileRef& file, PageBuffer& buffer,
    const std::function<void(std::string_view)>& on_read = {}, Readers* readers = nullptr);
inline constexpr std::size_t read_spare = 2;
inline constexpr std::size_t read_piece = 1 << 20;

// Opens `file` as read_file does and reads no more than its first `most`
// bytes, once: for telling from its start what a file that is not read
// whole may be.
std::expected<std::string, IoError> read_start(const FileRef& file, std::size_t most);

// Which file an open file is: device and inode on POSIX; on Windows the
// volume serial number and the 128-bit file id (FILE_ID_INFO), or the 64-bit
// file index where the volume gives no 128-bit one. Where the system gives
// none, or gives 0, a file has no FileId: it is unknown.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  auto operator<=>(const FileId&) const = default;
};

// A key under which the file system takes two names for one: the name
// itself on POSIX, its upper case on Windows, which compares names without
// regard to case.
std::string name_key(std::string_view name);

// Whether a metadata query for `path`, following links, succeeds.
bool exists(const std::string& path);

// Makes sure `path` is a directory, creating it and missing parents.
std::expected<void, IoError> create_dir_all(const std::string& path);

}  // namespace converter::sys
