/*
 * Builds the permission catalogue from two tables, the nine core modules with their commands and
 * the component commands, and resolves a permission or set into per-command window grants.
 * build_permission_catalogue turns each command into an allow and a deny permission and each core
 * module into a default set, all gathered under core:default. resolve_grant walks sets recursively
 * through collect, drops denied and repeated commands, and pairs each remaining command with the
 * parsed window patterns. It only reads a catalogue that must already be built.
 */
#include "config/permissions.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace quillbox::config {

namespace {

using namespace std::string_view_literals;

// Read-only facts about the application and listeners for its events.
constexpr std::array kApp{"name"sv,
                          "version"sv,
                          "identifier"sv,
                          "bundle_type"sv,
                          "shell_version"sv,
                          "supports_multiple_windows"sv,
                          "register_listener"sv,
                          "remove_listener"sv};

constexpr std::array kEvent{"listen"sv, "unlisten"sv, "emit"sv, "emit_to"sv};

constexpr std::array kImage{"new"sv, "from_bytes"sv, "from_path"sv, "rgba"sv, "size"sv};

constexpr std::array kMenu{"new"sv,
                           "append"sv,
                           "prepend"sv,
                           "insert"sv,
                           "remove"sv,
                           "remove_at"sv,
                           "items"sv,
                           "get"sv,
                           "popup"sv,
                           "create_default"sv,
                           "set_as_app_menu"sv,
                           "set_as_window_menu"sv,
                           "set_as_help_menu"sv,
                           "set_as_windows_menu"sv,
                           "text"sv,
                           "set_text"sv,
                           "is_enabled"sv,
                           "set_enabled"sv,
                           "is_checked"sv,
                           "set_checked"sv,
                           "set_accelerator"sv,
                           "set_icon"sv};

constexpr std::array kPath{"resolve"sv,  "resolve_directory"sv, "join"sv,    "normalize"sv,
                           "basename"sv, "dirname"sv,           "extname"sv, "is_absolute"sv};

constexpr std::array kResources{"close"sv};

constexpr std::array kTray{"new"sv,
                           "get_by_id"sv,
                           "remove_by_id"sv,
                           "set_icon"sv,
                           "set_icon_as_template"sv,
                           "set_icon_with_as_template"sv,
                           "set_menu"sv,
                           "set_title"sv,
                           "set_tooltip"sv,
                           "set_visible"sv,
                           "set_show_menu_on_left_click"sv,
                           "set_menu_on_left_click"sv};

constexpr std::array kWebview{"get_all_webviews"sv, "webview_position"sv, "webview_size"sv,
                              "internal_toggle_devtools"sv};

// Read-only window queries, plus dragging and the maximize toggle of a drag region.
constexpr std::array kWindow{"get_all_windows"sv,
                             "scale_factor"sv,
                             "inner_position"sv,
                             "outer_position"sv,
                             "inner_size"sv,
                             "outer_size"sv,
                             "is_fullscreen"sv,
                             "is_minimized"sv,
                             "is_maximized"sv,
                             "is_focused"sv,
                             "is_decorated"sv,
                             "is_resizable"sv,
                             "is_maximizable"sv,
                             "is_minimizable"sv,
                             "is_closable"sv,
                             "is_visible"sv,
                             "is_enabled"sv,
                             "is_always_on_top"sv,
                             "title"sv,
                             "current_monitor"sv,
                             "primary_monitor"sv,
                             "monitor_from_point"sv,
                             "available_monitors"sv,
                             "cursor_position"sv,
                             "theme"sv,
                             "activity_name"sv,
                             "scene_name"sv,
                             "start_dragging"sv,
                             "internal_toggle_maximize"sv};

// The order of modules here, and of commands within each table, is the order of the members of
// core:default and of each module default, and so the order of the grants resolve_grant returns
// for core:default.
constexpr std::array<CoreModule, 9> kCoreModules{{
    {"app", kApp},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"path", kPath},
    {"resources", kResources},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
}};

// Each entry is split at its first '|' into module and command. Each gets an allow and a deny
// permission in the catalogue but belongs to no set, so only a grant that names one of those
// identifiers directly can reach it.
constexpr std::array kComponentCommands{
    "deep-link|get_current"sv,
    "deep-link|register"sv,
    "deep-link|unregister"sv,
    "deep-link|is_registered"sv,
    "global-shortcut|register"sv,
    "global-shortcut|register_all"sv,
    "global-shortcut|unregister"sv,
    "global-shortcut|unregister_all"sv,
    "global-shortcut|is_registered"sv,
    "opener|open_url"sv,
    "opener|open_path"sv,
    "opener|reveal_item_in_dir"sv,
    "updater|check"sv,
    "updater|download"sv,
    "updater|install"sv,
    "updater|download_and_install"sv,
};

// collect fails on reaching a set at this depth. The requested identifier is at depth 0, so sets
// nested up to eight levels (depths 0 to 7) resolve, and a set that contains itself recurses until
// depth 8 and fails instead of looping.
constexpr int kMaxSetDepth = 8;

// Appends the command of each allow permission reached, in member order and with repeats, and
// records every denied command in `denied`. A permission is looked up before a set, so an
// identifier naming both resolves as the permission. The depth limit applies only to sets, so a
// plain permission member at depth 8 still resolves.
Result<void> collect(const PermissionCatalogue& catalogue, std::string_view identifier, int depth,
                     std::vector<std::string>& allowed, std::unordered_set<std::string>& denied) {
  if (const Permission* p = catalogue.find_permission(identifier)) {
    if (p->allow) {
      allowed.push_back(p->command);
    } else {
      denied.insert(p->command);
    }
    return ok();
  }
  const PermissionSet* set = catalogue.find_set(identifier);
  if (!set) return make_error("unknown permission \"" + std::string(identifier) + "\"");
  if (depth >= kMaxSetDepth) {
    return make_error("permission set \"" + std::string(identifier) + "\" nests too deeply");
  }
  // The first failing member ends the walk; what was already pushed stays in `allowed` and
  // `denied`, but resolve_grant discards both on error.
  for (const std::string& member : set->members) {
    if (auto r = collect(catalogue, member, depth + 1, allowed, denied); !r) return r;
  }
  return ok();
}

}  // namespace

std::span<const CoreModule> core_modules() { return kCoreModules; }

std::span<const std::string_view> component_commands() { return kComponentCommands; }

// Only underscores in the command become dashes and the module stays as given, so
// ("global-shortcut", "unregister_all", false) gives "global-shortcut:deny-unregister-all".
std::string permission_identifier(std::string_view module, std::string_view command, bool allow) {
  std::string id = std::string(module) + (allow ? ":allow-" : ":deny-");
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// A linear scan that returns the first match; the pointer points into `permissions` and becomes
// invalid if that vector later grows.
const Permission* PermissionCatalogue::find_permission(std::string_view identifier) const {
  for (const Permission& p : permissions) {
    if (p.identifier == identifier) return &p;
  }
  return nullptr;
}

const PermissionSet* PermissionCatalogue::find_set(std::string_view identifier) const {
  for (const PermissionSet& s : sets) {
    if (s.identifier == identifier) return &s;
  }
  return nullptr;
}

// For a module with commands a and b, this adds four permissions in the order allow-a, deny-a,
// allow-b, deny-b. It also adds a set module:default whose members are module:allow-a and
// module:allow-b. That set's identifier becomes a member of core:default, which is pushed after
// all nine module sets.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  PermissionSet core_default{"core:default", {}};
  for (const CoreModule& module : kCoreModules) {
    PermissionSet module_default{std::string(module.name) + ":default", {}};
    for (std::string_view command : module.commands) {
      const std::string full = std::string(module.name) + "|" + std::string(command);
      for (bool allow : {true, false}) {
        catalogue.permissions.push_back(
            {permission_identifier(module.name, command, allow), full, allow});
      }
      module_default.members.push_back(permission_identifier(module.name, command, true));
    }
    // The identifier is read here because the move on the next line leaves module_default's
    // strings unspecified.
    core_default.members.push_back(module_default.identifier);
    catalogue.sets.push_back(std::move(module_default));
  }
  catalogue.sets.push_back(std::move(core_default));
  for (std::string_view full : kComponentCommands) {
    const std::size_t bar = full.find('|');
    for (bool allow : {true, false}) {
      catalogue.permissions.push_back(
          {permission_identifier(full.substr(0, bar), full.substr(bar + 1), allow),
           std::string(full), allow});
    }
  }
  return catalogue;
}

// Every pattern is parsed before any lookup, so a malformed pattern fails the call even when the
// identifier is also unknown. Each grant receives its own copy of the full pattern list.
Result<std::vector<WindowGrant>> resolve_grant(const PermissionCatalogue& catalogue,
                                               std::string_view identifier,
                                               std::span<const std::string> window_patterns) {
  std::vector<GlobPattern> windows;
  for (const std::string& pattern : window_patterns) {
    auto glob = GlobPattern::parse(pattern);
    if (!glob) return glob.error();
    windows.push_back(std::move(*glob));
  }
  std::vector<std::string> allowed;
  std::unordered_set<std::string> denied;
  if (auto r = collect(catalogue, identifier, 0, allowed, denied); !r) return r.error();

  std::vector<WindowGrant> grants;
  std::unordered_set<std::string> seen;
  for (std::string& command : allowed) {
    // A deny wins wherever it appears in the walk, before or after the allow, and only the first
    // occurrence of a command is kept. For example, allowed [a, b, a] with denied {b} yields one
    // grant, for a.
    if (denied.contains(command) || !seen.insert(command).second) continue;
    grants.push_back({std::move(command), windows});
  }
  return grants;
}

}  // namespace quillbox::config
