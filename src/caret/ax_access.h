// The thin layer through which the caret loop, the text capture and the paste-back talk to other
// applications through the Accessibility facility (platform/accessibility.h).
//
// None of these functions reports an error: a value that cannot be had is simply absent (a null
// Ref, an empty optional, an invalid rectangle) and the caller decides what that means. The
// element given is borrowed; a value that a function answers belongs to the caller, and every
// value that a function reads for itself is released on every path before it returns.
//
// Threads: everything here may run on any thread at once, except that `request_accessibility`
// is meant for the main thread (tray click, page command). A request blocks until the other
// application answers or the element's messaging timeout runs out.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/platform.h"
#include "shell/shell.h"

namespace quillbox::caret {

namespace ax = platform::ax;

// The attribute's value, owned by the caller, or null when the request failed or the
// application answered success with no value.
ax::Ref copy_attribute(ax::Accessibility& access, const ax::Ref& element, std::string_view name);

// The parameterised attribute's value for `parameter` (which stays the caller's), owned by the
// caller, or null.
ax::Ref copy_parameterized_attribute(ax::Accessibility& access, const ax::Ref& element,
                                     std::string_view name, const ax::Ref& parameter);

// Whether a rectangle read from an element can stand for a caret or a character: height from 4
// to 60 points, width under 3000 points, and origin not (0, 0). A height or width that is not a
// number fails; an x or y that is not a number counts as not 0.
bool is_usable_rect(const ax::Rect& rect);

// The rectangle the parameterised attribute answers for `parameter`, when it is a rectangle
// value and usable; nothing otherwise.
std::optional<ax::Rect> parameterized_rect(ax::Accessibility& access, const ax::Ref& element,
                                           std::string_view name, const ax::Ref& parameter);

// The screen rectangle of the character range {location, length} ("AXBoundsForRange"), under
// the rule of is_usable_rect.
std::optional<ax::Rect> bounds_for_range(ax::Accessibility& access, const ax::Ref& element,
                                         int64_t location, int64_t length);

// Sets the attribute to true. Whether the application accepted it is not told.
void set_attribute_true(ax::Accessibility& access, const ax::Ref& element, std::string_view name);

// The attribute's text in UTF-8, when its value is a string; nothing for a missing value or a
// value of another kind. A lone surrogate becomes U+FFFD, so the text keeps the element's
// number of UTF-16 units whatever it holds.
std::optional<std::string> string_attribute(ax::Accessibility& access, const ax::Ref& element,
                                            std::string_view name);

// The private end-marker function, looked up once on first use and kept for good, also when
// the system has none (then it is empty and is never looked up again). Concurrent first uses
// run one lookup; the others wait for its answer.
class EndMarkerSlot {
 public:
  const ax::EndMarkerFunction& get(ax::Accessibility& access);

 private:
  std::once_flag once_;
  ax::EndMarkerFunction function_;
};

// Asks the system to prompt the user for the Accessibility permission (no prompt when it is
// already granted) and opens the privacy pane where it is granted, on every call. Reports
// nothing. On Linux the platform has no such pane and starts no process.
void request_accessibility(const platform::Platform& platform);
// The same for the program's own platform, as the tray's permission line calls it.
void request_accessibility(shell::App app);

}  // namespace quillbox::caret
