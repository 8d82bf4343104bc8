/*
 * Checks that a Thread runs its body on another thread and that join, destruction and assignment
 * each wait for it, using bodies that sleep before setting a flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sys/thread.h"

namespace converter::sys {
namespace {

using namespace std::chrono_literals;

// A body that is still running when the owner lets go of its thread.
auto slow_body(std::atomic<int>& done, int value) {
  // `done` is held by reference and must outlive the thread; `value` is copied because the
  // parameter dies on return.
  return [&done, value] {
    std::this_thread::sleep_for(50ms);
    done = value;
  };
}

TEST(Thread, RunsTheBodyElsewhereAndWaitsForItsEnd) {
  std::atomic<int> done = 0;
  // Not atomic, so it may be read only after join().
  std::thread::id body_thread;
  auto started = Thread::start([&] {
    body_thread = std::this_thread::get_id();
    std::this_thread::sleep_for(50ms);
    done = 1;
  });
  ASSERT_TRUE(started.has_value()) << started.error().diagnostic();
  EXPECT_TRUE(started->joinable());
  started->join();
  EXPECT_EQ(done, 1);
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_FALSE(started->joinable());
  // A second join on a finished thread must return harmlessly.
  started->join();
}

TEST(Thread, LettingGoOfARunningThreadWaitsForIt) {
  std::atomic<int> done = 0;
  {
    auto moved = Thread::start(slow_body(done, 1));
    ASSERT_TRUE(moved.has_value());
    // `owner` now holds the running body, so the closing brace must block until `done` is 1.
    Thread owner(std::move(*moved));
    EXPECT_FALSE(moved->joinable());
  }
  EXPECT_EQ(done, 1);

  auto first = Thread::start(slow_body(done, 2));
  ASSERT_TRUE(first.has_value());
  *first = Thread();
  EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace converter::sys
