// Inside the platform layer on Windows: the pieces a replacement is made of:
// the lock of a file, the bounded wait for it, writing in place, and what
// killed runs left in the folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sys/io_error.h"
#include "sys/lock_wait.h"
#include "sys/replace.h"
#include "sys/win32/private_folder.h"
#include "sys/win32/win32.h"

namespace converter::sys::win32 {

// What one try for the lock of a file found: taken now, held by another
// (the lock is then waited for), or no locks on the file system.
enum class LockTry { Taken, Held, Unsupported };
LockTry try_lock(HANDLE h);
// Closing would release it as well, but only when the system gets to it.
void unlock(HANDLE h);

// The lock of a file as this run holds it, through the handle it was taken
// with, which must stay open as long as it; released when it goes.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~FileLock() { reset(); }
  // One try for the lock of the file open as `h`, held by this where it is
  // taken; one held before is released first.
  LockTry take(HANDLE h) {
    reset();
    LockTry got = try_lock(h);
    if (got == LockTry::Taken) h_ = h;
    return got;
  }
  void reset() {
    if (h_) unlock(std::exchange(h_, nullptr));
  }
  // For a handle about to be closed, which releases the lock itself.
  void leave_to_close() { h_ = nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// A wait for another's lock, as pause_for_lock bounds it: `on_wait` is
// told before its first pause.
class Wait {
 public:
  Wait(std::function<void()> on_wait, int& waited_ms)
      : on_wait_(std::move(on_wait)), waited_ms_(waited_ms) {}
  // Pauses once; false, without pausing, once the budget is spent.
  bool pause() { return pause_for_lock(waited_ms_, told_, on_wait_); }

 private:
  std::function<void()> on_wait_;
  int& waited_ms_;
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
// Removes the leftover at `path` where no live run holds it; whether
// nothing has the name afterwards.
bool remove_leftover(const std::wstring& path);

// What earlier runs left in the folder open as `folder` (at `folder_path`):
// the temporary and backup files beside the summaries (….txt.tmp,
// ….txt.old.tmp) of any name and the private folders of earlier runs, each
// removed where nobody holds it and this run may; `own` is this run's. An
// earlier run's backup whose summary is missing (killed between its two
// renames) goes back first. Gives the names that stay, after `shown_prefix`.
std::vector<std::string> sweep_leftovers(HANDLE folder, const std::wstring& folder_path,
                                         const std::string& shown_prefix, HANDLE own);
// Whether a live run of the user running holds a private folder in the
// folder at `folder_path`, other than `own`.
bool live_run_in(HANDLE folder, const std::wstring& folder_path, HANDLE own);

}  // namespace converter::sys::win32

namespace converter::sys {

// What one run's replacements in one folder share.
struct Replacements::Impl {
  std::string folder;
  std::wstring folder_path;             // in the system's form, ending in a separator
  win32::Handle dir;                    // the folder, held
  win32::PrivateFolder private_folder;  // made at the first need
  int waited_ms = 0;                    // of the whole run
  // The private folder, made now where it is not yet.
  std::expected<HANDLE, IoError> private_dir();
};

}  // namespace converter::sys

namespace converter::sys::win32 {

// Test seam: called at each step of a replacement with its name, so that a
// test can stop the process there as a kill would.
inline std::function<void(const char* step)> on_step;
inline void step(const char* name) {
  if (on_step) on_step(name);
}

}  // namespace converter::sys::win32
