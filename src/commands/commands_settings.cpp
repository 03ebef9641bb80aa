/*
 * Runs the settings commands on the shared AppState. get_settings copies the settings into a fresh
 * JSON reply while holding their lock. save_prefs checks each preference member and writes the
 * ones that pass under that same lock, then saves and notifies the windows. The tray, onboarding
 * and hidden-app commands change their records and tray entries. Small helpers test the fixed
 * choice sets and language tags and turn hidden apps and shortcut buttons into the JSON arrays the
 * pages receive.
 */
#include "commands/commands_settings.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "commands/commands_args.h"
#include "config/brand.h"
#include "updater/updater.h"

namespace quillbox::commands {

namespace {

using Json = nlohmann::json;

// A linear search with exact byte comparison, so "Dark" does not match "dark".
template <std::size_t N>
bool is_one_of(const std::string& value, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// Stores the member `key` of `prefs` in `field` when it is a text of `set`.
template <std::size_t N>
void apply_choice(const Json& prefs, std::string_view key, const std::string_view (&set)[N],
                  std::string& field) {
  // A missing member, or one that is not a text, leaves the field unchanged without any error.
  const Json* member = find_member(prefs, key);
  if (member == nullptr || !member->is_string()) return;
  const std::string& value = member->get_ref<const std::string&>();
  if (is_one_of(value, set)) field = value;
}

// Whether an account token is stored, by the rule of get_account_token, for a caller that
// already holds the settings lock (`locked` is the record behind it): a token the credential
// store refused wins, then the store's own token, then the one read from the settings file.
// The lock of `unstored_token` is only ever taken alone elsewhere, so taking it here, inside
// the settings lock, keeps the lock order.
bool token_stored(AppState& state, const Settings& locked) {
  // When get() yields a record, its inner value alone decides: an inner "no token" means not
  // signed in, even if the store or the file holds one.
  if (std::optional<std::optional<std::string>> unstored = state.unstored_token.get()) {
    return unstored->has_value();
  }
  // A failed store read is not reported; the answer then falls to the token copy from the settings
  // file.
  Result<std::optional<std::string>> read = state.platform->credentials->read_token();
  if (read.ok() && read.value().has_value()) return true;
  return locked.account_token.has_value();
}

Json hidden_apps_json(const std::vector<HiddenApp>& apps) {
  Json list = Json::array();
  for (const HiddenApp& app : apps) list.push_back(Json{{"id", app.id}, {"name", app.name}});
  return list;
}

Json shortcuts_json(const std::optional<std::vector<ShortcutButton>>& shortcuts) {
  // Absent shortcuts become JSON null, which is distinct from an empty list [], so the pages can
  // tell the two apart.
  if (!shortcuts) return nullptr;
  Json list = Json::array();
  for (const ShortcutButton& button : *shortcuts) {
    list.push_back(Json{{"id", button.id}, {"label", button.label}, {"prompt", button.prompt}});
  }
  return list;
}

}  // namespace

bool is_language_tag(std::string_view text) {
  // The size is counted in bytes. "en-US" passes, "zh_Hant" fails on the underscore, and any
  // 13-character text fails.
  if (text.size() > 12) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Json get_settings(AppState& state) {
  // The lock is held while the whole reply is built, so every settings member comes from one
  // state.
  auto settings = state.settings.lock();
  Json current_app = nullptr;
  if (std::optional<FrontApp> app = state.current_app.get()) {
    current_app = Json{{"id", app->bundle_id}, {"name", app->name}};
  }
  const bool signed_in = token_stored(state, *settings);
  const bool trusted = state.platform->accessibility->is_process_trusted();

  Json reply = Json::object();
  reply["appearance"] = settings->appearance;
  reply["currentApp"] = std::move(current_app);
  reply["cursorIcon"] = settings->cursor_icon;
  reply["hiddenApps"] = hidden_apps_json(settings->hidden_apps);
  reply["language"] = settings->language;
  // Always true, whatever the current trust.
  reply["needsPermission"] = true;
  reply["onboarded"] = settings->onboarded;
  reply["platform"] = kUiPlatform;
  reply["shortcut"] = kShortcutText;  // the global shortcut's display text
  reply["shortcuts"] = shortcuts_json(settings->shortcuts);
  reply["showBubble"] = settings->show_bubble;
  reply["signedIn"] = signed_in;
  reply["siteUrl"] = config::API_BASE;
  reply["theme"] = settings->theme;
  reply["trusted"] = trusted;
  return reply;
}

Result<void> save_prefs(const shell::App& app, AppState& state, const Json& prefs) {
  {
    auto settings = state.settings.lock();
    // A non-boolean "showBubble" is ignored. The toggle entry may be absent, and a failure to set
    // its check mark is discarded.
    if (const Json* show = find_member(prefs, "showBubble"); show && show->is_boolean()) {
      settings->show_bubble = show->get<bool>();
      auto toggle = state.toggle_item.lock();
      if (*toggle) (void)(*toggle)->set_checked(settings->show_bubble);
    }
    apply_choice(prefs, "appearance", kAppearances, settings->appearance);
    apply_choice(prefs, "theme", kThemes, settings->theme);
    apply_choice(prefs, "cursorIcon", kCursorIcons, settings->cursor_icon);
    if (const Json* language = find_member(prefs, "language");
        language && language->is_string() &&
        is_language_tag(language->get_ref<const std::string&>())) {
      settings->language = language->get<std::string>();
    }
    // An explicit null clears the list back to absent. A list that cannot be read returns before
    // anything is saved.
    if (const Json* shortcuts = find_member(prefs, "shortcuts")) {
      if (shortcuts->is_null()) {
        settings->shortcuts.reset();
      } else {
        Result<std::vector<ShortcutButton>> buttons = read_shortcut_buttons(*shortcuts);
        if (!buttons) return buttons.error();
        settings->shortcuts = std::move(buttons).value();
      }
    }
  }
  // A failed save returns before the event, so the windows are not told about changes that were
  // not written.
  if (Result<void> saved = save_settings(state); !saved) return saved;
  (void)app.emit("prefs-changed", nullptr);
  return ok();
}

void set_tray_labels(const shell::App& app, AppState& state, LabelMap labels) {
  // The map is replaced first so that every label_for call below already reads the new texts.
  // set_text failures are ignored.
  TRAY_LABELS.set(std::move(labels));
  {
    auto items = state.tray_items.lock();
    for (const auto& [id, item] : *items) (void)item.set_text(label_for(id));
  }
  {
    auto toggle = state.toggle_item.lock();
    if (*toggle) (void)(*toggle)->set_text(label_for(kToggleKey));
  }
  // Relabels the permission line for the trust state as it stands now.
  update_permission_item(state, state.platform->accessibility->is_process_trusted());
  updater::show_idle_unless_busy(app);
}

Result<void> finish_onboarding(const shell::App& app, AppState& state) {
  // The temporary lock is released at the end of this statement, before the panel is hidden and
  // the settings saved.
  state.settings.lock()->onboarded = true;
  hide_chat_window(app);
  return save_settings(state);
}

Result<void> set_app_hidden(AppState& state, const std::string& id, const std::string& name,
                            bool hidden) {
  return update_hidden_apps(state, id, name, hidden);
}

}  // namespace quillbox::commands
