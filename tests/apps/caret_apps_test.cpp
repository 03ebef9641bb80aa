// The bubble at the caret in the applications people write in, from Debian, started as a user
// starts them, under openbox with the program's test build tracking them over AT-SPI. Each test
// starts one application once and runs its table of steps: keys that put the caret somewhere,
// then the bubble measured against what the screen shows there: the right edge of the drawn
// glyphs on the bubble's line must lie within 3 pixels of the bubble's left edge minus its gap,
// and the line's glyphs must be centred on the bubble within 3 pixels. Where the caret cannot
// be placed exactly (an application that reports no usable geometry), the bubble must not show.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/caret_drawn_line.h"
#include "child_process.h"
#include "e2e/harness.h"
#include "platform/linux/desktop_platform.h"
#include "window_manager.h"

namespace quillbox::apps {
namespace {

using e2e::Image;
using e2e::kWait;
using e2e::poll_until;
using e2e::WindowInfo;
using quillbox::testing::ChildOptions;
using quillbox::testing::ChildProcess;
using quillbox::testing::Stream;
using namespace std::chrono_literals;

bool installed(const std::string& program) {
  return access(("/usr/bin/" + program).c_str(), X_OK) == 0;
}

// One step of a table: keys sent to the application (xdotool key names, or text typed with
// "type:"), then where the bubble must be.
struct Step {
  std::string name;
  std::vector<std::string> keys;
  // The bubble at the end of the drawn line it sits on (else: hidden).
  bool bubble = true;
};

struct Application {
  std::string name;
  std::vector<std::string> argv;  // "%DOC%" stands for the document's path
  std::string document_name;
  std::string document;  // written before the start
  std::vector<Step> steps;
  std::map<std::string, std::optional<std::string>> env;
};

class CaretInApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X server";
    ASSERT_TRUE(manager_.run()) << "the window manager did not start";
    ASSERT_TRUE(host_.ok()) << "the fake panel could not own the StatusNotifier watcher";
    // The registry runs before the application starts: Qt's bridge joins the bus only when it
    // finds it as its application starts.
    access_ = platform::linux_os::make_atspi_accessibility();
    ASSERT_TRUE(poll_until([&] { return access_->is_process_trusted(); }, 20s))
        << "the AT-SPI registry does not answer";
    session_.write_settings({{"onboarded", true}});
    e2e::ProgramOptions options;
    program_ = std::make_unique<e2e::Program>(session_, options);
    ASSERT_TRUE(host_.wait_registration().has_value()) << "the program did not start";
  }

  // Starts the application on its document and waits until its window is the active one.
  bool start(const Application& app) {
    const std::filesystem::path doc = session_.root() / app.document_name;
    std::ofstream(doc) << app.document;
    std::vector<std::string> argv;
    for (std::string a : app.argv) {
      if (const std::size_t at = a.find("%DOC%"); at != std::string::npos) {
        a.replace(at, 5, doc.string());
      }
      argv.push_back(a);
    }
    std::map<std::string, std::optional<std::string>> env = app.env;
    env["NO_AT_BRIDGE"] = std::nullopt;
    app_ = std::make_unique<ChildProcess>(
        argv,
        ChildOptions{.env = env, .out = Stream::null(), .err = Stream::null(), .own_group = true});
    if (!app_->started()) return false;
    return poll_until(
        [&] {
          const std::optional<unsigned long> active = active_window();
          if (!active || !started_by_app(*active)) return false;
          app_window_ = *active;
          return true;
        },
        90s, 100ms);
  }

  // Whether the window's process is the application's or one it started (a launcher's).
  bool started_by_app(unsigned long window) {
    const e2e::CommandResult r = e2e::run_command(
        {"sh", "-c", "xdotool getwindowpid " + std::to_string(window) + " 2>/dev/null"}, 5s);
    pid_t pid = std::atoi(r.out.c_str());
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      if (pid == app_->pid()) return true;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return false;
      const std::size_t paren = line.rfind(')');
      if (paren == std::string::npos) return false;
      std::istringstream rest(line.substr(paren + 2));
      std::string state;
      rest >> state >> pid;
    }
    return false;
  }

  // The active window when it is not the program's own.
  std::optional<unsigned long> active_window() {
    const e2e::CommandResult r =
        e2e::run_command({"sh", "-c", "xdotool getactivewindow 2>/dev/null"}, 5s);
    if (r.status != 0) return std::nullopt;
    const unsigned long id = std::strtoul(r.out.c_str(), nullptr, 10);
    if (id == 0) return std::nullopt;
    const e2e::CommandResult pid = e2e::run_command({"xdotool", "getwindowpid", r.out}, 5s);
    if (pid.status == 0 && std::atoi(pid.out.c_str()) == program_->pid()) return std::nullopt;
    return id;
  }

  void send(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      if (k.rfind("type:", 0) == 0) {
        e2e::run_command({"xdotool", "type", "--delay", "40", k.substr(5)}, 20s);
      } else if (k.rfind("wheel:", 0) == 0) {
        const int n = std::atoi(k.c_str() + 6);
        for (int i = 0; i < std::abs(n); ++i) {
          e2e::run_command({"xdotool", "click", n > 0 ? "5" : "4"}, 5s);
        }
      } else if (k == "switch:away") {
        // Another application's window in front.
        if (!other_) {
          other_ = std::make_unique<ChildProcess>(
              std::vector<std::string>{QB_APPS_OTHER_WINDOW},
              ChildOptions{.in = Stream::pipe(), .out = Stream::pipe()});
          const std::optional<std::string> ready = other_->read_line(20s);
          if (ready && ready->rfind("ready ", 0) == 0) other_window_ = ready->substr(6);
        }
        e2e::run_command({"xdotool", "windowactivate", "--sync", other_window_}, 10s);
        poll_until(
            [&] { return active_window() == std::strtoul(other_window_.c_str(), nullptr, 10); },
            10s);
      } else if (k == "switch:back") {
        e2e::run_command({"xdotool", "windowactivate", "--sync", std::to_string(app_window_)}, 10s);
        poll_until([&] { return active_window() == app_window_; }, 10s);
      } else if (k.rfind("move:", 0) == 0) {
        const std::string at = k.substr(5);
        const std::size_t comma = at.find(',');
        e2e::run_command({"xdotool", "mousemove", at.substr(0, comma), at.substr(comma + 1)}, 5s);
      } else {
        e2e::run_command({"xdotool", "key", "--delay", "60", k}, 10s);
      }
    }
  }

  // The program's small viewable window, wherever the window manager put it in its tree.
  std::optional<WindowInfo> shown_bubble() {
    const e2e::CommandResult ids = e2e::run_command(
        {"sh", "-c",
         "xdotool search --onlyvisible --pid " + std::to_string(program_->pid()) + " 2>/dev/null"},
        5s);
    std::istringstream list(ids.out);
    for (unsigned long id = 0; list >> id;) {
      const e2e::CommandResult info =
          e2e::run_command({"sh", "-c", "xwininfo -id " + std::to_string(id) + " 2>/dev/null"}, 5s);
      WindowInfo w;
      w.id = id;
      std::istringstream lines(info.out);
      for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const std::string value = line.substr(colon + 1);
        if (key.find("Absolute upper-left X") != std::string::npos) w.x = std::stoi(value);
        if (key.find("Absolute upper-left Y") != std::string::npos) w.y = std::stoi(value);
        if (key.find("Width") != std::string::npos) w.width = std::stoi(value);
        if (key.find("Height") != std::string::npos) w.height = std::stoi(value);
        if (key.find("Map State") != std::string::npos) {
          w.viewable = value.find("IsViewable") != std::string::npos;
        }
      }
      if (w.viewable && e2e::is_bubble_window(w)) return w;
    }
    return std::nullopt;
  }

  // Waits until the bubble sits at the end of the drawn line it is on; what was seen last.
  DrawnLine wait_at_line_end(std::optional<WindowInfo>& bubble) {
    DrawnLine seen;
    poll_until(
        [&] {
          bubble = shown_bubble();
          if (!bubble) return false;
          seen = measure_line(*bubble);
          return seen.at_line_end(*bubble);
        },
        kWait, 200ms);
    return seen;
  }

  DrawnLine measure_line(const WindowInfo& bubble) {
    const int left = std::max(0, bubble.x - kLookLeft);
    const int top = std::max(0, bubble.y - bubble.height);
    const Image shot =
        x_.grab_screen(left, top, bubble.x + bubble.width + kLookRight - left, 3 * bubble.height);
    return drawn_line(shot, left, top, bubble);
  }

  // The screen, saved for a step that failed; its path.
  std::string shot(const Application& app, const Step& step) {
    std::filesystem::create_directories(QB_APPS_SHOTS);
    std::string name = app.name + "-" + step.name + ".png";
    std::replace(name.begin(), name.end(), ' ', '-');
    const std::filesystem::path path = std::filesystem::path(QB_APPS_SHOTS) / name;
    const Image screen = x_.grab_screen(0, 0, x_.screen_width(), x_.screen_height());
    return screen.save_png(path) ? "; the screen: " + path.string() : "";
  }

  void run_table(const Application& app) {
    ASSERT_TRUE(start(app)) << app.name << " did not show a window";
    // Ready once its caret is tracked: keys sent before it has its document may be lost.
    ASSERT_TRUE(poll_until([&] { return shown_bubble().has_value(); }, 60s, 200ms))
        << "no bubble in " << app.name << shot(app, {"start", {}, true}) << "\n"
        << program_->err();
    for (const Step& step : app.steps) {
      SCOPED_TRACE(app.name + ": " + step.name);
      send(step.keys);
      std::optional<WindowInfo> bubble;
      if (step.bubble) {
        const DrawnLine line = wait_at_line_end(bubble);
        ASSERT_TRUE(bubble.has_value()) << "no bubble" << shot(app, step) << "\n"
                                        << program_->err();
        EXPECT_TRUE(line.at_line_end(*bubble)) << line.describe(*bubble) << shot(app, step);
      } else {
        EXPECT_TRUE(poll_until([&] { return !shown_bubble(); }, kWait)) << "the bubble shows";
      }
    }
  }

  void TearDown() override {
    if (other_) {
      (void)other_->write("quit\n");
      if (!other_->wait_exit(5s)) other_->signal(SIGKILL);
    }
    if (app_) app_->stop();
    if (program_) program_->stop();
  }

  e2e::XServer x_;
  quillbox::testing::WindowManager manager_{"openbox"};
  e2e::StatusNotifierHost host_;
  e2e::Session session_;
  std::shared_ptr<platform::ax::Accessibility> access_;
  std::unique_ptr<e2e::Program> program_;
  std::unique_ptr<ChildProcess> app_;
  unsigned long app_window_ = 0;
  std::unique_ptr<ChildProcess> other_;  // the other application of a window switch
  std::string other_window_;
};

// Two lines, the second longer, with no final line feed: ctrl+End puts the caret at its end.
constexpr const char* kTwoLines = "first line here\nsecond line with a typo";

TEST_F(CaretInApplication, Gtk4TextEditor) {
  if (!installed("gnome-text-editor")) GTEST_SKIP() << "gnome-text-editor is not installed";
  run_table({.name = "gnome-text-editor",
             .argv = {"gnome-text-editor", "--standalone", "%DOC%"},
             .document_name = "note.txt",
             .document = kTwoLines,
             .steps = {{"end of the second line", {"ctrl+End"}},
                       {"end of the first line", {"ctrl+Home", "End"}},
                       {"typed on the first line", {"type: more"}}},
             .env = {}});
}

TEST_F(CaretInApplication, KWrite) {
  if (!installed("kwrite")) GTEST_SKIP() << "kwrite is not installed";
  run_table({.name = "kwrite",
             .argv = {"kwrite", "%DOC%"},
             .document_name = "note.txt",
             .document = kTwoLines,
             .steps = {{"end of the second line", {"ctrl+End"}},
                       {"end of the first line", {"ctrl+Home", "End"}}},
             .env = {}});
}

// A profile that shows the page at once: no first-run pages, no default-browser question.
std::string firefox_profile(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "user.js")
      << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
         "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
         "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
         "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
         "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
         "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
         "user_pref(\"browser.tabs.warnOnClose\", false);\n";
  return dir.string();
}

// A text area well down a page taller than the window: the wheel scrolls the page, and the text
// area with it, and the application tells no one.
constexpr const char* kScrollPage =
    "<html><body style='height:4000px;margin:0'>"
    "<textarea id=t autofocus cols=40 rows=3 style='margin:500px 0 0 40px;font:16px monospace'>"
    "first line here\nsecond line with a typo</textarea></body></html>";

TEST_F(CaretInApplication, FirefoxTextAreaScrolledByTheWheel) {
  if (!installed("firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  const std::string profile = firefox_profile(session_.root() / "firefox");
  run_table({.name = "firefox",
             .argv = {"firefox-esr", "--no-remote", "--new-instance", "--profile", profile,
                      "file://%DOC%"},
             .document_name = "scroll.html",
             .document = kScrollPage,
             .steps = {{"end of the second line", {"ctrl+End"}},
                       {"page scrolled by the wheel", {"move:900,600", "wheel:3"}},
                       {"switched away and back", {"switch:away", "switch:back"}}},
             .env = {}});
}

TEST_F(CaretInApplication, ChromiumsFirstFieldAfterItStarts) {
  if (!installed("chromium")) GTEST_SKIP() << "chromium is not installed";
  std::vector<std::string> argv = {"chromium",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--password-store=basic",
                                   "--disable-gpu",
                                   "--user-data-dir=" + (session_.root() / "chromium").string()};
  if (geteuid() == 0) argv.emplace_back("--no-sandbox");  // Chromium refuses root otherwise
  argv.emplace_back("file://%DOC%");
  run_table({.name = "chromium",
             .argv = argv,
             .document_name = "field.html",
             .document = "<html><body><input autofocus size=60 style='font:16px sans-serif' "
                         "value='the first field after the start'></body></html>",
             // The caret is where the page put it, at the end of the value: no key is sent.
             .steps = {{"the first field, untouched", {}}, {"typed into it", {"type: now"}}},
             .env = {}});
}

TEST_F(CaretInApplication, ThunderbirdsAccountDialog) {
  if (!installed("thunderbird")) GTEST_SKIP() << "thunderbird is not installed";
  const std::string profile = firefox_profile(session_.root() / "thunderbird");
  run_table({.name = "thunderbird",
             .argv = {"thunderbird", "--no-remote", "--profile", profile},
             .document_name = "unused.txt",
             .document = "",
             // Its first start shows the account setup with the name field focused.
             .steps = {{"typed into the name field", {"type: Ada Lovelace"}},
                       {"switched away and back", {"switch:away", "switch:back"}},
                       {"typed after the switch", {"type: x"}}},
             .env = {}});
}

}  // namespace
}  // namespace quillbox::apps
