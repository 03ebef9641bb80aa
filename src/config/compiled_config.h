// The compiled configuration: everything the shell must know before it starts, fixed when the
// program is built and held in one read-only record. `build_app_context` makes it once at
// start-up, together with the shell's own context record, from the embedded asset table.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_assets.h"
#include "config/permissions.h"
#include "config/semver.h"
#include "shell/shell.h"

namespace quillbox::config {

inline constexpr std::string_view PRODUCT_NAME = "Quillbox";
inline constexpr std::string_view VERSION = "0.1.2";
inline constexpr std::string_view IDENTIFIER = "com.quillbox.desktop";
inline constexpr std::string_view DESCRIPTION =
    "AI writing assistant that lives next to your text cursor";
inline constexpr std::string_view PACKAGE_NAME = "quillbox";

// The one URL scheme the program claims ("quillbox://…").
inline constexpr std::string_view URL_SCHEME = "quillbox";

// The web-font service of the pages' typeface: its style sheets and its font files.
inline constexpr std::string_view WEB_FONT_STYLE_ORIGIN = "https://fonts.googleapis.com";
inline constexpr std::string_view WEB_FONT_FILE_ORIGIN = "https://fonts.gstatic.com";

// The public key that every downloaded update must be signed with: the base64 text of the
// minisign public-key file keys/quillbox-update.pub (its comment line and key line).
inline constexpr std::string_view UPDATER_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODE2MjlBRTJGMUJCM0RENwpSV1RYUGJ2eDRwcGln"
    "WjFpbWVkdGRhNll0cWliQTBHNkQyUEJ5SzQwQmIreXgxdkpadHBzcWxxSwo=";

// The windows every granted command is granted to.
inline constexpr std::string_view GRANTED_WINDOWS[] = {"bubble", "chat"};

struct PackageInfo {
  std::string name;  // "Quillbox"
  SemVer version;    // parsed from VERSION
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;  // "quillbox", the root of the program's module paths
};

struct CompiledConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // Windows the shell would create by itself: none (setup creates "bubble" and "chat").
  std::vector<shell::WindowConfig> windows;
  std::string content_security_policy;
  bool macos_private_api = false;      // transparent windows
  bool global_page_interface = false;  // the page interface is a global object in every page
  std::string frontend_folder;         // build time only, relative to the configuration
  std::vector<std::string> packaging_icons;
  nlohmann::json component_settings;  // {"deep-link": …, "updater": …}
  PackageInfo package;
  PermissionCatalogue permissions;
  std::vector<WindowGrant> grants;  // in force: the core default set for both windows
  shell::Image default_window_icon;
  std::vector<std::string> page_scripts;        // the shell's, decompressed, in order
  std::vector<std::string> page_script_hashes;  // their policy hashes
  EmbeddedAssetTable assets;
};

// What the program entry hands to the shell's application builder.
struct AppContext {
  CompiledConfig config;
  shell::Context shell;
};

// The policy served with every page.
std::string content_security_policy();

// The component settings object read by the deep-link and updater components.
nlohmann::json component_settings();

// Builds the record from the constants above and the given table. A malformed constant (the
// version, a window pattern) or a page script that does not decompress is a broken build: it
// ends the process with a message.
AppContext build_app_context(EmbeddedAssetTable assets);

}  // namespace quillbox::config
