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
  Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Runs `body` on a new thread, or gives the system's error when it cannot
  // start one.
  static std::expected<Thread, IoError> start(std::function<void()> body);
  // Waits for the thread's end; does nothing when there is no thread.
  void join();
  bool joinable() const { return state_ != nullptr; }

  struct State;

 private:
  explicit Thread(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace converter::sys
