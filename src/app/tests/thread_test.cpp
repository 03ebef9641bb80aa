// Detached threads: counted from the start until their body and what it held are gone.
#include "app/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace quillbox {
namespace {

using namespace std::chrono_literals;

// Sets its flag when the body's captures are destroyed.
struct Held {
  explicit Held(std::atomic<bool>* flag) : released(flag) {}
  ~Held() { released->store(true); }
  std::atomic<bool>* released;
};

TEST(DetachedThreads, RunningUntilTheBodyAndWhatItHeldAreGone) {
  const size_t before = running_detached_threads();
  std::atomic<bool> released{false};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto held = std::make_shared<Held>(&released);
  ASSERT_TRUE(start_detached([held = std::move(held), opened] {
    opened.wait();
    (void)held;
  }));
  // Counted as soon as the call returns, whether or not the thread has begun.
  EXPECT_EQ(running_detached_threads(), before + 1);
  gate.set_value();
  for (int i = 0; i < 10000 && running_detached_threads() != before; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(running_detached_threads(), before);
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace quillbox
