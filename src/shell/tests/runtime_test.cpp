// The async runtime: tasks never wait for each other; sleeps follow the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "poll_until.h"
#include "shell/manual_clock.h"
#include "shell/runtime.h"

namespace quillbox::shell {
namespace {

using namespace std::chrono_literals;
using quillbox::testing::poll_until;

// A gate the parked tasks wait on; opened at the end so no thread outlives the test's data.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(Runtime, ParkedTasksDoNotDelayANewOne) {
  ThreadRuntime rt;
  auto gate = std::make_shared<Gate>();
  constexpr int kParked = 32;
  std::latch parked(kParked);
  for (int i = 0; i < kParked; ++i) {
    rt.spawn([gate, &parked] {
      parked.count_down();
      gate->wait();  // an endless stream, as far as the runtime knows
    });
  }
  parked.wait();  // all 32 are running at the same time
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  gate->release();
}

TEST(Runtime, IdleThreadsAreReused) {
  ThreadRuntime rt;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    rt.spawn([&] { done.set_value(); });
    done.get_future().wait();
    // Wait until the worker is back in the idle list before the next spawn.
    poll_until([&] { return rt.idle_count() != 0; }, 1s);
  }
  EXPECT_EQ(rt.thread_count(), 1u);
}

TEST(Runtime, WaitForTasksCountsTheTasksStillRunning) {
  ThreadRuntime rt;
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::latch>(2);
  for (int i = 0; i < 2; ++i) {
    rt.spawn([gate, started] {
      started->count_down();
      gate->wait();
    });
  }
  started->wait();
  EXPECT_FALSE(rt.wait_for_tasks(1, 0ms));
  EXPECT_TRUE(rt.wait_for_tasks(2, 0ms));
  gate->release();
  EXPECT_TRUE(rt.wait_for_tasks(0, 10s));
  EXPECT_EQ(rt.thread_count(), 2u);  // kept for the next tasks, idle
}

TEST(Runtime, ManualClockDecidesWhenSleepsEnd) {
  ThreadRuntime rt;
  auto clock = std::make_shared<ManualClock>();
  rt.set_clock(clock);
  const auto start = rt.now();
  std::atomic<bool> woke{false};
  std::promise<bool> answer;
  rt.spawn([&] {
    bool r = rt.sleep(6h);
    woke = true;
    answer.set_value(r);
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  clock->advance(6h - 1s);
  // An advance returns once the sleeps it ended have returned: this one has not.
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_FALSE(woke);  // still asleep one second before its deadline
  clock->advance(1s);
  EXPECT_EQ(clock->sleepers(), 0u);
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(rt.now() - start, 6h);
}

TEST(Runtime, ShutdownWakesSleepersWithFalse) {
  auto rt = std::make_unique<ThreadRuntime>();
  auto clock = std::make_shared<ManualClock>();
  rt->set_clock(clock);
  std::promise<bool> answer;
  rt->spawn([&] { answer.set_value(rt->sleep(24h)); });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  rt->shutdown();
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_FALSE(rt->sleep(1ms));  // and every later sleep
}

TEST(Runtime, SteadyClockSleepsAndCanBeInterrupted) {
  auto clock = std::make_shared<SteadyClock>();
  const auto before = clock->now();
  EXPECT_TRUE(clock->sleep_until(before + 1ms));
  EXPECT_GE(clock->now() - before, 1ms);
  // A day's sleep on a thread of its own, left behind if the interruption never reaches it.
  std::promise<bool> answer;
  std::future<bool> interrupted = answer.get_future();
  std::thread([clock, answer = std::move(answer)]() mutable {
    answer.set_value(clock->sleep_until(clock->now() + 24h));
  }).detach();
  // Interrupted while it waits, not before it began.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  clock->interrupt();
  ASSERT_EQ(interrupted.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(interrupted.get());
}

// Per-thread state whose clean-up at thread end is slow, as a TLS library's may be under load.
struct SlowThreadState {
  std::atomic<bool>* ended = nullptr;
  ~SlowThreadState() {
    if (!ended) return;
    std::this_thread::sleep_for(200ms);
    ended->store(true);
  }
};

TEST(Runtime, ShutdownReturnsOnceIdleThreadsHaveEndedWithTheirThreadLocalCleanUp) {
  std::atomic<bool> ended{false};
  ThreadRuntime rt;
  std::promise<void> ran;
  rt.spawn([&] {
    thread_local SlowThreadState state;
    state.ended = &ended;
    ran.set_value();
  });
  ran.get_future().wait();
  poll_until([&] { return rt.idle_count() != 0; }, 10s);
  ASSERT_EQ(rt.idle_count(), 1u);
  rt.shutdown();
  // Nothing of the idle thread runs after shutdown: the process may exit right here.
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(rt.thread_count(), 0u);
}

TEST(Runtime, DestroyingTheRuntimeDoesNotWaitForABlockedTask) {
  auto gate = std::make_shared<Gate>();
  auto destroyed = std::async(std::launch::async, [gate] {
    auto started = std::make_shared<std::latch>(1);
    ThreadRuntime rt;
    rt.spawn([gate, started] {
      started->count_down();
      gate->wait();
    });
    started->wait();
  });  // the runtime is destroyed while its task is blocked
  const bool returned = destroyed.wait_for(10s) == std::future_status::ready;
  gate->release();  // a destructor that waits for the task ends now, and the test with it
  EXPECT_TRUE(returned) << "destroying the runtime waited for its blocked task";
}

}  // namespace
}  // namespace quillbox::shell
