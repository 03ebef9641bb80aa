// The clock and the sleeps of the caret work: the caret loop's 150 ms between passes and its
// miss timer, the copy and key delays of the capture, the activation checks and the 700 ms of
// the paste-back. The program uses the system's monotonic clock and real sleeps; tests give a
// clock that moves only when something sleeps, so every delay can be checked without waiting.
#pragma once

#include <chrono>

namespace quillbox::caret {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Timing {
 public:
  virtual ~Timing() = default;
  // A monotonic clock.
  virtual TimePoint now() = 0;
  // Blocks the calling thread for `d`. Answers false when the caller is to stop; the system's
  // timing never does, so the caret loop runs for the life of the process.
  virtual bool sleep_for(Duration d) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for. Shared by every thread.
Timing& system_timing();

}  // namespace quillbox::caret
