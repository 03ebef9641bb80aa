#include "app/app_state.h"

#include <algorithm>

#include "app/hooks.h"
#include "app/thread.h"

namespace quillbox {

namespace {

// The token the credential store holds; none when it holds none or cannot be read.
std::optional<std::string> stored_token(const AppState& state) {
  Result<std::optional<std::string>> read = state.platform->credentials->read_token();
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

// A token read from an older settings file goes into the credential store, so that the file
// no longer carries it. Only when the store keeps it across runs: a store that holds tokens in
// memory only would lose it at exit.
void move_file_token_to_store(AppState& state, const std::string& token) {
  platform::CredentialStore& store = *state.platform->credentials;
  if (store.persistence() != platform::CredentialPersistence::system_store) return;
  if (!store.store_token(token).ok()) return;
  {
    auto settings = state.settings.lock();
    if (settings->account_token != token) return;  // changed meanwhile: leave it alone
    settings->account_token.reset();
  }
  (void)save_settings(state);
}

}  // namespace

std::string_view capture_mode_text(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Selection:
      return "selection";
    case CaptureMode::All:
      return "all";
    case CaptureMode::None:
      break;
  }
  return "none";
}

AppState::AppState(std::filesystem::path path, Settings initial,
                   std::shared_ptr<const platform::Platform> facilities)
    : settings_path(std::move(path)),
      settings(std::move(initial)),
      platform(std::move(facilities)) {}

std::shared_ptr<AppState> app_state(const shell::App& app) { return app.state<AppState>(); }

std::optional<std::string> get_account_token(AppState& state) {
  if (std::optional<std::optional<std::string>> unstored = state.unstored_token.get()) {
    return *unstored;
  }
  if (std::optional<std::string> token = stored_token(state)) return token;
  std::optional<std::string> from_file = state.settings.lock()->account_token;
  if (from_file) move_file_token_to_store(state, *from_file);
  return from_file;
}

std::string get_device_id(AppState& state) { return state.settings.lock()->device_id; }

Result<void> save_settings(AppState& state) {
  Result<void> written = [&] {
    auto settings = state.settings.lock();
    return write_settings_file(state.settings_path, *settings);
  }();
  // The caret loop reads the bubble's settings at every pass; a loop that waits for changes
  // learns of these here, written or not.
  if (state.platform && state.platform->changes) state.platform->changes->notify();
  return written;
}

void set_account_token(const shell::App& app, AppState& state, std::optional<std::string> token) {
  platform::CredentialStore& store = *state.platform->credentials;
  Result<void> changed = token ? store.store_token(*token) : store.delete_token();
  if (changed.ok()) {
    state.unstored_token.set(std::nullopt);
  } else {
    state.unstored_token.set(std::optional<std::optional<std::string>>(std::move(token)));
  }
  state.settings.lock()->account_token.reset();
  (void)save_settings(state);
  (void)app.emit("account-changed", nullptr);
}

void show_view(const shell::App& app, std::string_view view) {
  std::optional<shell::Window> chat = app.get_window("chat");
  if (!chat) return;
  Result<bool> visible = chat->is_visible();
  if (!visible.ok() || !visible.value()) (void)chat->center();
  (void)chat->show();
  (void)chat->set_focus();
  (void)app.emit("show-view", std::string(view));
}

void hide_chat_window(const shell::App& app) {
  if (std::optional<shell::Window> chat = app.get_window("chat")) (void)chat->hide();
}

void spawn_open_assistant(const shell::App& app) {
  spawn_detached([clone = app] {
    if (AppHook body = installed_hooks().open_assistant) body(clone);
  });
}

Result<void> update_hidden_apps(AppState& state, const std::string& id, const std::string& name,
                                bool hidden) {
  {
    auto settings = state.settings.lock();
    std::erase_if(settings->hidden_apps, [&](const HiddenApp& entry) { return entry.id == id; });
    if (hidden) settings->hidden_apps.push_back(HiddenApp{id, name});
  }
  return save_settings(state);
}

}  // namespace quillbox
