// Opening the assistant: one run per trigger (a click on the bubble, the global shortcut, the
// tray's open entry), each on a detached thread of its own. A run hides the bubble, takes the
// user's text out of the field the caret loop last tracked, records how it was taken
// (`CaptureMode`) and from which application, brings the chat panel up centred in the work area
// of the screen that holds the caret, and hands the text to the panel in "assistant-open".
//
// The text comes through the Accessibility facility when the field offers it (the selection,
// else the whole value); otherwise through the clipboard: the target application is brought to
// the front, sent Cmd+C, then Cmd+A and Cmd+C when that copied nothing, and the previous
// clipboard text is put back (or the clipboard cleared when it held none). A clipboard capture
// waits for its turn with the paste-backs (see paste.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "caret/geometry.h"
#include "caret/paste.h"
#include "caret/records.h"
#include "caret/timing.h"
#include "platform/pasteboard.h"
#include "shell/shell.h"

namespace quillbox::caret {

inline constexpr Duration kCopyDelay = std::chrono::milliseconds(150);
// The chat panel's outer size assumed when the shell cannot tell it, in physical pixels.
inline constexpr shell::PhysicalSize kFallbackChatSize{420, 560};

// The payload of "assistant-open": {canReplace, mode, text, trusted}.
struct AssistantOpenPayload {
  bool can_replace = false;
  CaptureMode mode = CaptureMode::None;
  std::string text;
  bool trusted = false;
  shell::Json to_json() const;
};

// One synthetic copy: clears the pasteboard, presses the keys, waits 150 ms and answers the
// pasteboard's plain text (the empty text when it holds none).
std::string copy_with_keys(platform::Pasteboard& pasteboard, platform::Keyboard& keyboard,
                           Timing& timing, const std::vector<Key>& keys);

// Where the chat panel goes in the work area `area`: centred, a panel larger than the area
// pinned to its left or top edge. `outer_size` (physical pixels) and `scale` are the window's,
// when the shell could tell them; 420 × 560 and 1.0 otherwise.
shell::LogicalPosition chat_position(const MonitorRect& area,
                                     std::optional<shell::PhysicalSize> outer_size,
                                     std::optional<double> scale);

// One run of opening the assistant.
void open_assistant(const shell::App& app, Records& records, Timing& timing);
// The same with the program's records and the system's timing; `spawn_open_assistant` runs it.
void open_assistant(shell::App app);

}  // namespace quillbox::caret
