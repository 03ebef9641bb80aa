// Notice of change: whether what the desktop facilities answer may differ from what they
// answered before, so that a caller who asks the same questions on a rhythm (the caret loop,
// every 150 ms) can sleep through the rounds that would find every answer as it was.
//
// `count()` grows with every notice the facilities take in (an application's event, a window
// that moved, drew or came to the front, a connection that was lost) and with every answer that
// was not one they keep (a request to an application or the window system, an answer that holds
// only for a while). When it did not grow across a round of questions, every answer of that
// round came from what the facilities keep, and the same questions will get the same answers
// until the next notice: `wait_while` blocks until then.
//
// Facilities that learn of nothing by notice (the simulated desktop, the unavailable adapters)
// answer a count that grows at every call, so their callers ask again on their rhythm.
//
// Threads: every member may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>

namespace quillbox::platform {

class Changes {
 public:
  virtual ~Changes() = default;
  virtual uint64_t count() = 0;
  // Returns once count() differs from `seen` (at once when it already does).
  virtual void wait_while(uint64_t seen) = 0;
  // Something the caller's answers depend on changed outside the facilities (the program's own
  // settings): a notice like the facilities' own.
  virtual void notify() = 0;
};

// The changes of facilities that learn of nothing by notice.
std::shared_ptr<Changes> make_polled_changes();

}  // namespace quillbox::platform
