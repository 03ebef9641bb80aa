/*
 * Looks tray texts up in the shared label map with an English fallback, builds each entry's text
 * by id, and sets the permission line from the trust state.
 */
#include "app/tray_labels.h"

#include <optional>
#include <utility>

#include "app/app_state.h"

namespace quillbox {

Guarded<LabelMap> TRAY_LABELS;

std::string translate_label(std::string_view key, std::string_view english) {
  // The lock is held until return, while the text is found and copied.
  auto labels = TRAY_LABELS.lock();
  auto found = labels->find(key);
  // A stored text is returned even when it is empty.
  if (found != labels->end()) return found->second;
  return std::string(english);
}

std::string label_for(std::string_view id) {
  // With the default text this gives "Open Quillbox  (Ctrl + Super + Space)"; only the part before
  // the parenthesis is translated.
  if (id == kOpenKey) {
    std::string text = translate_label(kOpenKey, kOpenDefault);
    text += "  (";
    text += kShortcutText;
    text += ")";
    return text;
  }
  if (id == kQuitKey) return translate_label(kQuitKey, kQuitDefault);
  if (id == kWelcomeKey) return translate_label(kWelcomeKey, kWelcomeDefault);
  if (id == kToggleKey) return translate_label(kToggleKey, kToggleDefault);
  if (id == kSettingsKey) return translate_label(kSettingsKey, kSettingsDefault);
  // An unknown or empty id gives the empty text.
  return {};
}

void update_permission_item(AppState& state, bool trusted) {
  std::optional<shell::MenuItem> item = state.permission_item.get();
  if (!item) return;
  std::string text = trusted ? translate_label(kPermissionOkKey, kPermissionOkDefault)
                             : translate_label(kPermissionMissingKey, kPermissionMissingDefault);
  (void)item->set_text(std::move(text));
  (void)item->set_enabled(!trusted);
}

}  // namespace quillbox
