// Inside the platform layer on Windows: the pieces a replacement is made of:
// the lock of a file, the bounded wait for it, writing in place, and what
// killed runs left in the folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "sys/sys_win32.h"

namespace converter::sys::win32 {

enum class Lock { Taken, Held, Unsupported };
Lock try_lock(HANDLE h);
// Closing would release it as well, but only when the system gets to it.
void unlock(HANDLE h);

// Waits for another run's lock at most `temporary_wait_ms`, telling
// `on_wait` before the first pause.
class Wait {
 public:
  explicit Wait(const std::function<void()>& on_wait);
  // Pauses once; false, without pausing, once the bound is reached.
  bool pause();

 private:
  std::uint64_t waited() const;
  const std::function<void()>& on_wait_;
  ULONGLONG start_;
  std::uint64_t paused_ = 0;
  bool told_ = false;
};

bool seek(HANDLE h, std::uint64_t to);
// Makes the file open as `h` at least `size` bytes long, so that a full disk
// fails here and not in the middle of the content; the file position goes
// back to its start.
std::expected<void, IoError> reserve(HANDLE h, std::uint64_t size);
// Copies all of `from` from its start to `to` at its position.
std::expected<void, IoError> copy_content(HANDLE from, HANDLE to);
// Remote volumes report delayed write errors only to a flush before the close.
std::expected<void, IoError> flush_if_remote(HANDLE h);
bool disk_full(DWORD error);

// What a killed run, an older version or a colleague left under `name`: a
// link itself, never what it leads to, opened to be removed.
Handle open_leftover(const std::wstring& name);
// Whether the leftover open as `h` is held by a live run's lock.
bool held_by_run(HANDLE h);

// Where a name went in the start folder: the temporary and backup files
// beside the summaries and the private folders of earlier runs, each
// removed where nobody holds it and this run may. An earlier run's backup
// whose summary is missing (killed between its two renames) goes back
// first. Gives the names that stay.
std::vector<std::string> sweep_leftovers(HANDLE folder, const std::wstring& folder_path,
                                         const std::string& shown_prefix);

// Test seam: called at each step of a replacement with its name, so that a
// test can stop the process there as a kill would.
inline std::function<void(const char* step)> on_step;
inline void step(const char* name) {
  if (on_step) on_step(name);
}

}  // namespace converter::sys::win32
