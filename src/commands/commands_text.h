// The text, window and permission commands: opening a web link, putting an answer back into
// the application the text came from, copying an answer, hiding the panel, opening the
// assistant from the bubble, asking for the Accessibility permission, and stopping a streaming
// answer or a browser sign-in.
//
// All of them run on the main thread inside the dispatcher and never wait there: the paste and
// the text capture go to threads of their own, and the counters are advanced with atomic
// fetch-and-add.
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "common/result.h"
#include "shell/shell.h"

namespace quillbox::commands {

inline constexpr std::string_view kNotAWebLink = "not a web link";
inline constexpr std::string_view kNoClipboard = "the clipboard is not available";

// Whether the text starts with "https://" or "http://", byte for byte. Nothing else of it is
// looked at.
bool is_web_link(std::string_view url);

// Hands a web link, unchanged, to the shell's opener (the system's default handler) without
// waiting for the browser. Fails with "not a web link", or with the opener's error text.
Result<void> open_url(const shell::App& app, const std::string& url);

// Puts the text on the general pasteboard as its one item, replacing whatever it held; nothing
// is kept and nothing put back. Fails with the clipboard facility's error text, in which case
// the pasteboard holds what it held before.
Result<void> copy_text(AppState& state, const std::string& text);

// Copies the capture mode of the last opening of the assistant and starts the paste-back with
// it on a new detached thread; returns at once.
void replace_text(const shell::App& app, AppState& state, std::string text);

// Hides the panel when it exists.
void hide_chat(const shell::App& app);

// Starts one open-assistant run on a thread of its own; returns at once.
void open_from_bubble(const shell::App& app);

// Asks for the Accessibility permission and opens the privacy pane; reports nothing.
void request_permission(const shell::App& app);

// Advance the chat and the sign-in generation: a running stream ends at its next chunk, a
// running sign-in poll before its next request.
void stop_chat(AppState& state);
void cancel_sign_in(AppState& state);

}  // namespace quillbox::commands
