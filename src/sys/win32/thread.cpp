// Threads on Windows.
#include <windows.h>

#include <functional>
#include <memory>

#include "sys/io_error.h"
#include "sys/thread.h"
#include "sys/win32/win32.h"

namespace converter::sys {

// Runs a function on a Windows thread through heap state that both threads reach by pointer: start
// fills it, run_thread calls its body, and Join waits for the thread's end before freeing it.
struct Thread::State {
  std::function<void()> body;
  win32::Handle thread;
};

namespace {

// An exception that escapes the body ends the process through std::terminate, because of noexcept.
DWORD WINAPI run_thread(void* state) noexcept {
  static_cast<Thread::State*>(state)->body();
  return 0;
}

}  // namespace

std::expected<Thread, IoError> Thread::start(std::function<void()> body) {
  auto state = std::make_unique<State>(State{std::move(body), {}});
  // CreateThread gives NULL, not INVALID_HANDLE_VALUE, when it fails.
  HANDLE h = ::CreateThread(nullptr, 0, run_thread, state.get(), 0, nullptr);
  if (!h) return std::unexpected(win32::last_error());
  // The new thread may already be running here; run_thread touches only body, so this write does
  // not race with it.
  state->thread.reset(h);
  return Thread(state.release());
}

void Thread::Join::operator()(State* state) const {
  ::WaitForSingleObject(state->thread.get(), INFINITE);
  delete state;
}

}  // namespace converter::sys
