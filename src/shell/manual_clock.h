// A clock that moves only when the test moves it, for the async runtime's sleeps.
//
//   auto clock = std::make_shared<ManualClock>();
//   app.runtime().set_clock(clock);
//   app.runtime().spawn([&] { app.runtime().sleep(std::chrono::hours(6)); ... });
//   ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(5)));
//   clock->advance(std::chrono::hours(6));  // the task wakes up
//
// Thread-safe. A sleep whose deadline has passed returns at once; interrupt() (the runtime
// shutting down) makes every sleep answer false.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "shell/shell.h"

namespace quillbox::shell {

class ManualClock : public Clock {
 public:
  // Starts at an arbitrary fixed point, well after the steady clock's epoch.
  ManualClock();

  std::chrono::steady_clock::time_point now() override;
  bool sleep_until(std::chrono::steady_clock::time_point deadline) override;
  void interrupt() override;

  void advance(std::chrono::steady_clock::duration d);
  // How many sleeps are waiting now.
  size_t sleepers();
  // Waits (in real time, at most `timeout`) until at least `count` sleeps are waiting.
  bool wait_for_sleepers(size_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_;
  size_t sleepers_ = 0;
  bool interrupted_ = false;
};

}  // namespace quillbox::shell
