// The async runtime: one thread per running task, with a cache of idle threads, so a task that
// waits forever never delays another one. Sleeps go through a replaceable Clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/shell.h"

namespace quillbox::shell {

// The steady clock; sleeps wait on a condition variable so shutdown can wake them.
class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  bool sleep_until(std::chrono::steady_clock::time_point deadline) override;
  void interrupt() override;

  // Waits (at most `timeout`) until at least `count` sleeps are waiting.
  bool wait_for_sleepers(size_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable sleepers_changed_;
  size_t sleepers_ = 0;
  bool interrupted_ = false;
};

class ThreadRuntime : public Runtime {
 public:
  // An idle thread waits this long for a new task before it ends.
  explicit ThreadRuntime(std::chrono::milliseconds idle_keep = std::chrono::seconds(30));
  // Shuts down: idle threads end and are waited for, sleeps answer false; running tasks are
  // left to finish on their own (detached), so the process never waits for a task that blocks
  // forever.
  ~ThreadRuntime() override;

  void spawn(std::function<void()> task) override;
  std::chrono::steady_clock::time_point now() override;
  bool sleep(std::chrono::steady_clock::duration d) override;
  void set_clock(std::shared_ptr<Clock> clock) override;

  void shutdown();
  size_t thread_count() const;  // running and idle threads
  size_t idle_count() const;
  // Waits (at most `timeout`) until no more than `count` tasks are running; every other thread
  // is idle, and whatever its task held has been released.
  bool wait_for_tasks(size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillbox::shell
