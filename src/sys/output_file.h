// A file opened for writing, and the rule for what may be written at a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sys/io_error.h"

namespace converter::sys {

class ReplacedFile;

// The most pieces one system write of OutputFile::write_all takes.
inline constexpr std::size_t max_write_pieces = 1024;

// A file opened for writing; closed when destroyed.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) {
    other.handle_ = invalid_handle;
  }
  OutputFile& operator=(OutputFile&& other) noexcept {
    OutputFile old(std::move(*this));
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~OutputFile();

  // Creates `path`, or cuts an existing regular file to length 0, for
  // writing only. Other processes may read, write and delete it meanwhile.
  // What is at the name is looked at on the open file before it is cut: a
  // link is followed only where it belongs to the user running or to the
  // folder's owner (the rule of Linux's protected_symlinks; on Windows a
  // reparse point likewise), else fails (POSIX: ELOOP); a FIFO or socket,
  // and a device but where the user's own link leads to it (/dev/null), is
  // never written and never waited for, but fails (POSIX: EINVAL).
  static std::expected<OutputFile, IoError> create(const std::string& path);
  // Takes over a descriptor (a handle on Windows) already open for writing,
  // whatever it leads to: a pipe in a test of the writes, which create()
  // no longer opens.
  static OutputFile adopt(std::intptr_t handle) { return OutputFile(handle); }

  // All of `bytes`, in as many system writes as it takes; an interrupted write
  // is retried, a write that takes nothing is WriteZero.
  std::expected<void, IoError> write_all(std::string_view bytes);
  // All of `pieces`, one after the other, as if joined: gathered into system
  // writes of up to `max_write_pieces` pieces each, with the same rules.
  std::expected<void, IoError> write_all(std::span<const std::string_view> pieces);
  // Closes the file. File systems on the network report delayed write errors
  // only here (on Windows after a flush that remote volumes get), so a
  // failure means the content may not have arrived.
  std::expected<void, IoError> close();
  bool is_open() const { return handle_ != invalid_handle; }

 private:
  friend class ReplacedFile;
  static constexpr std::intptr_t invalid_handle = -1;
  // Closes without a word, where nothing written depends on it.
  void discard();
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = invalid_handle;
};

}  // namespace converter::sys
