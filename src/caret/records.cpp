/*
 * Implements the ticket queue that serialises pasteboard users, the process-wide records, and
 * readers of the front application.
 */
#include "caret/records.h"

#include <memory>

namespace quillbox::caret {

TurnQueue::Turn TurnQueue::take() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  // A ticket is served only when every earlier turn has ended; the predicate absorbs spurious
  // wakeups.
  changed_.wait(lock, [&] { return serving_ == ticket; });
  // Built in place from a prvalue, since Turn has no copy or move.
  return Turn(*this);
}

TurnQueue::Turn::~Turn() {
  {
    std::lock_guard lock(queue_.mutex_);
    // Served count rises under the lock; all waiters wake, and only the next ticket's holder
    // proceeds.
    ++queue_.serving_;
  }
  queue_.changed_.notify_all();
}

uint64_t TurnQueue::outstanding() {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

Records& process_records() {
  static auto* records = new Records();
  return *records;
}

std::optional<FrontApp> current_front_app(Records& records) { return records.front_app.get(); }

std::optional<FrontmostApp> frontmost_app(platform::Workspace& workspace) {
  const std::shared_ptr<platform::RunningApplication> app = workspace.frontmost_application();
  if (!app) return std::nullopt;
  // An application without a bundle identifier gets an empty string.
  return FrontmostApp{app->process_identifier(), app->bundle_identifier().value_or(""),
                      app->on_this_screen()};
}

}  // namespace quillbox::caret
