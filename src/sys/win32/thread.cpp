// Threads on Windows.
#include <windows.h>

#include <functional>
#include <memory>

#include "sys/io_error.h"
#include "sys/thread.h"
#include "sys/win32/win32.h"

namespace converter::sys {

using namespace win32;

struct Thread::State {
  std::function<void()> body;
  HANDLE handle = nullptr;
};

namespace {

DWORD WINAPI run_thread(void* state) noexcept {
  static_cast<Thread::State*>(state)->body();
  return 0;
}

}  // namespace

Thread::Thread() = default;
Thread::Thread(std::unique_ptr<State> state) : state_(std::move(state)) {}
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  join();
  state_ = std::move(other.state_);
  return *this;
}

Thread::~Thread() { join(); }

std::expected<Thread, IoError> Thread::start(std::function<void()> body) {
  auto state = std::make_unique<State>(State{std::move(body), nullptr});
  state->handle = ::CreateThread(nullptr, 0, run_thread, state.get(), 0, nullptr);
  if (!state->handle) return std::unexpected(last_error());
  return Thread(std::move(state));
}

void Thread::join() {
  if (!state_) return;
  ::WaitForSingleObject(state_->handle, INFINITE);
  ::CloseHandle(state_->handle);
  state_.reset();
}

}  // namespace converter::sys
