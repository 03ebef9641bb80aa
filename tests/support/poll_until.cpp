/*
 * Asks a condition repeatedly until it holds or a deadline, fixed once at entry, has passed.
 */
#include "poll_until.h"

#include <algorithm>
#include <thread>

namespace quillbox::testing {

bool poll_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Never sleeps past the deadline, so the last question comes at the bound even when every is
    // longer.
    std::this_thread::sleep_for(std::min(every, deadline - now));
  }
}

}  // namespace quillbox::testing
