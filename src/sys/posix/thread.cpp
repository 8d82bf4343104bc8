// Threads on POSIX.
#include <pthread.h>

#include <functional>
#include <memory>

#include "sys/io_error.h"
#include "sys/thread.h"

namespace converter::sys {

struct Thread::State {
  std::function<void()> body;
  pthread_t id;
};

namespace {

void* run_thread(void* state) noexcept {
  static_cast<Thread::State*>(state)->body();
  return nullptr;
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
  auto state = std::make_unique<State>(State{std::move(body), {}});
  // pthread_create gives its error back instead of setting errno.
  if (int error = ::pthread_create(&state->id, nullptr, run_thread, state.get()); error != 0) {
    return std::unexpected(IoError::os(error));
  }
  return Thread(std::move(state));
}

void Thread::join() {
  if (!state_) return;
  ::pthread_join(state_->id, nullptr);
  state_.reset();
}

}  // namespace converter::sys
