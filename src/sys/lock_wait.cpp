// The bounded wait for another's lock of a file.
#include "sys/lock_wait.h"

#include <chrono>
#include <thread>

#include "sys/replace.h"
#include "sys/testing/fault.h"

namespace converter::sys {

bool pause_for_lock(int& waited_ms, bool& told, const std::function<void()>& tell) {
  if (waited_ms >= temporary_wait_ms) return false;
  if (!told && tell) tell();
  told = true;
  if (fault::pause) {
    fault::pause(lock_poll_ms);
    waited_ms += lock_poll_ms;
    return true;
  }
  // The time the pause took, which a busy system makes longer than asked:
  // the budget is one of time.
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(lock_poll_ms));
  auto took = std::chrono::steady_clock::now() - start;
  waited_ms += static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  return true;
}

}  // namespace converter::sys
