// The caret thread: every 150 ms it asks the Accessibility facility for the focused element of
// the frontmost other application; when that is an editable text field and not a password
// field, it works out where the caret is on the screen, moves that position to the end of the
// caret's visual line when it can, and keeps the bubble window just right of it. It publishes
// what it found (the front application, the focused field, the caret and `caret_active`) for
// the capture and the paste-back, and it reports every change of the Accessibility trust
// ("trust-changed" and the tray's permission line).
//
// When no usable caret has been seen for more than 400 ms in a row, the bubble hides and
// `caret_active` goes false; a shorter gap leaves both as they were.
//
// `CaretLoop::pass` is one pass without its sleep, so tests drive passes one at a time;
// `CaretLoop::run` is the loop around it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "caret/records.h"
#include "caret/timing.h"
#include "shell/shell.h"

namespace quillbox::caret {

inline constexpr Duration kPassInterval = std::chrono::milliseconds(150);
inline constexpr Duration kMissGrace = std::chrono::milliseconds(400);
inline constexpr float kMessagingTimeoutSeconds = 0.25f;
// The character route of the line-end search reads texts up to this many UTF-16 units.
inline constexpr int64_t kLineEndTextLimit = 100000;

// Bundle identifiers whose application element also gets "AXEnhancedUserInterface".
bool is_listed_browser(std::string_view bundle_id);

// The end of the caret's visual line for the caret at `y` with height `height` and the
// selection {location, length}: first through text markers, then by bisecting the characters
// between the caret and the next line feed of `text`, the element's "AXValue" as this pass read
// it (null when it has none). Nothing when neither finds it.
std::optional<double> find_line_end(ax::Accessibility& access, Records& records,
                                    const ax::Ref& element, const std::u16string* text,
                                    int64_t location, int64_t length, double y, double height);

class CaretLoop {
 public:
  // `bubble` is the bubble window, held for the life of the loop.
  CaretLoop(shell::App app, std::shared_ptr<AppState> state, shell::Window bubble, Records& records,
            Timing& timing);

  // One pass, without the sleep that precedes it in the loop.
  void pass();
  // Sleeps 150 ms and runs a pass, for as long as the timing lets it sleep (for ever with the
  // system's timing). After a pass whose every answer was a kept one (platform/changes.h), while
  // no miss is being timed, it waits for the next change first, and the pass after that comes
  // where the rhythm puts it.
  void run();

 private:
  // A found caret.
  struct Caret {
    double x = 0;
    double y = 0;
    double height = 0;
  };
  struct Found;

  std::optional<Found> find();
  void on_found(Found found);
  void on_miss();
  bool bubble_allowed();
  // Nothing of the loop's own changes with time: no miss is being timed.
  bool steady() const;
  void place_bubble(const Caret& caret);

  shell::App app_;
  std::shared_ptr<AppState> state_;
  shell::Window bubble_;
  Records& records_;
  Timing& timing_;

  std::optional<bool> last_trust_;
  bool shown_ = false;
  bool positioned_ = false;
  std::optional<Caret> last_placement_;
  double last_side_ = 0;
  std::optional<TimePoint> miss_started_;
  // The last answer of the hidden-application rule, for the list and the identifier it was
  // made for: the caret stays in one application pass after pass.
  struct HiddenAnswer {
    std::vector<HiddenApp> list;
    std::string bundle_id;
    bool hidden = false;
  };
  std::optional<HiddenAnswer> last_hidden_;
};

// The body of the caret thread: takes `AppState` from the registry and the window "bubble"
// (ending at once when either is missing) and runs the loop for the life of the process.
void caret_watch_loop(shell::App app, Records& records, Timing& timing);
// The same with the program's records and the system's timing; setup starts it.
void caret_watch_loop(shell::App app);

}  // namespace quillbox::caret
