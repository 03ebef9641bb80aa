// The program in a GNOME Shell session (tests/support/with-gnome-shell.sh: Debian's gnome-shell as
// the X11 window and compositing manager): the key its tray entry names is the key it holds, and
// that key reaches it past GNOME's own bindings, which the shell grabs anew whenever its
// keyboard layouts change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace quillbox::e2e {
namespace {

constexpr std::string_view kOpenPrefix = "Open Quillbox  (";

// The combination the open entry names ("Open Quillbox  (A + B + C)"), as xdotool names its
// keys ("a+b+c"); empty when the entry names none.
std::string named_combination(const std::string& label) {
  if (label.rfind(kOpenPrefix, 0) != 0 || label.back() != ')') return "";
  std::string keys = label.substr(kOpenPrefix.size(), label.size() - kOpenPrefix.size() - 1);
  std::string out;
  size_t start = 0;
  while (start <= keys.size()) {
    size_t end = keys.find(" + ", start);
    if (end == std::string::npos) end = keys.size();
    std::string key = keys.substr(start, end - start);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!out.empty()) out += '+';
    out += key;
    start = end + 3;
  }
  return out;
}

// The names of the root window's XKB rules: the layouts GNOME applied last ("us,de,us": the
// user's, then the fallback it adds).
std::string applied_layouts() {
  const CommandResult names = run_command({"xprop", "-root", "_XKB_RULES_NAMES"});
  if (names.status != 0) return "";
  // _XKB_RULES_NAMES(STRING) = "evdev", "pc105", "us,de", ",", ""
  std::vector<std::string> quoted;
  size_t at = 0;
  while ((at = names.out.find('"', at)) != std::string::npos) {
    const size_t end = names.out.find('"', at + 1);
    if (end == std::string::npos) break;
    quoted.push_back(names.out.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return quoted.size() >= 3 ? quoted[2] : "";
}

class GnomeShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X server";
    ASSERT_TRUE(host_.ok()) << "the fake panel could not own the StatusNotifier watcher";
    ASSERT_TRUE(keyring_.ok()) << "no keyring on the session bus";
    ASSERT_EQ(window_manager(), "GNOME Shell") << "not in a GNOME Shell session";
  }

  // The name the window manager's check window gives itself.
  static std::string window_manager() {
    const CommandResult check = run_command({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    const size_t hash = check.out.rfind(' ');
    if (check.status != 0 || hash == std::string::npos) return "";
    const std::string id = check.out.substr(hash + 1, check.out.find('\n', hash) - hash - 1);
    const CommandResult name = run_command({"xprop", "-id", id, "_NET_WM_NAME"});
    const size_t open = name.out.find('"');
    const size_t close = name.out.rfind('"');
    if (name.status != 0 || open == std::string::npos || close <= open) return "";
    return name.out.substr(open + 1, close - open - 1);
  }

  XServer x_;
  StatusNotifierHost host_;
  Keyring keyring_;
  Session session_;
};

TEST_F(GnomeShellTest, TheKeyTheTrayNamesOpensThePanelAfterTheKeyboardLayoutsChange) {
  session_.write_settings({{"onboarded", true}});
  ProgramOptions options;
  options.env = {{"QB_E2E_UNTRUSTED", "1"}};
  Program program(session_, options);
  std::optional<StatusNotifierHost::Registration> reg = host_.wait_registration();
  ASSERT_TRUE(reg.has_value()) << "the tray item was not registered\n" << program.err();
  ASSERT_TRUE(Trace(program.trace_path()).wait_for(Trace::invoke("chat", "get_settings")));
  EXPECT_EQ(program.err().find("could not register"), std::string::npos) << program.err();

  // What the open entry names, once the page has sent its labels.
  TrayItem tray(*reg);
  std::string label;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const MenuEntry& e : tray.menu()) {
          if (e.label.rfind(kOpenPrefix, 0) == 0) label = e.label;
        }
        return !label.empty();
      },
      kWait))
      << "no open entry in the tray menu";
  const std::string keys = named_combination(label);
  ASSERT_FALSE(keys.empty()) << label;

  // A second keyboard layout, as a user adds one in Settings: GNOME applies the layouts and grabs
  // its own bindings again, Super+Space and Shift+Super+Space among them.
  CommandResult sources = run_command({"gsettings", "set", "org.gnome.desktop.input-sources",
                                       "sources", "[('xkb', 'us'), ('xkb', 'de')]"});
  ASSERT_EQ(sources.status, 0) << sources.out;
  ASSERT_TRUE(poll_until([] { return applied_layouts().rfind("us,de", 0) == 0; }, kWait))
      << "GNOME did not apply the layouts: " << applied_layouts();

  // The combination pressed as a keyboard presses it (XTest) opens the panel.
  CommandResult pressed = run_command({"xdotool", "key", "--clearmodifiers", keys});
  ASSERT_EQ(pressed.status, 0) << keys;
  std::optional<Json> open =
      Trace(program.trace_path()).wait_for(Trace::event("chat", "assistant-open"), 10s);
  ASSERT_TRUE(open.has_value()) << "the panel did not open for " << label;
  EXPECT_TRUE(x_.wait_window(program.pid(), is_chat_window).has_value());

  program.stop();
  EXPECT_TRUE(poll_until([&] { return x_.windows_of(program.pid()).empty(); }, kWait));
}

}  // namespace
}  // namespace quillbox::e2e
