/*
 * Builds the start-up record. The constants, the policy string and the settings object are
 * gathered with the embedded asset table into a CompiledConfig, and the shell's fields are then
 * copied from it into a shell::Context. Parsing the version, resolving the grants and
 * decompressing the page scripts all go through expect, which aborts on failure. The function
 * therefore either returns both records complete or ends the process. The shell's asset lookup
 * holds its own copy of the table.
 */
#include "config/compiled_config.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "config/app_icon.h"

namespace quillbox::config {

namespace {

[[noreturn]] void panic(const std::string& what) {
  // Flushes before abort, because abort does not flush stdio buffers and the message could be
  // lost.
  std::fprintf(stderr, "the compiled context failed during its creation: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

template <class T>
T expect(Result<T> result, std::string_view what) {
  if (!result) panic(std::string(what) + ": " + result.error().message);
  return std::move(*result);
}

struct Directive {
  std::string_view name;
  // A directive with fewer than three sources leaves the rest default-constructed, and the loop
  // below skips them.
  std::array<std::string_view, 3> sources;  // unused slots are empty
};

}  // namespace

std::string content_security_policy() {
  const std::array<Directive, 4> directives{{
      {"default-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'", WEB_FONT_STYLE_ORIGIN}},
      {"font-src", {"'self'", WEB_FONT_FILE_ORIGIN}},
      {"img-src", {"'self'", "data:"}},
  }};
  std::string policy;
  for (const Directive& d : directives) {
    // "; " goes only between directives, never after the last. Sources follow their directive name
    // with single spaces, as in "img-src 'self' data:".
    if (!policy.empty()) policy += "; ";
    policy += d.name;
    for (std::string_view source : d.sources) {
      if (!source.empty()) (policy += ' ') += source;
    }
  }
  return policy;
}

nlohmann::json component_settings() {
  nlohmann::json settings = nlohmann::json::object();
  // The scheme list is built with json::array explicitly, so it dumps as a one-element array
  // rather than as a plain string.
  settings["deep-link"] = {{"desktop", {{"schemes", nlohmann::json::array({URL_SCHEME})}}}};
  settings["updater"] = {{"pubkey", UPDATER_PUBLIC_KEY}, {"windows", {{"installMode", "passive"}}}};
  return settings;
}

AppContext build_app_context(EmbeddedAssetTable assets) {
  CompiledConfig c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version = std::string(VERSION);
  c.identifier = std::string(IDENTIFIER);
  c.content_security_policy = content_security_policy();
  c.macos_private_api = true;
  c.global_page_interface = true;
  c.frontend_folder = "../ui";
  c.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"};
  c.component_settings = component_settings();

  c.package.name = std::string(PRODUCT_NAME);
  // The constant VERSION text must parse as a version, or the process ends with "version: …".
  c.package.version = expect(parse_semver(VERSION), "version");
  c.package.description = std::string(DESCRIPTION);
  c.package.package_name = std::string(PACKAGE_NAME);

  c.permissions = build_permission_catalogue();
  // Copies the window-name constants into strings for resolve_grant.
  const std::vector<std::string> windows(std::begin(GRANTED_WINDOWS), std::end(GRANTED_WINDOWS));
  // Every command in the core default set is granted to both windows; an error here aborts the
  // process.
  c.grants = expect(resolve_grant(c.permissions, "core:default", windows), "window permissions");

  c.default_window_icon = draw_app_icon(32);
  // Scripts are decompressed in table order, and the script's name goes into any abort message.
  for (const EmbeddedPageScript& script : assets.page_scripts()) {
    c.page_scripts.push_back(expect(brotli_decompress(script.brotli, script.size),
                                    "page script " + std::string(script.name)));
  }
  c.page_script_hashes = assets.page_script_hashes();
  c.assets = assets;

  shell::Context s;
  s.product_name = c.product_name;
  s.version = c.version;
  s.identifier = c.identifier;
  s.content_security_policy = c.content_security_policy;
  s.component_settings = c.component_settings;
  for (const WindowGrant& grant : c.grants) {
    shell::Grant g{grant.command, {}};
    // The shell receives each window pattern as its text, not as a GlobPattern.
    for (const GlobPattern& window : grant.windows) g.windows.push_back(window.text());
    s.grants.push_back(std::move(g));
  }
  // The lambda captures the table by value, so the lookup does not depend on `assets` outliving
  // this call.
  s.asset = [assets](std::string_view path) { return assets.get(path); };
  s.page_scripts = c.page_scripts;
  s.icon_width = c.default_window_icon.width;
  s.icon_height = c.default_window_icon.height;
  s.icon_rgba = c.default_window_icon.rgba;

  return AppContext{std::move(c), std::move(s)};
}

}  // namespace quillbox::config
