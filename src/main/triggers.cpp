/*
 * Routes the outside triggers to the panel: second starts, deep-link events and shortcut presses.
 * A second start gives way to the deep-link path whenever any argument is an app link.
 */
#include "main/triggers.h"

#include <memory>
#include <string_view>

#include "app/app_state.h"
#include "common/url.h"

namespace quillbox {

namespace {

constexpr std::string_view kLinkPrefix = "quillbox://";

bool is_app_link(const std::string& arg) {
  return arg.size() >= kLinkPrefix.size() &&
         std::string_view(arg).substr(0, kLinkPrefix.size()) == kLinkPrefix;
}

}  // namespace

void on_second_instance(shell::App app, std::vector<std::string> args, std::string cwd) {
  (void)cwd;
  for (const std::string& arg : args) {
    // One link anywhere among the arguments ends the call, even if other arguments are plain.
    if (is_app_link(arg)) return;
  }
  // A second start that arrives before setup registered the shared state finds no panel to
  // show yet: it does nothing.
  std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return;
  const bool onboarded = state->settings.lock()->onboarded;
  show_view(app, onboarded ? "settings" : "welcome");
}

void on_deep_link(const shell::App& app, const shell::Event& event) {
  // Only acceptance of the payload matters here; no URL from it is kept.
  if (!read_deep_link_payload(event.payload, nullptr)) return;
  if (std::optional<shell::Window> chat = app.get_window("chat")) {
    Result<bool> visible = chat->is_visible();
    // Centres the panel only when it is hidden or its visibility cannot be read; a visible panel
    // keeps its place. "account-changed" is emitted even with no chat window.
    if (!visible.ok() || !visible.value()) (void)chat->center();
    (void)chat->show();
    (void)chat->set_focus();
  }
  (void)app.emit("account-changed", nullptr);
}

void on_global_shortcut(shell::App app, const shell::Shortcut& shortcut,
                        shell::ShortcutState state) {
  (void)shortcut;
  if (state == shell::ShortcutState::Pressed) spawn_open_assistant(app);
}

}  // namespace quillbox
