/*
 * Decides whether an application identifier falls under the user's list of hidden applications. An
 * entry ending in "*" is a prefix pattern compared after full Unicode lower-casing. Any other
 * entry must equal the identifier byte for byte, except that ASCII letters ignore case. Each
 * entry's id is also looked up in a fixed table of Linux window classes, and each class found is
 * matched by the same rule. is_hidden_app lower-cases the identifier at most once per call,
 * however many prefix entries it meets.
 */
#include "caret/hidden_apps.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <optional>
#include <string>
#include <vector>

namespace quillbox::caret {

namespace {

// The full Unicode lower-case mapping, without any language's special rules.
std::string full_lower(std::string_view utf8) {
  // ICU's StringPiece takes an int32_t length, hence the cast; malformed UTF-8 is read with
  // replacement characters.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The full mapping can change the length: "İ" (U+0130) lowers to "i" plus a combining dot, so
  // byte counts before and after may differ.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Only A–Z change; bytes of multi-byte UTF-8 sequences pass unchanged, so non-ASCII letters must
// match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_case_equal(std::string_view a, std::string_view b) {
  // Unequal byte lengths never match, e.g. "Code" against "code-oss".
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The caller lowers the identifier beforehand; the pattern is lowered here on each call. An empty
// pattern is a prefix of every string.
bool prefix_matches(std::string_view pattern, const std::string& lowered_bundle_id) {
  return std::string_view(lowered_bundle_id).starts_with(full_lower(pattern));
}

// Beside the default list of settings.cpp: what the same applications are called on Linux.
// Applications with no Linux build stand for the desktop's own applications of their kind
// (the system terminal, the system keychain).
struct WindowClasses {
  std::string_view id;
  std::vector<std::string_view> classes;
};

// Built once on first use; the string_views point at literals, so spans and views handed out stay
// valid for the rest of the process.
const std::vector<WindowClasses>& window_class_table() {
  static const std::vector<WindowClasses> table = {
      {"com.microsoft.VSCode", {"Code", "code", "code-oss", "VSCodium"}},
      {"com.microsoft.VSCodeInsiders", {"Code - Insiders", "code-insiders"}},
      {"com.todesktop.230313mzl4w4u92", {"Cursor"}},
      {"com.exafunction.windsurf", {"Windsurf"}},
      {"dev.zed.Zed", {"dev.zed.Zed", "Zed"}},
      {"com.sublimetext.*", {"Sublime_text", "sublime_text"}},
      {"com.jetbrains.*", {"jetbrains-*"}},
      {"com.google.android.studio", {"jetbrains-studio"}},
      {"com.apple.Terminal",
       {"Gnome-terminal",
        "gnome-terminal-server",
        "org.gnome.Terminal",
        "org.gnome.Console",
        "kgx",
        "konsole",
        "Xfce4-terminal",
        "Mate-terminal",
        "Lxterminal",
        "lxterminal",
        "QTerminal",
        "qterminal",
        "Terminator",
        "Tilix",
        "XTerm",
        "UXTerm",
        "URxvt",
        "kitty",
        "Alacritty",
        "foot",
        "st-256color",
        "Terminology",
        "Guake",
        "Yakuake",
        "wezterm",
        "org.wezfurlong.wezterm",
        "x-terminal-emulator"}},
      {"com.googlecode.iterm2", {}},
      {"dev.warp.Warp-Stable", {"dev.warp.Warp", "Warp"}},
      {kGhosttyBundleId, {"com.mitchellh.ghostty", "ghostty"}},
      {"com.1password.*", {"1Password", "1password"}},
      {"com.bitwarden.desktop", {"Bitwarden", "bitwarden"}},
      {"com.apple.keychainaccess",
       {"Seahorse", "org.gnome.seahorse.Application", "KWalletManager", "kwalletmanager5"}},
      {"com.apple.Passwords", {"KeePassXC", "keepassxc", "org.keepassxc.KeePassXC"}},
  };
  return table;
}

}  // namespace

// Linear search by exact bytes: a row such as "com.jetbrains.*" is found only by an id spelled
// with its "*". A row with no classes answers the same empty span as an unknown id.
std::span<const std::string_view> linux_window_classes(std::string_view id) {
  for (const WindowClasses& entry : window_class_table()) {
    if (entry.id == id) return entry.classes;
  }
  return {};
}

// Example: class "jetbrains-*" against "jetbrains-Idea" drops the "*", lowers both sides and tests
// "jetbrains-idea" for the prefix "jetbrains-", which matches.
bool hidden_app_matches(std::string_view id, std::string_view bundle_id) {
  if (id.ends_with('*')) {
    id.remove_suffix(1);
    return prefix_matches(id, full_lower(bundle_id));
  }
  return ascii_case_equal(id, bundle_id);
}

bool is_hidden_app(const std::vector<HiddenApp>& hidden, std::string_view bundle_id) {
  // Left empty until the first prefix entry, so lists of exact ids never call ICU.
  std::optional<std::string> lowered;  // the identifier lower-cased, made once when needed
  for (const HiddenApp& entry : hidden) {
    std::string_view id = entry.id;
    if (id.ends_with('*')) {
      // Only the local view loses its "*"; entry.id keeps it for the table lookup below.
      id.remove_suffix(1);
      if (!lowered) lowered = full_lower(bundle_id);
      if (prefix_matches(id, *lowered)) return true;
    } else if (ascii_case_equal(id, bundle_id)) {
      return true;
    }
    // Uses entry.id with its "*" intact, so a stored "com.jetbrains.*" finds its row and the
    // "jetbrains-*" class.
    for (std::string_view window_class : linux_window_classes(entry.id)) {
      if (hidden_app_matches(window_class, bundle_id)) return true;
    }
  }
  return false;
}

}  // namespace quillbox::caret
