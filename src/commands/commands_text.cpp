/*
 * Runs the text, window and permission commands as thin wrappers on the main thread. Each checks
 * its input there, then hands its work to the shell, the clipboard facility, a detached thread or
 * the caret module. stop_chat and cancel_sign_in only advance their generation counters.
 */
#include "commands/commands_text.h"

#include <memory>
#include <utility>

#include "app/thread.h"
#include "caret/ax_access.h"
#include "caret/paste.h"

namespace quillbox::commands {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool is_web_link(std::string_view url) {
  return starts_with(url, "https://") || starts_with(url, "http://");
}

Result<void> open_url(const shell::App& app, const std::string& url) {
  if (!is_web_link(url)) return make_error(std::string(kNotAWebLink));
  return app.opener().open_url(url);
}

Result<void> copy_text(AppState& state, const std::string& text) {
  // The pasteboard may be missing (a null pointer), in which case the command fails without
  // writing.
  std::shared_ptr<platform::Pasteboard> pasteboard =
      state.platform->clipboard->general_pasteboard();
  if (!pasteboard) return make_error(std::string(kNoClipboard));
  // The write replaces every kind of content the pasteboard held, so it also clears it; a
  // write that fails leaves the pasteboard as it was.
  return pasteboard->write_text(text);
}

void replace_text(const shell::App& app, AppState& state, std::string text) {
  // The mode is read here on the main thread, so a later opening that changes it does not affect
  // this paste. The thread receives its own copy of the app handle and takes the text by move.
  const CaptureMode mode = state.capture_mode.get();
  spawn_detached([clone = app, text = std::move(text), mode]() mutable {
    caret::paste_replacement(clone, std::move(text), mode);
  });
}

void hide_chat(const shell::App& app) { hide_chat_window(app); }

void open_from_bubble(const shell::App& app) { spawn_open_assistant(app); }

void request_permission(const shell::App& app) { caret::request_accessibility(app); }

// Each call advances the counter by exactly one; the previous value is not used.
void stop_chat(AppState& state) { state.chat_generation.fetch_add(1); }

void cancel_sign_in(AppState& state) { state.sign_in_generation.fetch_add(1); }

}  // namespace quillbox::commands
