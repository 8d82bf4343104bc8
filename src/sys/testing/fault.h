// Faults the tests inject into the platform layer, to show what file systems
// and consoles do that a local disk does not, and the guard that sets one.
// Included only by the platform's own files and by the tests; not for the
// converter itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sys/files.h"
#include "sys/io_error.h"

namespace converter::sys::fault {

// When set: every read of read_file gives at most this many bytes, and the
// file's size reads as 0, as on procfs, sysfs and some network file systems.
inline std::optional<std::size_t> short_reads;
// When set: the next OutputFile::close fails with this error after closing.
inline std::optional<IoError> failing_close;
// When set: the next rename of a ReplacedFile::commit fails with this error
// instead of renaming. On Windows 1177 (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
// fails the second of the commit's two renames, after the old file went
// aside; any other code fails the first and changes nothing.
inline std::optional<IoError> failing_rename;
// When set: the identity that ReplacedFile gives for the file a path names,
// in place of the system's (none: unknown).
inline std::function<std::optional<FileId>(const std::string& path)> file_ids;
// When set: called in place of each pause of a replacement waiting for a
// lock, with its length in milliseconds.
inline std::function<void(int ms)> pause;
// When set: called after a replacement's temporary file is closed and
// before it is renamed, while the lock is held.
inline std::function<void()> before_rename;
// When set: the next reservation of room for writing in place fails with
// this error instead.
inline std::optional<IoError> failing_reserve;
// When set: the next write of a copy in place, after a refused rename,
// fails with this error after writing the first half of the content.
inline std::optional<IoError> failing_copy;
// The injected failure, taken once; used by the platforms.
inline std::optional<IoError> take(std::optional<IoError>& injected) {
  std::optional<IoError> taken = std::move(injected);
  injected.reset();
  return taken;
}

// When set: how many processes share the console, in place of what the system says.
inline std::optional<unsigned> console_processes;
// When set: called with the longest wait in place of waiting for Enter.
inline std::function<void(int wait_ms)> enter_wait;
// When set: what output_is_console gives, in place of what the system says.
inline std::optional<bool> output_console;

// Sets a hook for its lifetime and restores the earlier value on every way
// out, a failed assertion included.
template <class T>
class Guard {
 public:
  template <class V>
  Guard(T& hook, V&& value) : hook_(hook), saved_(std::move(hook)) {
    hook_ = std::forward<V>(value);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { hook_ = std::move(saved_); }

 private:
  T& hook_;
  T saved_;
};
template <class T, class V>
Guard(T&, V&&) -> Guard<T>;

}  // namespace converter::sys::fault
