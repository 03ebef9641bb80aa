// The program end to end: the test build of the real program on a private X server and session
// bus, with a fake panel (StatusNotifier host), an unlocked keyring and, where a backend is
// needed, a scripted server on 127.0.0.1. Each test starts the program as a child process in a
// temporary HOME and ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <atspi/atspi-constants.h>

#include "devbackend/dev_backend.h"
#include "e2e/accessible_tree.h"
#include "e2e/harness.h"
#include "e2e/sim_field.h"
#include "platform/linux/desktop_platform.h"
#include "test_server.h"

namespace quillbox::e2e {
namespace {

using test::Reply;
using test::TestServer;

const std::filesystem::path kShots = QB_E2E_SHOTS;

// The program as an untrusted program runs: no Accessibility, workspace or synthetic keys.
std::map<std::string, std::string> untrusted() { return {{"QB_E2E_UNTRUSTED", "1"}}; }

Json untrusted_payload() {
  return {{"canReplace", false}, {"mode", "none"}, {"text", ""}, {"trusted", false}};
}

// The payload of the event line, or null.
Json payload(const std::optional<Json>& line) {
  if (!line || !line->contains("msg")) return Json();
  return (*line)["msg"].value("payload", Json());
}

int64_t mono_us(const Json& line) { return line.value("mono_us", int64_t{0}); }

// What the panel's page got on its call channels so far, in order.
std::vector<Json> channel_messages(const Trace& trace) {
  std::vector<Json> out;
  for (const Json& l : trace.lines()) {
    if (l["dir"] == "to_page" && l["label"] == "chat" && l["msg"].value("type", "") == "channel") {
      out.push_back(l["msg"]["message"]);
    }
  }
  return out;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// A window centred on the screen (the work area is the whole screen: no panel reserves room).
void expect_centred(const XServer& x, const WindowInfo& w) {
  EXPECT_NEAR(w.x, (x.screen_width() - w.width) / 2, 1);
  EXPECT_NEAR(w.y, (x.screen_height() - w.height) / 2, 1);
}

// Pixels of the violet theme's accent (solid #6D5DFC, gradient to #B455F7).
bool is_accent(uint32_t p) {
  return blue(p) >= 200 && green(p) >= 60 && green(p) <= 110 && red(p) >= 90 && red(p) <= 190;
}

size_t count_if_pixels(const Image& image, const std::function<bool(uint32_t)>& f) {
  return static_cast<size_t>(std::count_if(image.argb.begin(), image.argb.end(), f));
}

// Not blank: many colours, and a good share of pixels away from the most common one.
void expect_not_blank(const Image& image) {
  ASSERT_GT(image.width, 0);
  std::map<uint32_t, size_t> counts;
  for (uint32_t p : image.argb) ++counts[p];
  size_t most = 0;
  for (const auto& [colour, n] : counts) most = std::max(most, n);
  EXPECT_GT(counts.size(), 50u);
  EXPECT_GT(image.argb.size() - most, image.argb.size() / 20);
}

// An enlarged copy, so that a small window can be looked at.
Image enlarged(const Image& image, int factor) {
  Image out;
  out.width = image.width * factor;
  out.height = image.height * factor;
  out.argb.resize(static_cast<size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      out.argb[static_cast<size_t>(y) * out.width + x] = image.at(x / factor, y / factor);
    }
  }
  return out;
}

// The finished version's action bar as assistive tools read it from the program: a push button
// for each label of `labels` (a name that starts with it; Replace's name ends with its key hint),
// each with an action, none of them inside a radio node; and the versions as radio nodes, one of
// them checked. Waits until the page shows that (the bar is built on the page's next frame), and
// answers the buttons in the order of `labels`; empty, with a failure, when it never does.
std::vector<AccessibleNode> answer_buttons(const AccessibleTree& tree, pid_t program,
                                           const std::vector<std::string>& labels) {
  std::vector<AccessibleNode> nodes;
  std::vector<AccessibleNode> found;
  const bool shown = poll_until(
      [&] {
        const std::optional<platform::linux_os::atspi::ObjectRef> app = tree.application(program);
        if (!app) return false;
        nodes = tree.read(*app);
        found.clear();
        size_t checked_radios = 0;
        for (const AccessibleNode& n : nodes) {
          if (n.role == ATSPI_ROLE_RADIO_BUTTON && n.has_state(ATSPI_STATE_CHECKED))
            ++checked_radios;
        }
        if (checked_radios != 1) return false;
        for (const std::string& label : labels) {
          auto button = std::find_if(nodes.begin(), nodes.end(), [&](const AccessibleNode& n) {
            return n.role == ATSPI_ROLE_PUSH_BUTTON && n.name.rfind(label, 0) == 0;
          });
          if (button == nodes.end() || button->actions.empty()) return false;
          for (size_t a : button->ancestors) {
            if (nodes[a].role == ATSPI_ROLE_RADIO_BUTTON) return false;
          }
          found.push_back(*button);
        }
        return true;
      },
      kWait, 100ms);
  if (!shown) {
    std::string seen;
    for (const AccessibleNode& n : nodes) {
      if (n.role == ATSPI_ROLE_PUSH_BUTTON || n.role == ATSPI_ROLE_RADIO_BUTTON)
        seen += "\n  role " + std::to_string(n.role) + " \"" + n.name + "\" actions " +
                std::to_string(n.actions.size()) + " depth " + std::to_string(n.ancestors.size());
    }
    ADD_FAILURE() << "the action bar's buttons are not reachable over AT-SPI; buttons and radios:"
                  << seen << "\n(" << nodes.size() << " elements in all)";
    return {};
  }
  return found;
}

// The GTK application of the desktop adapter tests (desktop_test_app.cpp) as the application
// the user writes in: a child process with its accessibility bridge on (the display launcher
// turns it off for everything else), driven line by line through its standard input.
class Editor {
 public:
  Editor()
      : child_({QB_E2E_TEST_APP}, {.env = {{"NO_AT_BRIDGE", std::nullopt}},
                                   .in = quillbox::testing::Stream::pipe(),
                                   .out = quillbox::testing::Stream::pipe()}) {
    const std::optional<std::string> ready = child_.read_line(20s);
    if (ready && ready->rfind("ready ", 0) == 0) window_ = std::stoul(ready->substr(6));
  }

  ~Editor() {
    if (!child_.started()) return;
    (void)command("quit", 0ms);
    if (!child_.wait_exit(5s)) child_.signal(SIGKILL);
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  bool started() const { return child_.started() && window_ != 0; }
  pid_t pid() const { return child_.pid(); }
  unsigned long window() const { return window_; }

  // Sends one command and answers its reply line (none after `wait` without one).
  std::optional<std::string> command(const std::string& line,
                                     std::chrono::milliseconds wait = 10s) {
    if (!child_.write(line + "\n")) return std::nullopt;
    if (wait == 0ms) return std::nullopt;
    return child_.read_line(wait);
  }

  // The widget's text as the application itself has it.
  std::optional<std::string> text(const std::string& widget) {
    const std::optional<std::string> reply = command("text " + widget);
    if (!reply || reply->rfind("text ", 0) != 0) return std::nullopt;
    return reply->substr(5);
  }

  // The widget's rectangle on the screen: its place in the window (from the application) and
  // the window's place on the screen (from the X server).
  std::optional<WindowInfo> widget_rect(const XServer& x, const std::string& widget) {
    const std::optional<std::string> reply = command("geometry " + widget);
    if (!reply) return std::nullopt;
    std::istringstream in(*reply);
    std::string word;
    unsigned long window = 0;
    WindowInfo r;
    in >> word >> window >> r.x >> r.y >> r.width >> r.height;
    if (word != "geometry" || window == 0) return std::nullopt;
    const std::optional<std::pair<int, int>> origin = x.origin(window);
    if (!origin) return std::nullopt;
    r.id = window;
    r.x += origin->first;
    r.y += origin->second;
    return r;
  }

 private:
  quillbox::testing::ChildProcess child_;
  unsigned long window_ = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X server";
    ASSERT_TRUE(host_.ok()) << "the fake panel could not own the StatusNotifier watcher";
    ASSERT_TRUE(keyring_.ok()) << "no keyring on the session bus";
  }

  std::unique_ptr<Program> start(std::map<std::string, std::string> env = {},
                                 std::string name = "program", bool accessible = false) {
    ProgramOptions options;
    options.env = std::move(env);
    options.name = std::move(name);
    options.accessible = accessible;
    return std::make_unique<Program>(session_, options);
  }

  // Waits until setup has run to its end (the tray icon is the last thing it shows) and the
  // chat page listens for events (its listeners are registered before it asks for the settings).
  std::unique_ptr<TrayItem> wait_started(const Program& program, size_t registration = 1) {
    std::optional<StatusNotifierHost::Registration> reg = host_.wait_registration(registration);
    EXPECT_TRUE(reg.has_value()) << "the tray item was not registered\n"
                                 << read_file(program.trace_path());
    if (!reg) return nullptr;
    EXPECT_TRUE(Trace(program.trace_path()).wait_for(Trace::invoke("chat", "get_settings")));
    return std::make_unique<TrayItem>(*reg);
  }

  void onboarded() { session_.write_settings({{"onboarded", true}}); }

  // The last chat request the backend received, once one has come (none within kWait: empty).
  static std::optional<test::RecordedRequest> chat_request_of(TestServer& server) {
    const bool came = server.wait_until(
        [](const std::vector<test::RecordedRequest>& requests) {
          return std::any_of(requests.begin(), requests.end(),
                             [](const test::RecordedRequest& r) { return r.path() == "/v1/chat"; });
        },
        kWait);
    if (!came) return std::nullopt;
    std::optional<test::RecordedRequest> last;
    for (const test::RecordedRequest& r : server.requests()) {
      if (r.path() == "/v1/chat") last = r;
    }
    return last;
  }

  void press_shortcut() {
    CommandResult keys = run_command({"xdotool", "key", "ctrl+super+space"});
    ASSERT_EQ(keys.status, 0);
  }

  std::optional<WindowInfo> chat_window(const Program& program,
                                        std::chrono::milliseconds timeout = kWait) {
    return x_.wait_window(program.pid(), is_chat_window, timeout);
  }

  bool chat_visible(const Program& program) {
    for (const WindowInfo& w : x_.windows_of(program.pid())) {
      if (w.viewable && is_chat_window(w)) return true;
    }
    return false;
  }

  // Presses `key` until the chat page's focus is on `target` (an id, or an element described
  // as the state watch describes it, e.g. "button.sec:Copy"; a target ending in "*" is a
  // prefix), at most `presses` times. After each press it waits for the page to report that
  // its focus moved; a press that moved nothing is pressed again. Needs QB_E2E_PAGE_STATE.
  bool focus_by_keys(const Trace& trace, const std::string& key, const std::string& target,
                     int presses = 12) {
    const bool prefix = !target.empty() && target.back() == '*';
    const std::string stem = prefix ? target.substr(0, target.size() - 1) : target;
    auto focus_of = [](const Json& state) {
      return state.is_object() ? state.value("focus", "") : std::string();
    };
    auto at_target = [&](const Json& state) {
      const std::string focus = focus_of(state);
      return prefix ? focus.rfind(stem, 0) == 0 : focus == stem;
    };
    Json state = trace.page_state();
    for (int pressed = 0;; ++pressed) {
      if (at_target(state)) return true;
      if (pressed >= presses) {
        ADD_FAILURE() << "the focus did not reach " << target << " with " << key << "; it is on \""
                      << focus_of(state) << "\"";
        return false;
      }
      const std::string before = focus_of(state);
      if (run_command({"xdotool", "key", key}).status != 0) return false;
      std::optional<Json> moved =
          trace.wait_state([&](const Json& now) { return focus_of(now) != before; }, 5s);
      state = moved ? *moved : trace.page_state();
    }
  }

  Session session_;
  XServer x_;
  Keyring keyring_;
  StatusNotifierHost host_;
};

// Untrusted: the permission line asks for the permission and can be clicked.
TEST_F(ProgramTest, TheTrayMenuAsThePanelReadsItAndQuitEndsTheProgram) {
  auto program = start(untrusted());
  std::unique_ptr<TrayItem> item = wait_started(*program);
  ASSERT_NE(item, nullptr);
  // The page relabels the entries in its language once it has loaded; read them after that.
  ASSERT_TRUE(Trace(program->trace_path()).wait_for(Trace::invoke("chat", "set_tray_labels")));

  std::map<std::string, std::string> props = item->properties();
  EXPECT_EQ(props["Status"], "'Active'");
  EXPECT_EQ(props["Category"], "'ApplicationStatus'");
  const std::string icon = item->string_property("IconName");
  const std::string theme_path = item->string_property("IconThemePath");
  ASSERT_FALSE(icon.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(theme_path) / (icon + ".png")))
      << theme_path << " / " << icon;
  EXPECT_NE(props["Title"].find("Quillbox"), std::string::npos) << props["Title"];

  struct Expected {
    std::string type;
    std::string label;
    std::string toggle_type;
    int toggle_state;
  };
  const std::vector<Expected> expected = {
      {"standard", "\u26a0\ufe0f Allow Quillbox to see where you type\u2026", "", -1},
      {"standard", "Open Quillbox  (Ctrl + Super + Space)", "", -1},
      {"standard", "Show icon at text cursor", "checkmark", 1},
      {"standard", "Settings\u2026", "", -1},
      {"standard", "How to use Quillbox", "", -1},
      {"standard", "Check for Updates\u2026", "", -1},
      {"separator", "", "", -1},
      {"standard", "Quit Quillbox", "", -1},
  };
  std::vector<MenuEntry> menu;
  // The relabelling may still be on its way through the menu's export.
  poll_until(
      [&] {
        menu = item->menu();
        return menu.size() == expected.size() && menu[1].label == expected[1].label;
      },
      kWait);
  ASSERT_EQ(menu.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(menu[i].type, expected[i].type);
    EXPECT_EQ(menu[i].label, expected[i].label);
    EXPECT_EQ(menu[i].toggle_type, expected[i].toggle_type);
    if (expected[i].toggle_state >= 0) {
      EXPECT_EQ(menu[i].toggle_state, expected[i].toggle_state);
    }
    EXPECT_TRUE(menu[i].visible);
    // Untrusted: the permission line can be clicked, like every other entry.
    if (expected[i].type != "separator") {
      EXPECT_TRUE(menu[i].enabled);
    }
  }

  // Entries are clicked by their label as the menu shows them now: the menu may have been
  // exported anew since it was read (the page sends its labels more than once).
  auto click = [&](const std::string& label) {
    return poll_until(
        [&] {
          std::optional<MenuEntry> entry = item->entry(label);
          return entry && item->click(entry->id);
        },
        10s, 50ms);
  };

  // The toggle flips the check mark the panel sees and the saved setting.
  ASSERT_TRUE(click(expected[2].label));
  EXPECT_TRUE(poll_until(
      [&] {
        std::optional<MenuEntry> toggle = item->entry(expected[2].label);
        return toggle && toggle->toggle_state == 0;
      },
      kWait));
  EXPECT_TRUE(poll_until(
      [&] { return session_.read_settings().value("show_bubble", true) == false; }, kWait))
      << session_.read_settings().dump();

  ASSERT_TRUE(click(expected[7].label));
  std::optional<int> status = program->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not end after Quit";
  EXPECT_EQ(*status, 0) << program->err();
}

TEST_F(ProgramTest, BeforeOnboardingTheWelcomeShowsCentredAbout600msAfterStart) {
  auto program = start(untrusted());
  Trace trace(program->trace_path());
  std::optional<WindowInfo> chat = chat_window(*program);
  const int64_t shown_us = now_us();
  ASSERT_TRUE(chat.has_value()) << "the welcome did not show\n" << program->err();

  std::optional<Json> ready = trace.wait_for([](const Json& l) { return l["dir"] == "ready"; });
  ASSERT_TRUE(ready.has_value());
  const double after_ms = static_cast<double>(shown_us - mono_us(*ready)) / 1000.0;
  RecordProperty("welcome_after_setup_ms", std::to_string(after_ms));
  std::printf("welcome shown %.0f ms after setup began\n", after_ms);
  EXPECT_GE(after_ms, 600.0);
  EXPECT_LT(after_ms, 5000.0);

  std::optional<Json> view = trace.wait_for(Trace::event("chat", "show-view"));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(payload(view), "welcome");
  EXPECT_GE(mono_us(*view) - mono_us(*ready), 600000);

  EXPECT_EQ(chat->width, 440);
  EXPECT_EQ(chat->height, 640);
  expect_centred(x_, *chat);
  EXPECT_EQ(chat->depth, 32);  // a transparent window

  // The start wrote an installation id into a new settings file.
  const std::string id = session_.read_settings().value("device_id", "");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  // Untrusted: the bubble never shows by itself.
  EXPECT_FALSE(poll_until(
      [&] {
        for (const WindowInfo& w : x_.windows_of(program->pid())) {
          if (w.viewable && is_bubble_window(w)) return true;
        }
        return false;
      },
      1s));
}

TEST_F(ProgramTest, ASecondStartShowsThePanelAndEndsWithStatusZero) {
  onboarded();
  auto program = start();
  ASSERT_NE(wait_started(*program), nullptr);
  EXPECT_FALSE(chat_visible(*program));

  auto second = start({}, "second");
  std::optional<int> status = second->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_EQ(*status, 0) << second->err();

  std::optional<WindowInfo> chat = chat_window(*program);
  ASSERT_TRUE(chat.has_value());
  expect_centred(x_, *chat);
  std::optional<Json> view =
      Trace(program->trace_path()).wait_for(Trace::event("chat", "show-view"));
  EXPECT_EQ(payload(view), "settings");  // onboarded: the settings view
  // The second process made no tray icon and ran no setup.
  EXPECT_EQ(host_.registrations().size(), 1u);
  EXPECT_TRUE(Trace(second->trace_path()).lines().empty());
  EXPECT_TRUE(program->running());
}

TEST_F(ProgramTest, ASecondStartOverTheArgumentLimitEndsWithItsMessageAndStatusOne) {
  onboarded();
  auto program = start();
  ASSERT_NE(wait_started(*program), nullptr);

  ProgramOptions options;
  options.name = "second";
  // More than 1 MiB in all, in arguments the system still passes (at most 128 KiB each).
  for (char c = 'a'; c < 'j'; ++c) options.args.push_back(std::string(120 * 1024, c));
  Program second(session_, options);
  std::optional<int> status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  // 1, not 128 + SIGABRT: a failure status and no core dump.
  EXPECT_EQ(*status, 1) << second.err().substr(0, 300);
  EXPECT_NE(second.err().find("error while running Quillbox: single instance: the arguments of "
                              "this start take "),
            std::string::npos)
      << second.err().substr(0, 300);
  EXPECT_NE(second.err().find("the running instance accepts at most 1 MiB (1048576 bytes)\n"),
            std::string::npos);
  EXPECT_TRUE(program->running());
}

TEST_F(ProgramTest, TheGlobalShortcutOpensThePanelWithTheUntrustedPayload) {
  onboarded();
  auto program = start(untrusted());
  ASSERT_NE(wait_started(*program), nullptr);
  EXPECT_FALSE(chat_visible(*program));
  EXPECT_TRUE(program->err().find("could not register") == std::string::npos) << program->err();

  press_shortcut();
  std::optional<WindowInfo> chat = chat_window(*program);
  ASSERT_TRUE(chat.has_value()) << "the panel did not open";
  expect_centred(x_, *chat);
  std::optional<Json> open =
      Trace(program->trace_path()).wait_for(Trace::event("chat", "assistant-open"));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(payload(open), untrusted_payload());
  // The panel has the keyboard focus.
  EXPECT_TRUE(poll_until([&] { return x_.focus() == chat->id; }, 5s));
}

// The road of one rewrite, signed in with a token in the keyring: the source text typed into the
// panel, the first chip pressed, the version streamed from the backend, Copy.
TEST_F(ProgramTest, TypedTextAChipTheStreamedVersionAndCopy) {
  const std::string token = "e2e-token-7f3a";
  ASSERT_TRUE(keyring_.store_token(token));
  TestServer server;
  server.on("GET", "/v1/me",
            Reply::json(200, R"({"accounts":true,"email":"writer@example.test","siteUrl":""})"));
  server.on("POST", "/v1/chat",
            Reply(200)
                .header("Content-Type", "text/event-stream")
                .chunked()
                .body("data: {\"choices\":[{\"delta\":{\"content\":\"The quick\"}}]}\n\n")
                .pause(300ms)
                .body("data: {\"choices\":[{\"delta\":{\"content\":\" brown fox.\"}}]}\n\n")
                .body("data: [DONE]\n\n"));
  onboarded();
  // With its accessibility bridge on, as on a desktop where assistive tools run.
  auto program =
      start({{"QB_E2E_API_BASE", server.origin()}, {"QB_E2E_PAGE_STATE", "1"}}, "program", true);
  ASSERT_NE(wait_started(*program), nullptr);
  Trace trace(program->trace_path());

  // The panel read the account with the stored token.
  ASSERT_TRUE(server.wait_until(
      [&](const std::vector<test::RecordedRequest>& requests) {
        return std::any_of(requests.begin(), requests.end(), [&](const test::RecordedRequest& r) {
          return r.path() == "/v1/me" && r.header("Authorization") == "Bearer " + token;
        });
      },
      kWait))
      << "no account request with the stored token";

  press_shortcut();
  std::optional<WindowInfo> chat = chat_window(*program);
  ASSERT_TRUE(chat.has_value());
  std::optional<Json> open = trace.wait_for(Trace::event("chat", "assistant-open"));
  ASSERT_TRUE(open.has_value());
  // Trusted, but no application holds the input focus: nothing to capture or replace.
  EXPECT_EQ(payload(open),
            Json({{"canReplace", false}, {"mode", "none"}, {"text", ""}, {"trusted", true}}));
  // The panel focuses its Ask box once it has shown the main view.
  ASSERT_TRUE(poll_until([&] { return x_.focus() == chat->id; }, 10s));
  size_t settings_reads = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        settings_reads = 0;
        for (const Json& l : trace.lines())
          settings_reads += Trace::invoke("chat", "get_settings")(l);
        return settings_reads >= 2;  // page start, then the main view for the shortcut
      },
      kWait));
  // The main view moves the focus into its Ask box once the view's event has been handled.
  ASSERT_TRUE(trace.wait_state([](const Json& state) {
    return state["view"] == "main" && state["focus"] == "ask" && state["hasFocus"] == true;
  })) << trace.page_state().dump();

  // From the Ask box back past the manage button (the chips are off while the source is empty)
  // into the source box; type; forward to the first chip and press it.
  ASSERT_TRUE(focus_by_keys(trace, "shift+Tab", "source"));
  const std::string typed = "teh quick brown fox";
  ASSERT_EQ(run_command({"xdotool", "type", "--delay", "30", typed}).status, 0);
  ASSERT_TRUE(focus_by_keys(trace, "Tab", "button.chip*"));
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}).status, 0);

  std::optional<test::RecordedRequest> chat_call = chat_request_of(server);
  ASSERT_TRUE(chat_call.has_value()) << "no chat request\n" << read_file(program->trace_path());
  const test::RecordedRequest& chat_request = *chat_call;
  EXPECT_EQ(chat_request.header("Authorization"), "Bearer " + token);
  const Json body = Json::parse(chat_request.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << chat_request.body;
  const Json expected_messages = Json::array(
      {{{"content", "Here is my text:\n\"\"\"\n" + typed +
                        "\n\"\"\"\n\nFix spelling, grammar and punctuation. Keep my words."},
        {"role", "user"}}});
  EXPECT_EQ(body["messages"], expected_messages);

  // The two pieces reached the page on the call's channel in order, then the end.
  std::vector<Json> stream;
  ASSERT_TRUE(poll_until([&] { return (stream = channel_messages(trace)).size() >= 3; }, kWait));
  ASSERT_EQ(stream.size(), 3u);
  EXPECT_EQ(stream[0], Json({{"text", "The quick"}, {"type", "delta"}}));
  EXPECT_EQ(stream[1], Json({{"text", " brown fox."}, {"type", "delta"}}));
  EXPECT_EQ(stream[2], Json({{"type", "done"}}));

  // The call itself ends once the stream has: the version is finished and gets its action bar.
  std::optional<Json> call = trace.wait_for(Trace::invoke("chat", "chat"));
  ASSERT_TRUE(call.has_value());
  const Json call_id = (*call)["msg"]["id"];
  std::optional<Json> reply = trace.wait_for([&](const Json& l) {
    return l["dir"] == "to_page" && l["label"] == "chat" && l["msg"].value("type", "") == "reply" &&
           l["msg"]["id"] == call_id;
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["msg"]["ok"], true);
  EXPECT_EQ((*reply)["msg"]["value"], nullptr);

  // Copy: into the Ask box (the panel's bottom line), back past "Use as my text" to Copy. The
  // finished version's action bar is drawn on the page's next frame; until it is there, the
  // presses go round the panel and come back.
  const int ask_x = chat->x + 100;
  const int ask_y = chat->y + chat->height - 22;
  ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(ask_x), std::to_string(ask_y),
                         "click", "1"})
                .status,
            0);
  ASSERT_TRUE(trace.wait_state([](const Json& state) { return state["focus"] == "ask"; }))
      << trace.page_state().dump();
  ASSERT_TRUE(focus_by_keys(trace, "shift+Tab", "button.sec:Copy", 40));
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}).status, 0);
  std::optional<Json> copy = trace.wait_for(Trace::invoke("chat", "copy_text"));
  ASSERT_TRUE(copy.has_value()) << read_file(program->trace_path());
  EXPECT_EQ((*copy)["msg"]["args"]["text"], "The quick brown fox.");
  std::string clipboard;
  EXPECT_TRUE(poll_until(
      [&] {
        clipboard = run_command({"xclip", "-o", "-selection", "clipboard"}, 5s).out;
        return clipboard == "The quick brown fox.";
      },
      10s, 100ms))
      << "clipboard: " << clipboard;

  // What the panel shows now.
  Image shot = x_.grab_screen(chat->x, chat->y, chat->width, chat->height);
  EXPECT_TRUE(shot.save_png(kShots / "chat-answer.png"));
  expect_not_blank(shot);
  EXPECT_GT(count_if_pixels(shot, is_accent), 200u);

  // The same buttons for assistive tools: nothing to replace here, so Copy and "Use as my text"
  // (Copy named "Copied" for a moment after the press above). Pressed through its action, "Use as
  // my text" puts the version into the source box, as the assistive tool reads that box.
  AccessibleTree tree;
  ASSERT_TRUE(tree.ok()) << "no accessibility bus";
  std::vector<AccessibleNode> buttons =
      answer_buttons(tree, program->pid(), {"Cop", "Use as my text"});
  ASSERT_EQ(buttons.size(), 2u);
  const std::optional<platform::linux_os::atspi::ObjectRef> app = tree.application(program->pid());
  ASSERT_TRUE(app.has_value());
  std::optional<platform::linux_os::atspi::ObjectRef> source_box;
  for (const AccessibleNode& n : tree.read(*app)) {
    if (tree.text(n.ref) == typed) source_box = n.ref;
  }
  ASSERT_TRUE(source_box.has_value()) << "no element holds the typed text";
  ASSERT_TRUE(tree.press(buttons[1], buttons[1].actions.front()));
  std::optional<std::string> source_text;
  EXPECT_TRUE(poll_until(
      [&] {
        source_text = tree.text(*source_box);
        return source_text == "The quick brown fox.";
      },
      kWait))
      << "the source box holds \"" << source_text.value_or("(nothing)") << "\"";
}

// The development backend in this process on a free port, with every request it answered.
class RecordedDevBackend {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string code;           // the query's "code", if any
    std::string authorization;  // the header, if any
    std::string body;
    int status = 0;
    Clock::time_point at;
  };

  RecordedDevBackend() {
    devbackend::Options options;
    options.on_request = [this](const devbackend::Request& request, int status) {
      Seen seen{request.method,
                request.path,
                request.query_value("code").value_or(""),
                request.header("Authorization").value_or(""),
                request.body,
                status,
                Clock::now()};
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    };
    auto started = devbackend::DevBackend::start(0, options);
    if (started) backend_ = std::move(started).value();
  }
  ~RecordedDevBackend() {
    if (backend_) backend_->stop();
  }

  bool ok() const { return backend_ != nullptr; }
  std::string origin() const { return backend_->origin(); }

  std::vector<Seen> seen(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.method == method && s.path == path) out.push_back(s);
    }
    return out;
  }
  // Waits for the `count`-th answered request of that method and path that `match` accepts.
  std::optional<Seen> wait(
      const std::string& method, const std::string& path,
      const std::function<bool(const Seen&)>& match = [](const Seen&) { return true; },
      size_t count = 1, std::chrono::milliseconds timeout = kWait) const {
    std::optional<Seen> found;
    poll_until(
        [&] {
          size_t n = 0;
          for (const Seen& s : seen(method, path)) {
            if (match(s) && ++n == count) {
              found = s;
              return true;
            }
          }
          return false;
        },
        timeout, 20ms);
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::unique_ptr<devbackend::DevBackend> backend_;  // last: stopped before the log goes
};

// A stand-in for xdg-open on the program's search path: it writes the number of its arguments
// and the first one to `log`, one line per start, and opens nothing.
std::string search_path_with_opener(const std::filesystem::path& bin,
                                    const std::filesystem::path& log) {
  write_file(bin / "xdg-open",
             "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" + log.string() + "'\n");
  chmod((bin / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  return bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Signed out, the panel signs in through the browser against the development backend: the
// signed-out view, its button, the link handed to the browser, the waiting view, the poll that
// confirms, the token in the keyring and the main view; then a chip streams the backend's
// rewrite of the typed text, and the settings view signs out again.
TEST_F(ProgramTest, SignInThroughThePanelThenARewriteFromTheDevelopmentBackend) {
  RecordedDevBackend backend;
  ASSERT_TRUE(backend.ok()) << "the development backend did not start";
  const std::filesystem::path opened = session_.root() / "out" / "opened.txt";
  onboarded();
  auto program = start({{"QB_E2E_API_BASE", backend.origin()},
                        {"QB_E2E_PAGE_STATE", "1"},
                        {"PATH", search_path_with_opener(session_.root() / "bin", opened)}});
  std::unique_ptr<TrayItem> item = wait_started(*program);
  ASSERT_NE(item, nullptr);
  Trace trace(program->trace_path());

  // No token: the page's first account read is refused, and the panel takes itself for signed
  // out.
  std::optional<RecordedDevBackend::Seen> me = backend.wait("GET", "/v1/me");
  ASSERT_TRUE(me.has_value()) << "no account request\n" << read_file(program->trace_path());
  EXPECT_EQ(me->authorization, "");
  EXPECT_EQ(me->status, 401);
  EXPECT_FALSE(keyring_.token().has_value());

  // The tray's "open" entry opens the panel in the signed-out view in place of the main view.
  std::optional<MenuEntry> open;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const MenuEntry& e : item->menu()) {
          if (e.label.rfind("Open Quillbox", 0) == 0) open = e;
        }
        return open.has_value();
      },
      kWait))
      << "no open entry in the tray menu";
  ASSERT_TRUE(item->click(open->id));
  std::optional<WindowInfo> chat = chat_window(*program);
  ASSERT_TRUE(chat.has_value()) << "the panel did not open";
  ASSERT_TRUE(trace.wait_for(Trace::event("chat", "assistant-open")).has_value());
  ASSERT_TRUE(trace.wait_state([](const Json& state) {
    return state["view"] == "signedOut" && state["hasFocus"] == true;
  })) << trace.page_state().dump();
  ASSERT_TRUE(poll_until([&] { return x_.focus() == chat->id; }, 10s));

  // Its button, by keyboard: the program asks for a link and hands its page to the browser.
  ASSERT_TRUE(focus_by_keys(trace, "Tab", "signInBtn"));
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}).status, 0);
  std::optional<RecordedDevBackend::Seen> link = backend.wait("POST", "/v1/link/start");
  ASSERT_TRUE(link.has_value()) << "no link request\n" << read_file(program->trace_path());
  EXPECT_EQ(link->status, 200);
  std::optional<Json> started = trace.wait_for(Trace::invoke("chat", "start_sign_in"));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["msg"]["args"]["lang"], "en");
  std::optional<Json> started_reply = trace.wait_for([&](const Json& l) {
    return l["dir"] == "to_page" && l["label"] == "chat" && l["msg"].value("type", "") == "reply" &&
           l["msg"]["id"] == (*started)["msg"]["id"];
  });
  ASSERT_TRUE(started_reply.has_value());
  EXPECT_EQ((*started_reply)["msg"]["ok"], true) << started_reply->dump();
  std::string opened_line;
  EXPECT_TRUE(poll_until(
      [&] {
        opened_line = read_file(opened);
        return !opened_line.empty();
      },
      kWait))
      << "the browser was not asked to open anything";
  std::smatch url;
  const std::regex expected_url("1 " + backend.origin() + "/link/([A-Z2-9]{8})\n");
  ASSERT_TRUE(std::regex_match(opened_line, url, expected_url)) << opened_line;
  const std::string code = url[1];
  ASSERT_TRUE(trace.wait_state([](const Json& state) { return state["view"] == "waiting"; }))
      << trace.page_state().dump();

  // The poll asks with the link's code, every two seconds; the third answer confirms.
  std::optional<RecordedDevBackend::Seen> confirmed = backend.wait(
      "GET", "/v1/link/poll", [](const RecordedDevBackend::Seen& s) { return s.status == 200; });
  ASSERT_TRUE(confirmed.has_value()) << "the sign-in was not confirmed";
  const std::vector<RecordedDevBackend::Seen> polls = backend.seen("GET", "/v1/link/poll");
  ASSERT_EQ(polls.size(), 3u);
  for (size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i));
    EXPECT_EQ(polls[i].code, code);
    EXPECT_EQ(polls[i].authorization, "");
    EXPECT_EQ(polls[i].status, i + 1 < polls.size() ? 202 : 200);
    if (i > 0) {
      EXPECT_GE(polls[i].at - polls[i - 1].at, 1900ms);
    }
  }

  // The token is in the keyring, the panel reads the account with it and shows the main view.
  std::optional<std::string> token;
  ASSERT_TRUE(poll_until(
      [&] {
        token = keyring_.token();
        return token.has_value();
      },
      kWait))
      << "no token in the keyring";
  EXPECT_EQ(token->size(), 32u);
  ASSERT_TRUE(trace.wait_for(Trace::event("chat", "account-changed")).has_value());
  std::optional<RecordedDevBackend::Seen> signed_in = backend.wait(
      "GET", "/v1/me",
      [&](const RecordedDevBackend::Seen& s) { return s.authorization == "Bearer " + *token; });
  ASSERT_TRUE(signed_in.has_value()) << "no account request with the new token";
  EXPECT_EQ(signed_in->status, 200);
  ASSERT_TRUE(trace.wait_state([](const Json& state) { return state["view"] == "main"; }))
      << trace.page_state().dump();
  EXPECT_TRUE(chat_visible(*program));
  EXPECT_TRUE(poll_until([&] { return x_.focus() == chat->id; }, 10s));

  // Text into the source box, the first chip: the backend's rewrite streams in word by word.
  ASSERT_TRUE(focus_by_keys(trace, "Tab", "source"));
  const std::string typed = "the fox  is quick. i think so";
  ASSERT_EQ(run_command({"xdotool", "type", "--delay", "30", typed}).status, 0);
  ASSERT_TRUE(focus_by_keys(trace, "Tab", "button.chip*"));
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}).status, 0);
  std::optional<RecordedDevBackend::Seen> asked = backend.wait("POST", "/v1/chat");
  ASSERT_TRUE(asked.has_value()) << "no chat request\n" << read_file(program->trace_path());
  EXPECT_EQ(asked->authorization, "Bearer " + *token);
  EXPECT_EQ(asked->status, 200);
  const Json body = Json::parse(asked->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << asked->body;
  EXPECT_EQ(devbackend::text_to_rewrite(body["messages"]), typed);

  std::vector<Json> stream;
  ASSERT_TRUE(poll_until(
      [&] {
        stream = channel_messages(trace);
        return !stream.empty() && stream.back().value("type", "") == "done";
      },
      kWait))
      << read_file(program->trace_path());
  const std::string rewrite = devbackend::rewrite_text(typed);
  ASSERT_EQ(rewrite, "The fox is quick. I think so.");  // what the backend does to this text
  std::string streamed;
  size_t deltas = 0;
  for (const Json& m : stream) {
    if (m.value("type", "") != "delta") continue;
    ++deltas;
    streamed += m.value("text", "");
  }
  EXPECT_EQ(streamed, rewrite);
  size_t words = 0;
  std::istringstream split(rewrite);
  for (std::string word; split >> word;) ++words;
  EXPECT_EQ(deltas, words);  // one delta a word

  // Sign out from the settings view: the backend forgets the token, the keyring loses it and
  // the panel is signed out again.
  ASSERT_TRUE(focus_by_keys(trace, "shift+Tab", "settingsBtn"));
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}).status, 0);
  ASSERT_TRUE(trace.wait_state([](const Json& state) { return state["view"] == "settings"; }))
      << trace.page_state().dump();
  ASSERT_TRUE(focus_by_keys(trace, "Tab", "signOutBtn", 40));
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}).status, 0);
  std::optional<RecordedDevBackend::Seen> signed_out = backend.wait("POST", "/v1/signout");
  ASSERT_TRUE(signed_out.has_value()) << "no sign-out request";
  EXPECT_EQ(signed_out->authorization, "Bearer " + *token);
  EXPECT_EQ(signed_out->status, 200);
  EXPECT_TRUE(poll_until([&] { return !keyring_.token().has_value(); }, kWait))
      << "the token stayed in the keyring";
  EXPECT_TRUE(trace.wait_state([](const Json& state) { return state["view"] == "signedOut"; }))
      << trace.page_state().dump();
}

TEST_F(ProgramTest, TheWebViewRefusesInlineScriptsButAppliesInlineStyles) {
  onboarded();
  auto program = start({{"QB_E2E_CSP_PROBE", "1"}});
  ASSERT_NE(wait_started(*program), nullptr);
  std::optional<Json> probe =
      Trace(program->trace_path()).wait_for([](const Json& l) { return l["dir"] == "probe"; });
  ASSERT_TRUE(probe.has_value());
  const Json& found = (*probe)["msg"];
  ASSERT_FALSE(found.contains("error")) << found.dump();
  EXPECT_EQ(found["inlineScriptRan"], false);
  EXPECT_EQ(found["evalRan"], false);
  EXPECT_EQ(found["styleWidth"], "37px");
  EXPECT_EQ(found["styleHeight"], "11px");
  std::set<std::string> directives;
  for (const Json& v : found["violations"]) directives.insert(v.value("directive", ""));
  EXPECT_TRUE(directives.count("script-src") + directives.count("script-src-elem") > 0)
      << found.dump();
}

// With the simulated field the real caret thread shows the real bubble next to its caret.
TEST_F(ProgramTest, ScreenshotsOfTheBubbleAndThePanel) {
  namespace f = sim_field;
  const int side = 16;  // the caret's height, between 14 and 32
  const int bubble_x = static_cast<int>(f::kCaretX) + 3;
  const int bubble_y = static_cast<int>(f::kCaretY + (f::kCaretHeight - side) / 2);
  const Image background = x_.grab_screen(bubble_x, bubble_y, side, side);

  onboarded();
  auto program = start({{"QB_E2E_SIM_FIELD", "1"}});
  std::unique_ptr<TrayItem> item = wait_started(*program);
  ASSERT_NE(item, nullptr);
  std::optional<WindowInfo> bubble = x_.wait_window(program->pid(), is_bubble_window);
  ASSERT_TRUE(bubble.has_value()) << "the bubble did not show";
  EXPECT_EQ(bubble->x, bubble_x);
  EXPECT_EQ(bubble->y, bubble_y);
  EXPECT_EQ(bubble->width, side);
  EXPECT_EQ(bubble->height, side);
  EXPECT_EQ(bubble->depth, 32);

  // Its page has drawn the tile: wait until the window holds accent pixels.
  Image own;
  EXPECT_TRUE(poll_until(
      [&] {
        own = x_.grab_window(bubble->id);
        return count_if_pixels(own, is_accent) > 50;
      },
      kWait));
  // The button fades in (0.2 s): wait until its pixels stop changing.
  Settled resting = wait_settled([&] { return x_.grab_window(bubble->id); });
  EXPECT_TRUE(resting.settled) << "the bubble kept changing";
  own = resting.image;
  Image screen = x_.grab_screen(bubble_x, bubble_y, side, side);
  EXPECT_TRUE(enlarged(own, 16).save_png(kShots / "bubble-window-x16.png"));
  EXPECT_TRUE(enlarged(screen, 16).save_png(kShots / "bubble-screen-x16.png"));
  EXPECT_TRUE(own.save_png(kShots / "bubble-window.png"));
  ASSERT_EQ(own.width, side);
  // The rounded tile leaves the corners fully transparent in the window itself…
  for (auto [cx, cy] : {std::pair{0, 0}, {side - 1, 0}, {0, side - 1}, {side - 1, side - 1}}) {
    EXPECT_EQ(alpha(own.at(cx, cy)), 0) << cx << "," << cy;
    // …and on the screen the background shows through them (no compositor: the server mixes
    // the window's alpha itself).
    EXPECT_EQ(screen.at(cx, cy) & 0xffffffu, background.at(cx, cy) & 0xffffffu) << cx << "," << cy;
  }
  // The middle of an edge is the tile, drawn at the button's resting opacity (0.92).
  EXPECT_NEAR(alpha(own.at(side / 2, 1)), 235, 2);
  EXPECT_GT(count_if_pixels(screen, is_accent), 50u);

  // Trusted with a caret: the permission line says so and cannot be clicked.
  std::optional<MenuEntry> permission = item->entry("\u2713 Quillbox is ready");
  ASSERT_TRUE(permission.has_value());
  EXPECT_FALSE(permission->enabled);

  // The shortcut opens the panel with the field's whole text.
  press_shortcut();
  std::optional<WindowInfo> chat = chat_window(*program);
  ASSERT_TRUE(chat.has_value());
  std::optional<Json> open =
      Trace(program->trace_path()).wait_for(Trace::event("chat", "assistant-open"));
  EXPECT_EQ(
      payload(open),
      Json({{"canReplace", true}, {"mode", "all"}, {"text", "Hello world"}, {"trusted", true}}));
  // Wait for the panel's first paint (its accent send button); no backend answers here, so it
  // shows the offline strip and dims the chips.
  Image panel;
  EXPECT_TRUE(poll_until(
      [&] {
        panel = x_.grab_screen(chat->x, chat->y, chat->width, chat->height);
        return count_if_pixels(panel, is_accent) > 200;
      },
      kWait));
  // Transitions end: the pixels stop changing (the Ask box's caret blinks, slower than this).
  Settled settled =
      wait_settled([&] { return x_.grab_screen(chat->x, chat->y, chat->width, chat->height); });
  EXPECT_TRUE(settled.settled) << "the panel kept changing";
  panel = settled.image;
  EXPECT_TRUE(panel.save_png(kShots / "chat-main.png"));
  expect_not_blank(panel);
}

TEST_F(ProgramTest, ScreenshotOfTheWelcome) {
  auto program = start();
  std::optional<WindowInfo> chat = chat_window(*program);
  ASSERT_TRUE(chat.has_value());
  Image shot;
  // The first paint may come a moment after the window is mapped: wait for the accent button.
  EXPECT_TRUE(poll_until(
      [&] {
        shot = x_.grab_screen(chat->x, chat->y, chat->width, chat->height);
        return count_if_pixels(shot, is_accent) > 200;
      },
      kWait));
  Settled settled =
      wait_settled([&] { return x_.grab_screen(chat->x, chat->y, chat->width, chat->height); });
  EXPECT_TRUE(settled.settled) << "the welcome kept changing";
  shot = settled.image;
  EXPECT_TRUE(shot.save_png(kShots / "chat-welcome.png"));
  expect_not_blank(shot);
  // The window's own pixels are opaque where the panel draws (its corners included).
  Image own = x_.grab_window(chat->id);
  ASSERT_EQ(own.width, chat->width);
  EXPECT_EQ(alpha(own.at(own.width / 2, own.height / 2)), 255);
}

// The whole road with the desktop's own facilities (AT-SPI, EWMH, XTest) and another GTK
// application: the bubble at its entry's caret, the shortcut's capture of the entry's text, a
// chip's version streamed from the backend, Replace, and the version pasted into the entry.
// There is no window manager here, so the paste-back brings the application back by raising its
// window and giving it the input focus.
TEST_F(ProgramTest, TheWholeRoadFromAnotherApplicationsEntryBackIntoIt) {
  namespace ax = platform::ax;
  Editor editor;
  ASSERT_TRUE(editor.started()) << "the test application did not show its window";
  const std::string original = "hello \xF0\x9F\x98\x80 world";  // what its entry holds
  ASSERT_EQ(editor.text("entry"), original);
  // The entry has the focus, the caret at the end of the text (13 characters), nothing selected.
  ASSERT_EQ(editor.command("focus entry"), "ok");
  ASSERT_EQ(editor.command("caret entry 13"), "ok");
  ASSERT_TRUE(poll_until([&] { return x_.focus() == editor.window(); }, 10s))
      << "the test application did not get the input focus";

  // The caret as the adapter reads it, the way the caret thread asks for it: the selected range,
  // then the rectangle of its insertion point.
  std::shared_ptr<ax::Accessibility> access = platform::linux_os::make_atspi_accessibility();
  ASSERT_TRUE(poll_until([&] { return access->is_process_trusted(); }, 20s, 50ms))
      << "the AT-SPI registry does not answer";
  const ax::Ref app = access->create_application(editor.pid());
  auto copy = [&](const ax::Ref& element, std::string_view attribute) {
    ax::Ref value;
    return access->copy_attribute_value(element, attribute, value) == ax::AxError::success
               ? value
               : nullptr;
  };
  ax::Ref entry;
  ASSERT_TRUE(poll_until(
      [&] {
        entry = copy(app, ax::attr::focused_ui_element);
        return ax::type_id(entry) == ax::TypeId::element &&
               ax::string_utf8(copy(entry, ax::attr::role)) == "AXTextField";
      },
      10s, 50ms))
      << "the adapter does not see the focused entry";
  const std::optional<ax::Range> selection =
      ax::range_value(copy(entry, ax::attr::selected_text_range));
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->location, 14);  // UTF-16 units: the emoji counts two
  EXPECT_EQ(selection->length, 0);
  ax::Ref at_caret;
  ASSERT_EQ(access->copy_parameterized_attribute_value(
                entry, ax::attr::bounds_for_range,
                access->create_value(ax::Range{selection->location, 0}), at_caret),
            ax::AxError::success);
  const std::optional<ax::Rect> caret = ax::rect_value(at_caret);
  ASSERT_TRUE(caret.has_value());
  const std::optional<WindowInfo> field = editor.widget_rect(x_, "entry");
  ASSERT_TRUE(field.has_value());
  // The caret lies on the entry, as the X server places the entry.
  EXPECT_GE(caret->x, field->x);
  EXPECT_LE(caret->x, field->x + field->width);
  EXPECT_GE(caret->y, field->y - 1);
  EXPECT_LE(caret->y + caret->height, field->y + field->height + 1);

  const std::string token = "e2e-token-road";
  ASSERT_TRUE(keyring_.store_token(token));
  const std::string answer = "Hello \xF0\x9F\x98\x80 wide world.";
  TestServer server;
  server.on("GET", "/v1/me",
            Reply::json(200, R"({"accounts":true,"email":"writer@example.test","siteUrl":""})"));
  server.on(
      "POST", "/v1/chat",
      Reply(200)
          .header("Content-Type", "text/event-stream")
          .chunked()
          .body("data: {\"choices\":[{\"delta\":{\"content\":\"Hello \xF0\x9F\x98\x80\"}}]}\n\n")
          .pause(300ms)
          .body("data: {\"choices\":[{\"delta\":{\"content\":\" wide world.\"}}]}\n\n")
          .body("data: [DONE]\n\n"));
  onboarded();
  auto program =
      start({{"QB_E2E_API_BASE", server.origin()}, {"QB_E2E_PAGE_STATE", "1"}}, "program", true);
  std::unique_ptr<TrayItem> item = wait_started(*program);
  ASSERT_NE(item, nullptr);
  Trace trace(program->trace_path());

  // Trusted: the permission line says so and cannot be clicked.
  std::optional<MenuEntry> permission;
  EXPECT_TRUE(poll_until(
      [&] {
        permission = item->entry("\u2713 Quillbox is ready");
        return permission.has_value();
      },
      kWait))
      << "no ready line in the tray menu";
  if (permission) {
    EXPECT_FALSE(permission->enabled);
  }

  // The real bubble shows next to the entry's caret, where the caret thread puts it: right of
  // the caret by 3 pixels, as high as the caret (between 14 and 32), centred on it.
  std::optional<WindowInfo> bubble = x_.wait_window(program->pid(), is_bubble_window);
  ASSERT_TRUE(bubble.has_value()) << "the bubble did not show\n" << program->err();
  std::printf("caret %.1f,%.1f height %.1f; entry %d,%d %dx%d; bubble %d,%d %dx%d\n", caret->x,
              caret->y, caret->height, field->x, field->y, field->width, field->height, bubble->x,
              bubble->y, bubble->width, bubble->height);
  const double side = std::round(std::max(14.0, std::min(caret->height, 32.0)));
  EXPECT_NEAR(bubble->width, side, 1);
  EXPECT_NEAR(bubble->height, side, 1);
  EXPECT_NEAR(bubble->x, caret->x + 3, 2);
  EXPECT_NEAR(bubble->y, caret->y + (caret->height - side) / 2, 2);
  // On the entry's line.
  EXPECT_GE(bubble->y + bubble->height / 2, field->y);
  EXPECT_LE(bubble->y + bubble->height / 2, field->y + field->height);
  // The bubble took no focus from the entry.
  EXPECT_EQ(x_.focus(), editor.window());

  // The shortcut captures the entry's whole text (the caret, no selection) and opens the panel.
  press_shortcut();
  std::optional<WindowInfo> chat = chat_window(*program);
  ASSERT_TRUE(chat.has_value()) << "the panel did not open";
  std::optional<Json> open = trace.wait_for(Trace::event("chat", "assistant-open"));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(payload(open),
            Json({{"canReplace", true}, {"mode", "all"}, {"text", original}, {"trusted", true}}));
  ASSERT_TRUE(poll_until([&] { return x_.focus() == chat->id; }, 10s));
  ASSERT_TRUE(trace.wait_state([](const Json& state) {
    return state["view"] == "main" && state["focus"] == "ask" && state["hasFocus"] == true;
  })) << trace.page_state().dump();

  // The source box holds the captured text, so the chips are on: into the source box, forward
  // to the first chip and press it.
  ASSERT_TRUE(focus_by_keys(trace, "shift+Tab", "source", 40));
  ASSERT_TRUE(focus_by_keys(trace, "Tab", "button.chip*"));
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}).status, 0);
  std::optional<test::RecordedRequest> chat_call = chat_request_of(server);
  ASSERT_TRUE(chat_call.has_value()) << "no chat request\n" << read_file(program->trace_path());
  const test::RecordedRequest& chat_request = *chat_call;
  EXPECT_EQ(chat_request.header("Authorization"), "Bearer " + token);
  const Json body = Json::parse(chat_request.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << chat_request.body;
  const Json expected_messages = Json::array(
      {{{"content", "Here is my text:\n\"\"\"\n" + original +
                        "\n\"\"\"\n\nFix spelling, grammar and punctuation. Keep my words."},
        {"role", "user"}}});
  EXPECT_EQ(body["messages"], expected_messages);

  // The version streams in; the call ends with the stream.
  std::vector<Json> stream;
  ASSERT_TRUE(poll_until([&] { return (stream = channel_messages(trace)).size() >= 3; }, kWait));
  ASSERT_EQ(stream.size(), 3u);
  EXPECT_EQ(stream[0], Json({{"text", "Hello \xF0\x9F\x98\x80"}, {"type", "delta"}}));
  EXPECT_EQ(stream[1], Json({{"text", " wide world."}, {"type", "delta"}}));
  EXPECT_EQ(stream[2], Json({{"type", "done"}}));
  std::optional<Json> call = trace.wait_for(Trace::invoke("chat", "chat"));
  ASSERT_TRUE(call.has_value());
  const Json call_id = (*call)["msg"]["id"];
  ASSERT_TRUE(trace
                  .wait_for([&](const Json& l) {
                    return l["dir"] == "to_page" && l["label"] == "chat" &&
                           l["msg"].value("type", "") == "reply" && l["msg"]["id"] == call_id;
                  })
                  .has_value());

  // The bar's three buttons are there for assistive tools too, Replace first.
  AccessibleTree tree;
  ASSERT_TRUE(tree.ok()) << "no accessibility bus";
  EXPECT_EQ(answer_buttons(tree, program->pid(), {"Replace", "Copy", "Use as my text"}).size(), 3u);

  // Replace, on the finished version's action bar: from the Ask box back past "Use as my text"
  // and Copy. The bar is drawn on the page's next frame; until then the presses go round.
  ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(chat->x + 100),
                         std::to_string(chat->y + chat->height - 22), "click", "1"})
                .status,
            0);
  ASSERT_TRUE(trace.wait_state([](const Json& state) { return state["focus"] == "ask"; }))
      << trace.page_state().dump();
  ASSERT_TRUE(focus_by_keys(trace, "shift+Tab", "button.replace*", 40));
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}).status, 0);
  std::optional<Json> replace = trace.wait_for(Trace::invoke("chat", "replace_text"));
  ASSERT_TRUE(replace.has_value()) << read_file(program->trace_path());
  EXPECT_EQ((*replace)["msg"]["args"]["text"], answer);

  // The panel hides, the test application is given the input focus again (no window manager:
  // raised and focused by the program), and Ctrl+A, Ctrl+V put the answer in place of the text.
  EXPECT_TRUE(poll_until([&] { return !chat_visible(*program); }, 10s)) << "the panel stayed";
  EXPECT_TRUE(poll_until([&] { return x_.focus() == editor.window(); }, 10s))
      << "the test application did not get the input focus back; it is on " << x_.focus();
  std::optional<std::string> now;
  EXPECT_TRUE(poll_until(
      [&] {
        now = editor.text("entry");
        return now == answer;
      },
      10s, 50ms))
      << "the entry holds \"" << now.value_or("(no answer)") << "\"\n"
      << program->err();
  // The adapter reads the same text from the entry (once the application's accessible text
  // has caught up with its widget).
  std::optional<std::string> read_back;
  EXPECT_TRUE(poll_until(
      [&] {
        read_back = ax::string_utf8(copy(entry, ax::attr::value));
        return read_back == answer;
      },
      10s, 50ms))
      << "the adapter reads \"" << read_back.value_or("(nothing)") << "\"";
  // The clipboard held no text before, so the answer stays on it.
  std::string clipboard;
  EXPECT_TRUE(poll_until(
      [&] {
        clipboard = run_command({"xclip", "-o", "-selection", "clipboard"}, 5s).out;
        return clipboard == answer;
      },
      10s, 100ms))
      << "clipboard: " << clipboard;
  // The program is still running.
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace quillbox::e2e
