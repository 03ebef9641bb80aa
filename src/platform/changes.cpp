/*
 * Counter for facilities without notices: each count() call advances it, so callers never see it
 * stand still and never block.
 */
#include "platform/changes.h"

#include <atomic>

namespace quillbox::platform {

namespace {

class PolledChanges final : public Changes {
 public:
  uint64_t count() override { return count_.fetch_add(1) + 1; }
  void wait_while(uint64_t /*seen*/) override {}
  void notify() override { count_.fetch_add(1); }

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace

std::shared_ptr<Changes> make_polled_changes() { return std::make_shared<PolledChanges>(); }

}  // namespace quillbox::platform
