// Window permissions: which of the shell's built-in commands ("module|command") the pages of
// which windows may call.
//
// The catalogue lists every permission the shell knows: an allow and a deny permission for each
// command of its nine core modules and of the page interfaces of its deep-link, global-shortcut,
// opener and updater components, and a default set per core module. The set "core:default" is
// the union of the nine module defaults. The program grants exactly that set, to the windows
// "bubble" and "chat"; nothing of the components is granted to any page.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/glob_pattern.h"

namespace quillbox::config {

// One core module and the commands of its default set, in the order they are granted.
struct CoreModule {
  std::string_view name;                       // "window"
  std::span<const std::string_view> commands;  // "start_dragging", …
};

// The nine core modules: app, event, image, menu, path, resources, tray, webview, window.
std::span<const CoreModule> core_modules();

// The components' page-interface commands, as "module|command"; never granted.
std::span<const std::string_view> component_commands();

struct Permission {
  std::string identifier;  // "window:allow-start-dragging"
  std::string command;     // "window|start_dragging"
  bool allow = true;       // false: a deny permission
};

// A named set of permissions and other sets ("window:default", "core:default").
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct PermissionCatalogue {
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;

  const Permission* find_permission(std::string_view identifier) const;
  const PermissionSet* find_set(std::string_view identifier) const;
};

// The permission identifier of a command: "window|start_dragging", allow →
// "window:allow-start-dragging".
std::string permission_identifier(std::string_view module, std::string_view command, bool allow);

PermissionCatalogue build_permission_catalogue();

// One granted command and the window patterns it is granted to.
struct WindowGrant {
  std::string command;  // "module|command"
  std::vector<GlobPattern> windows;
};

// Resolves a permission or set of the catalogue into one grant per allowed command (in the
// order the set names them, each once, less any denied command) for the given window patterns.
// Fails on an unknown identifier, sets nested more than eight deep (as a set that contains
// itself is), or a malformed pattern.
Result<std::vector<WindowGrant>> resolve_grant(const PermissionCatalogue& catalogue,
                                               std::string_view identifier,
                                               std::span<const std::string> window_patterns);

}  // namespace quillbox::config
