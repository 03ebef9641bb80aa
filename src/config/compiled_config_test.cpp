/*
 * Tests the start-up record, built once from the sample asset table and shared by every test. They
 * pin the exact policy and settings text and check the updater key against the key file through
 * libsodium's base64. They also compare the identity constants with build macros, count granted
 * commands per module and probe icon pixels. Finally they check what the shell context serves.
 * Changing a constant in compiled_config.h means changing the expected values here.
 */
#include "config/compiled_config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "config/app_icon.h"
#include "config/brand.h"

namespace quillbox::config {
namespace testing {
const EmbeddedAssetTable& sample_assets();
}  // namespace testing

namespace {

// A missing file gives an empty string, not an error, so tests that need the file check for that
// themselves.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

const AppContext& context() {
  // A function-local static, built on first use; a failing build aborts the whole test binary
  // rather than one test.
  static const AppContext c = build_app_context(testing::sample_assets());
  return c;
}

TEST(CompiledConfig, ContentSecurityPolicyIsExact) {
  // The order of the directives and every space and semicolon are part of the contract.
  const std::string expected =
      "default-src 'self'; "
      "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
      "font-src 'self' https://fonts.gstatic.com; "
      "img-src 'self' data:";
  EXPECT_EQ(content_security_policy(), expected);
  EXPECT_EQ(context().config.content_security_policy, expected);
  EXPECT_EQ(context().shell.content_security_policy, expected);
}

TEST(CompiledConfig, ComponentSettings) {
  // nlohmann::json keeps object keys sorted, so "deep-link" dumps before "updater" and "pubkey"
  // before "windows".
  const std::string expected = R"({"deep-link":{"desktop":{"schemes":["quillbox"]}},)"
                               R"("updater":{"pubkey":")" +
                               std::string(UPDATER_PUBLIC_KEY) +
                               R"(","windows":{"installMode":"passive"}}})";
  EXPECT_EQ(component_settings().dump(), expected);
  EXPECT_EQ(context().config.component_settings.dump(), expected);
  EXPECT_EQ(context().shell.component_settings, context().config.component_settings);
}

TEST(CompiledConfig, UpdaterKeyIsTheCommittedPublicKeyFile) {
  const std::string file = read_file(QB_SOURCE_DIR "/keys/quillbox-update.pub");
  ASSERT_FALSE(file.empty()) << "keys/quillbox-update.pub is missing";
  // The encoded length includes a terminating NUL, which the resize below trims off.
  std::string b64(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(file.data()),
                    file.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.find('\0'));
  EXPECT_EQ(UPDATER_PUBLIC_KEY.size(), 152u);
  EXPECT_EQ(UPDATER_PUBLIC_KEY, b64);

  // A comment line naming the key id, then the key line: "Ed", the 8-byte id, the 32-byte key.
  const std::size_t newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = file.substr(0, newline);
  const std::string key_line = file.substr(newline + 1);
  EXPECT_EQ(comment.rfind("untrusted comment: minisign public key ", 0), 0u) << comment;
  ASSERT_FALSE(key_line.empty());
  EXPECT_EQ(key_line.back(), '\n');
  unsigned char key[64];
  std::size_t key_size = 0;
  // Passing size minus 1 leaves out the trailing newline. The key line decodes to 42 bytes: 2 for
  // "Ed", 8 for the id and 32 for the key, which fits the 64-byte buffer.
  ASSERT_EQ(sodium_base642bin(key, sizeof key, key_line.data(), key_line.size() - 1, nullptr,
                              &key_size, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(key_size, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

TEST(CompiledConfig, IdentityPackageAndSwitches) {
  const CompiledConfig& c = context().config;
  EXPECT_EQ(c.product_name, "Quillbox");
  EXPECT_EQ(c.version, "0.1.2");
  // The build passes its project version as a macro, so VERSION and the build cannot drift apart
  // unnoticed.
  EXPECT_EQ(c.version, QB_PROJECT_VERSION) << "the build's project version has drifted";
  EXPECT_EQ(c.identifier, "com.quillbox.desktop");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_TRUE(c.macos_private_api);
  EXPECT_TRUE(c.global_page_interface);
  EXPECT_EQ(c.frontend_folder, "../ui");
  EXPECT_EQ(c.packaging_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns",
                                                         "icons/icon.ico"}));

  EXPECT_EQ(c.package.name, "Quillbox");
  EXPECT_EQ(c.package.version, (SemVer{0, 1, 2, "", ""}));
  EXPECT_TRUE(c.package.authors.empty());
  EXPECT_EQ(c.package.description, "AI writing assistant that lives next to your text cursor");
  EXPECT_EQ(c.package.package_name, "quillbox");

  const shell::Context& s = context().shell;
  EXPECT_EQ(s.product_name, "Quillbox");
  EXPECT_EQ(s.version, "0.1.2");
  EXPECT_EQ(s.identifier, "com.quillbox.desktop");
}

TEST(CompiledConfig, BuildSettingsAreCompiledIn) {
  EXPECT_EQ(API_BASE, QB_API_BASE_VALUE);
  EXPECT_EQ(DOWNLOAD_URL, QB_DOWNLOAD_URL_VALUE);
  // https, or plain http for a loopback host (the development build).
  const bool https = API_BASE.starts_with("https://");
  const bool loopback = std::regex_match(
      std::string(API_BASE), std::regex(R"(http://(127\.0\.0\.1|\[::1\]|localhost)(:[0-9]+)?)"));
  EXPECT_TRUE(https || loopback) << API_BASE;
  EXPECT_EQ(API_BASE.find('/', 8), std::string_view::npos) << "API_BASE has a path";
  EXPECT_TRUE(DOWNLOAD_URL.ends_with("/latest.json")) << DOWNLOAD_URL;
}

TEST(CompiledConfig, BrandJsonNamesBothEndpoints) {
  const nlohmann::json brand = nlohmann::json::parse(read_file(QB_SOURCE_DIR "/brand.json"));
  ASSERT_TRUE(brand.is_object());
  // Exactly the two endpoint keys, nothing else.
  EXPECT_EQ(brand.size(), 2u) << brand.dump();
  EXPECT_EQ(brand.value("API_BASE", ""), "https://api.quillbox.invalid");
  EXPECT_EQ(brand.value("downloadUrl", ""), "https://download.quillbox.invalid/latest.json");
}

TEST(WindowGrant, CoreDefaultSetPerModule) {
  // The counts sum to 93: 8+4+5+22+8+1+12+4+29.
  const std::map<std::string, int> expected{{"app", 8},   {"event", 4},   {"image", 5},
                                            {"menu", 22}, {"path", 8},    {"resources", 1},
                                            {"tray", 12}, {"webview", 4}, {"window", 29}};
  std::map<std::string, int> counted;
  std::set<std::string> seen;
  for (const shell::Grant& g : context().shell.grants) {
    const std::size_t bar = g.command.find('|');
    ASSERT_NE(bar, std::string::npos) << g.command;
    ++counted[g.command.substr(0, bar)];
    // insert reports false for a command already seen, which flags a duplicate grant.
    EXPECT_TRUE(seen.insert(g.command).second) << "granted twice: " << g.command;
    EXPECT_EQ(g.windows, (std::vector<std::string>{"bubble", "chat"})) << g.command;
  }
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(context().shell.grants.size(), 93u);
  ASSERT_EQ(context().config.grants.size(), 93u);
  for (const WindowGrant& g : context().config.grants) {
    ASSERT_EQ(g.windows.size(), 2u);
    // The patterns follow GRANTED_WINDOWS order, and the first must not match the second window.
    EXPECT_TRUE(g.windows[0].matches("bubble")) << g.command;
    EXPECT_TRUE(g.windows[1].matches("chat")) << g.command;
    EXPECT_FALSE(g.windows[0].matches("chat")) << g.command;
  }
}

// Every command the pages call must be granted, and no component command may be.
TEST(WindowGrant, GrantsWhatThePagesUseAndNoComponent) {
  std::set<std::string> granted;
  for (const shell::Grant& g : context().shell.grants) granted.insert(g.command);
  for (const char* used : {"window|start_dragging", "window|internal_toggle_maximize",
                           "event|listen", "event|unlisten", "event|emit", "event|emit_to"}) {
    EXPECT_TRUE(granted.contains(used)) << used;
  }
  for (std::string_view component : component_commands()) {
    EXPECT_FALSE(granted.contains(std::string(component))) << component;
  }
}

TEST(WindowGrant, CatalogueHasAllowAndDenyForEveryCommand) {
  const PermissionCatalogue& catalogue = context().config.permissions;
  std::vector<std::pair<std::string, std::string>> commands;
  for (const CoreModule& m : core_modules()) {
    for (std::string_view c : m.commands) commands.emplace_back(m.name, c);
  }
  // Component commands are split at '|' into a module and a command name.
  for (std::string_view full : component_commands()) {
    const std::size_t bar = full.find('|');
    commands.emplace_back(full.substr(0, bar), full.substr(bar + 1));
  }
  for (const auto& [module, command] : commands) {
    for (bool allow : {true, false}) {
      const Permission* p =
          catalogue.find_permission(permission_identifier(module, command, allow));
      ASSERT_NE(p, nullptr) << module << "|" << command;
      EXPECT_EQ(p->command, module + "|" + command);
      EXPECT_EQ(p->allow, allow);
    }
  }
  // Twice the command count means one allow and one deny per command, with no extra permissions.
  EXPECT_EQ(catalogue.permissions.size(), commands.size() * 2);
  EXPECT_EQ(permission_identifier("window", "start_dragging", true), "window:allow-start-dragging");
  EXPECT_NE(catalogue.find_set("core:default"), nullptr);
  EXPECT_EQ(catalogue.find_set("opener:default"), nullptr);
}

TEST(WindowGrant, ResolveRefusesBadInput) {
  PermissionCatalogue catalogue = build_permission_catalogue();
  // A set that names itself, and a set with a duplicate allow plus an allow and a deny for the
  // same command.
  catalogue.sets.push_back({"loop:default", {"loop:default"}});
  catalogue.sets.push_back(
      {"some:default",
       {"event:allow-listen", "event:allow-emit", "event:deny-emit", "event:allow-listen"}});
  const std::vector<std::string> windows{"chat"};

  auto bad_pattern =
      resolve_grant(catalogue, "core:default", std::vector<std::string>{"chat", "[chat"});
  ASSERT_FALSE(bad_pattern.ok());
  EXPECT_NE(bad_pattern.error().message.find("[chat"), std::string::npos);

  auto unknown = resolve_grant(catalogue, "nothing:default", windows);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message.find("nothing:default"), std::string::npos);

  // The self-including set must fail to resolve.
  EXPECT_FALSE(resolve_grant(catalogue, "loop:default", windows).ok());

  // A deny wins over an allow; a command named twice is granted once.
  auto some = resolve_grant(catalogue, "some:default", windows);
  ASSERT_TRUE(some.ok()) << some.error().message;
  // emit is both allowed and denied, so it drops out; listen appears twice but is granted once.
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].command, "event|listen");
}

TEST(DefaultWindowIcon, SizeAndPixels) {
  const shell::Context& s = context().shell;
  ASSERT_EQ(s.icon_width, 32u);
  ASSERT_EQ(s.icon_height, 32u);
  // 32 by 32 pixels at 4 bytes each is 4096.
  ASSERT_EQ(s.icon_rgba.size(), 4096u);
  EXPECT_EQ(s.icon_rgba, context().config.default_window_icon.rgba);
  const auto px = [&](int x, int y, int channel) {
    return static_cast<unsigned char>(s.icon_rgba[(y * 32 + x) * 4 + channel]);
  };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The 3-unit margin is exactly 3 pixels at side 32, so columns and rows 0 to 2 and 29 to 31
      // are fully transparent.
      const bool margin = x < 3 || y < 3 || x > 28 || y > 28;
      if (margin) {
        ASSERT_EQ(px(x, y, 3), 0) << "margin pixel " << x << "," << y;
      }
    }
  }
  // The tile's straight edges start right after the margin; its corners are rounded.
  EXPECT_EQ(px(3, 16, 3), 255);
  EXPECT_EQ(px(16, 28, 3), 255);
  EXPECT_LT(px(3, 3, 3), 128);
  EXPECT_LT(px(28, 28, 3), 128);
  // Plain tile beside the nib, and inside the nib's round hole.
  for (auto [x, y] : {std::pair{4, 16}, {27, 16}, {16, 4}, {15, 14}, {16, 14}}) {
    EXPECT_EQ(px(x, y, 0), 32) << x << "," << y;
    EXPECT_EQ(px(x, y, 1), 30) << x << "," << y;
    EXPECT_EQ(px(x, y, 2), 29) << x << "," << y;
    EXPECT_EQ(px(x, y, 3), 255) << x << "," << y;
  }
  // The nib is near-white; the slit down its middle is mostly tile.
  int near_white = 0;
  for (int i = 0; i < 32 * 32; ++i) {
    const auto c = [&](int ch) { return static_cast<unsigned char>(s.icon_rgba[i * 4 + ch]); };
    if (c(0) >= 240 && c(1) >= 240 && c(2) >= 240 && c(3) == 255) ++near_white;
  }
  // More than 150 of the 1024 pixels must be opaque near-white.
  EXPECT_GT(near_white, 150);
  EXPECT_GE(px(12, 10, 0), 240);
  EXPECT_GE(px(20, 12, 0), 240);
  // Pixels in the slit stay dark because most of their samples miss the nib.
  EXPECT_LT(px(15, 21, 0), 100);
  EXPECT_LT(px(16, 21, 0), 100);
}

TEST(AppContext, ServesTheTableAndPageScripts) {
  const shell::Context& s = context().shell;
  ASSERT_TRUE(s.asset);
  // Assets come back byte for byte as the sample files, and an unknown path gives nullopt.
  EXPECT_EQ(s.asset("/a.html"), read_file(QB_SAMPLE_DIR "/a.html"));
  EXPECT_EQ(s.asset("/locales/de-CH.json"), read_file(QB_SAMPLE_DIR "/locales/de-CH.json"));
  EXPECT_EQ(s.asset("/missing.html"), std::nullopt);
  EXPECT_EQ(s.page_scripts, (std::vector<std::string>{read_file(QB_SAMPLE_DIR "/page/first.js"),
                                                      read_file(QB_SAMPLE_DIR "/page/second.js")}));
  EXPECT_EQ(context().config.page_scripts, s.page_scripts);
  // One policy hash per page script.
  EXPECT_EQ(context().config.page_script_hashes.size(), 2u);
  EXPECT_EQ(context().config.assets.size(), testing::sample_assets().size());
}

}  // namespace
}  // namespace quillbox::config
