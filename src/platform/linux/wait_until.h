// Waiting in the desktop adapter tests: polls a condition until it holds or a bound has passed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillbox::platform::linux_os {

// Polls `done` every `every` until it holds (true) or `limit` has passed (then its last answer).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace quillbox::platform::linux_os
