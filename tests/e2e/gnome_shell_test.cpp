// The program in a GNOME Shell session (tests/support/with-gnome-shell.sh): the key its tray entry
// names is the key it holds, and that key reaches it past GNOME's own bindings, with the user
// writing in another application. In the X11 session (gnome-shell as the X11 window and
// compositing manager) the key is pressed as XTest presses it, after GNOME grabbed its own
// bindings anew for a change of keyboard layouts; in the Wayland session (gnome-shell headless,
// the program and the application on its Xwayland) through GNOME Shell's own input, as a
// keyboard's key reaches the compositor before any X client.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland != nullptr && *wayland != '\0';
}

// Keys pressed through GNOME Shell's remote-desktop input (org.gnome.Mutter.RemoteDesktop): the
// compositor takes them as a keyboard's, runs its own bindings and passes the rest on to the
// focused window. The session lasts as long as this object (and its bus connection).
class CompositorKeyboard {
 public:
  CompositorKeyboard() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (bus_ == nullptr) return;
    GVariant* created = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                             "CreateSession", nullptr, "(o)");
    if (created == nullptr) return;
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    session_ = path;
    g_variant_unref(created);
    GVariant* started = call(session_, kSession, "Start", nullptr, "()");
    if (started != nullptr) g_variant_unref(started);
    started_ = started != nullptr;
  }
  ~CompositorKeyboard() {
    if (started_) {
      if (GVariant* stopped = call(session_, kSession, "Stop", nullptr, "()"))
        g_variant_unref(stopped);
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  CompositorKeyboard(const CompositorKeyboard&) = delete;
  CompositorKeyboard& operator=(const CompositorKeyboard&) = delete;

  bool ok() const { return started_; }
  // Presses the keys in order and releases them in the reverse order.
  bool press(const std::vector<uint32_t>& keysyms) {
    for (uint32_t k : keysyms) {
      if (!key(k, true)) return false;
    }
    for (auto k = keysyms.rbegin(); k != keysyms.rend(); ++k) {
      if (!key(*k, false)) return false;
    }
    return true;
  }

 private:
  static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

  bool key(uint32_t keysym, bool down) {
    GVariant* done = call(session_, kSession, "NotifyKeyboardKeysym",
                          g_variant_new("(ub)", keysym, down ? TRUE : FALSE), "()");
    if (done == nullptr) return false;
    g_variant_unref(done);
    return true;
  }

  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 const char* reply) {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(
        bus_, "org.gnome.Mutter.RemoteDesktop", path.c_str(), interface, method, args,
        G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return out;
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  bool started_ = false;
};

// The X key symbols of a combination as xdotool names it ("ctrl+super+space"); empty when a key
// has no symbol here.
std::vector<uint32_t> keysyms_of(const std::string& combination) {
  static const std::map<std::string, uint32_t> kSyms = {
      {"ctrl", 0xffe3}, {"shift", 0xffe1}, {"alt", 0xffe9}, {"super", 0xffeb}, {"space", 0x20}};
  std::vector<uint32_t> out;
  size_t start = 0;
  while (start <= combination.size()) {
    size_t end = combination.find('+', start);
    if (end == std::string::npos) end = combination.size();
    const auto sym = kSyms.find(combination.substr(start, end - start));
    if (sym == kSyms.end()) return {};
    out.push_back(sym->second);
    start = end + 1;
  }
  return out;
}

// The GTK application of the desktop adapter tests (desktop_test_app.cpp), as the application
// the user writes in, with the keyboard focus in its entry.
class Writer {
 public:
  Writer()
      : child_({QB_E2E_TEST_APP}, {.in = quillbox::testing::Stream::pipe(),
                                   .out = quillbox::testing::Stream::pipe()}) {
    const std::optional<std::string> ready = child_.read_line(20s);
    if (ready && ready->rfind("ready ", 0) == 0) window_ = std::stoul(ready->substr(6));
    if (window_ != 0) {
      (void)child_.write("focus entry\n");
      focused_ = child_.read_line(10s) == std::optional<std::string>("ok");
    }
  }
  ~Writer() {
    if (!child_.started()) return;
    (void)child_.write("quit\n");
    if (!child_.wait_exit(5s)) child_.signal(SIGKILL);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool ok() const { return focused_; }
  unsigned long window() const { return window_; }
  // The entry's text as the application has it.
  std::optional<std::string> text() {
    if (!child_.write("text entry\n")) return std::nullopt;
    const std::optional<std::string> reply = child_.read_line(10s);
    if (!reply || reply->rfind("text ", 0) != 0) return std::nullopt;
    return reply->substr(5);
  }

 private:
  quillbox::testing::ChildProcess child_;
  unsigned long window_ = 0;
  bool focused_ = false;
};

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

// One binary for each session (QB_GNOME_WAYLAND 0 or 1), run in that session.
class GnomeShellSession : public GnomeShellTest {
 protected:
  void SetUp() override {
    GnomeShellTest::SetUp();
    ASSERT_EQ(wayland_session(), QB_GNOME_WAYLAND != 0) << "run in the wrong GNOME session";
  }
};
#if QB_GNOME_WAYLAND
using GnomeShellWayland = GnomeShellSession;
#define QB_GNOME_FIXTURE GnomeShellWayland
#else
using GnomeShellX11 = GnomeShellSession;
#define QB_GNOME_FIXTURE GnomeShellX11
#endif

TEST_F(QB_GNOME_FIXTURE, TheKeyTheTrayNamesOpensThePanelAfterTheKeyboardLayoutsChange) {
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

  // A second keyboard layout, as a user adds one in Settings. On X11 GNOME applies the layouts
  // to the X server and grabs its own bindings again, Super+Space and Shift+Super+Space among
  // them; on Wayland its bindings come before any X client's in every case.
  CommandResult sources = run_command({"gsettings", "set", "org.gnome.desktop.input-sources",
                                       "sources", "[('xkb', 'us'), ('xkb', 'de')]"});
  ASSERT_EQ(sources.status, 0) << sources.out;
  if (!wayland_session()) {
    ASSERT_TRUE(poll_until([] { return applied_layouts().rfind("us,de", 0) == 0; }, kWait))
        << "GNOME did not apply the layouts: " << applied_layouts();
  }

  // The user writes in another application; the combination pressed there opens the panel.
  Writer writer;
  ASSERT_TRUE(writer.ok()) << "the application did not start with the focus in its entry";
  ASSERT_TRUE(poll_until([&] { return x_.focus() == writer.window(); }, kWait))
      << "GNOME did not give the application the focus";
  if (wayland_session()) {
    CompositorKeyboard keyboard;
    ASSERT_TRUE(keyboard.ok()) << "no remote-desktop session";
    // Its keys count once the compositor has made its keyboard: a letter typed until the
    // entry's text changes.
    const std::optional<std::string> before = writer.text();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(poll_until(
        [&] {
          if (writer.text() != before) return true;
          (void)keyboard.press({'x'});
          return false;
        },
        kWait, 100ms))
        << "the remote-desktop keyboard typed nothing";
    const std::vector<uint32_t> syms = keysyms_of(keys);
    ASSERT_FALSE(syms.empty()) << keys;
    ASSERT_TRUE(keyboard.press(syms)) << keys;
  } else {
    CommandResult pressed = run_command({"xdotool", "key", "--clearmodifiers", keys});
    ASSERT_EQ(pressed.status, 0) << keys;
  }
  std::optional<Json> open =
      Trace(program.trace_path()).wait_for(Trace::event("chat", "assistant-open"), 10s);
  ASSERT_TRUE(open.has_value()) << "the panel did not open for " << label << "\n" << program.err();
  EXPECT_TRUE(x_.wait_window(program.pid(), is_chat_window).has_value());

  program.stop();
  EXPECT_TRUE(poll_until([&] { return x_.windows_of(program.pid()).empty(); }, kWait));
}

}  // namespace
}  // namespace quillbox::e2e
