#include "caret/timing.h"

#include <thread>

namespace quillbox::caret {

namespace {

class SystemTiming final : public Timing {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(Duration d) override {
    std::this_thread::sleep_for(d);
    return true;
  }
};

}  // namespace

Timing& system_timing() {
  // Never destroyed: detached threads may still sleep on it while the process exits.
  static auto* timing = new SystemTiming();
  return *timing;
}

}  // namespace quillbox::caret
