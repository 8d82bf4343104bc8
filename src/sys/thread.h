// A thread of the process, started through the platform.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "sys/io_error.h"

namespace converter::sys {

// A thread of the process. Destroying or replacing one that was not joined
// waits for its end first.
class Thread {
 public:
  Thread() = default;

  // Runs `body` on a new thread, or gives the system's error when it cannot
  // start one.
  static std::expected<Thread, IoError> start(std::function<void()> body);
  // Waits for the thread's end; does nothing when there is no thread.
  void join() { state_.reset(); }
  bool joinable() const { return state_ != nullptr; }

  // The body and the system's thread; each platform defines it.
  struct State;

 private:
  // Waits for the thread's end, then frees its state.
  struct Join {
    void operator()(State* state) const;
  };
  explicit Thread(State* state) : state_(state) {}
  std::unique_ptr<State, Join> state_;
};

}  // namespace converter::sys
