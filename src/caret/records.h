// What the caret work keeps for the whole process: the front application and the focused field
// of the last usable caret (written by the caret loop, read by the capture and the paste-back),
// the process ids already switched to full accessibility, the end-marker function, and the turn
// queue that lets one capture or paste-back at a time use the pasteboard and the synthetic keys.
//
// The program has one set of records (`process_records()`); a test makes its own so that no
// test sees what another one left behind.
//
// Lock order: the settings lock may be held while `front_app` is taken (the caret loop's
// hidden-application filter); every other lock here is taken alone, only to copy or store a
// value, and never while waiting for another application or for the main thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/app_state.h"
#include "app/guarded.h"
#include "caret/ax_access.h"
#include "platform/workspace.h"

namespace quillbox::caret {

// The field of the last usable caret, kept for the capture and the paste-back. The record holds
// one reference to each element until a later pass replaces it.
struct FocusTarget {
  ax::Ref element;      // the focused element
  ax::Ref app_element;  // its application's element (messaging timeout 0.25 s)
  int32_t pid = 0;      // the application's process id
};

// What the last capture read through the Accessibility facility, kept for the paste-back so
// that it overwrites exactly that: the element, the range of its text that was taken (UTF-16
// units; absent when the element did not tell it), the text read there (UTF-8), the capture's
// mode, and whether select-all in the element selects its whole value (false for a paragraph
// of a larger document, where Cmd+A reaches text the panel never showed).
struct CapturedText {
  ax::Ref element;
  std::optional<ax::Range> range;
  std::string text;
  CaptureMode mode = CaptureMode::None;
  bool whole_text = true;
};

// Grants turns in the order they were asked for: a thread that asks while another holds a turn
// waits until every earlier turn has ended.
class TurnQueue {
 public:
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class TurnQueue;
    explicit Turn(TurnQueue& queue) : queue_(queue) {}
    TurnQueue& queue_;
  };

  // Waits for this caller's turn; the turn lasts as long as the returned object.
  [[nodiscard]] Turn take();
  // Turns asked for and not yet ended, the one being served included.
  uint64_t outstanding();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

struct Records {
  Guarded<std::optional<FrontApp>> front_app;
  Guarded<std::optional<FocusTarget>> focus_target;
  // Written by every capture: absent after one through the clipboard (what select-all selected
  // was copied and shown) or one that was not active.
  Guarded<std::optional<CapturedText>> captured;
  // Process ids whose application element has been switched to full accessibility. Only grows.
  Guarded<std::set<int32_t>> ax_enabled_pids;
  EndMarkerSlot end_marker;
  // Captures through the clipboard and paste-backs, one at a time in arrival order.
  TurnQueue exchange;
};

// The program's records, made on first use and never destroyed (detached threads use them
// until the process ends).
Records& process_records();

// A copy of the front-application record, or nothing when no caret has been found yet.
std::optional<FrontApp> current_front_app(Records& records);

// The frontmost application as the workspace reports it now.
struct FrontmostApp {
  int32_t pid = 0;
  std::string bundle_id;  // empty when the application has none
};
std::optional<FrontmostApp> frontmost_app(platform::Workspace& workspace);

}  // namespace quillbox::caret
