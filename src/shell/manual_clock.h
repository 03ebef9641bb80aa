// A clock that moves only when the test moves it, for the async runtime's sleeps.
//
//   auto clock = std::make_shared<ManualClock>();
//   app.runtime().set_clock(clock);
//   app.runtime().spawn([&] { app.runtime().sleep(std::chrono::hours(6)); ... });
//   ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(5)));
//   clock->advance(std::chrono::hours(6));  // the task has woken up when this returns
//
// Thread-safe. A sleep whose deadline has passed returns at once; interrupt() (the runtime
// shutting down) makes every sleep answer false. Since advance() returns only once the sleeps
// it ended have returned, a sleep still counted by sleepers() right after it is one whose
// deadline is still ahead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "shell/shell.h"

namespace quillbox::shell {

class ManualClock : public Clock {
 public:
  // Starts at an arbitrary fixed point, well after the steady clock's epoch.
  ManualClock();

  std::chrono::steady_clock::time_point now() override;
  bool sleep_until(std::chrono::steady_clock::time_point deadline) override;
  void interrupt() override;

  // Moves the clock on and returns once every sleep whose deadline it reached has returned.
  void advance(std::chrono::steady_clock::duration d);
  // How many sleeps are waiting now.
  size_t sleepers();
  // Waits (in real time, at most `timeout`) until at least `count` sleeps are waiting.
  bool wait_for_sleepers(size_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_;
  std::multiset<std::chrono::steady_clock::time_point> deadlines_;  // one per waiting sleep
  bool interrupted_ = false;
};

}  // namespace quillbox::shell
