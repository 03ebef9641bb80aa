// Paste-back: puts an answer on the clipboard, hides the panel, brings the application of the
// last tracked field to the front again, sends Cmd+V (Cmd+A then Cmd+V when the whole field had
// been captured), and puts the previous clipboard text back 700 ms later.
//
// What it overwrites is exactly what the capture took. After a capture through the
// Accessibility facility the target's selection is checked before Cmd+V: it must read the
// captured text (after Cmd+A, or after the captured range was selected again). In a part of a
// larger text (a paragraph of a document, where Cmd+A selects every paragraph) the captured
// range is selected by itself instead of Cmd+A. Where the check fails nothing is pasted and the
// answer stays on the pasteboard. Also the two steps
// the capture shares: bringing the target application to the front, and synthetic Command+key
// presses.
//
// Captures through the clipboard and paste-backs take turns (Records::exchange), one at a time
// in the order they arrive, so that no run puts its saved clipboard text back over another
// run's paste or copy.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "caret/records.h"
#include "caret/timing.h"
#include "platform/keyboard.h"
#include "shell/shell.h"

namespace quillbox::caret {

// The keys the program presses, always with Command.
enum class Key { A, C, V };

// The key's virtual key code: A 0x00, C 0x08, V 0x09.
platform::VirtualKey virtual_key(Key key);

inline constexpr Duration kKeyEventDelay = std::chrono::milliseconds(15);
inline constexpr Duration kAfterKeyDelay = std::chrono::milliseconds(60);
inline constexpr int kActivationChecks = 30;
inline constexpr Duration kActivationCheckDelay = std::chrono::milliseconds(20);
inline constexpr Duration kAfterActivationDelay = std::chrono::milliseconds(60);
inline constexpr Duration kRestoreDelay = std::chrono::milliseconds(700);
// After Cmd+A or a request to select the captured range, the checks that the target's selection
// reads the captured text: up to 40, 50 ms apart (2 s for an application under load).
inline constexpr int kSelectionChecks = 40;
inline constexpr Duration kSelectionCheckDelay = std::chrono::milliseconds(50);

// Presses each key with Command, in order: key down, 15 ms, key up, 15 ms, 60 ms. Both events
// carry the Command flag alone (no separate Command key events). Nothing at all when no event
// source can be made; a key event that cannot be made is skipped and its delay still runs.
void post_command_keys(platform::Keyboard& keyboard, Timing& timing, const std::vector<Key>& keys);

// Brings the application of the focus target to the front and waits until it is there: up to
// 30 checks, 20 ms apart, the first at once; 60 ms more after the one that matched. False when
// there is no target or it never came to the front.
bool activate_target_app(const platform::Platform& platform, Records& records, Timing& timing);

// The paste-back run, as `replace_text` starts it on a thread of its own with the answer and the
// capture mode it read.
void paste_replacement(const shell::App& app, std::string text, CaptureMode mode, Records& records,
                       Timing& timing);
// The same with the program's records and the system's timing.
void paste_replacement(const shell::App& app, std::string text, CaptureMode mode);

}  // namespace quillbox::caret
