// Threads on POSIX.
#include <pthread.h>

#include <functional>
#include <memory>

#include "sys/io_error.h"
#include "sys/thread.h"

namespace converter::sys {

// Runs a callable on a new thread: start allocates the state on the heap, run_thread borrows it,
// and Join frees it.
struct Thread::State {
  std::function<void()> body;
  pthread_t id;
};

namespace {

// An exception that leaves the body ends the process, because of noexcept.
void* run_thread(void* state) noexcept {
  static_cast<Thread::State*>(state)->body();
  return nullptr;
}

}  // namespace

std::expected<Thread, IoError> Thread::start(std::function<void()> body) {
  auto state = std::make_unique<State>(State{std::move(body), {}});
  // pthread_create gives its error back instead of setting errno.
  if (int error = ::pthread_create(&state->id, nullptr, run_thread, state.get()); error != 0) {
    // No thread runs here, so the unique_ptr frees the state.
    return std::unexpected(IoError::os(error));
  }
  return Thread(state.release());
}

void Thread::Join::operator()(State* state) const {
  ::pthread_join(state->id, nullptr);
  // Only after the join, since the thread runs the body stored in it.
  delete state;
}

}  // namespace converter::sys
