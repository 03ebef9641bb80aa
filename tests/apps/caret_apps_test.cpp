// The bubble at the caret in the applications people write in, from Debian, started as a user
// starts them, under openbox with the program's test build tracking them over AT-SPI. Each test
// starts one application once and runs its table of steps: keys that put the caret somewhere,
// then the bubble measured against what the screen shows there: the right edge of the drawn
// glyphs on the bubble's line must lie within 3 pixels of the bubble's left edge minus its gap,
// and the line's glyphs must be centred on the bubble within 3 pixels. Where the caret cannot
// be placed exactly (an application that reports no usable geometry), the bubble must not show.
#include <gtest/gtest.h>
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
    for (const std::string& a : app.argv) argv.push_back(a == "%DOC%" ? doc.string() : a);
    std::map<std::string, std::optional<std::string>> env = app.env;
    env["NO_AT_BRIDGE"] = std::nullopt;
    app_ = std::make_unique<ChildProcess>(
        argv,
        ChildOptions{.env = env, .out = Stream::null(), .err = Stream::null(), .own_group = true});
    if (!app_->started()) return false;
    return poll_until([&] { return active_window().has_value(); }, 60s, 100ms);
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

  void run_table(const Application& app) {
    ASSERT_TRUE(start(app)) << app.name << " did not show a window";
    // Ready once its caret is tracked: keys sent before it has its document may be lost.
    ASSERT_TRUE(poll_until([&] { return shown_bubble().has_value(); }, 60s, 200ms))
        << "no bubble in " << app.name << "\n"
        << program_->err();
    for (const Step& step : app.steps) {
      SCOPED_TRACE(app.name + ": " + step.name);
      send(step.keys);
      std::optional<WindowInfo> bubble;
      if (step.bubble) {
        const DrawnLine line = wait_at_line_end(bubble);
        ASSERT_TRUE(bubble.has_value()) << "no bubble\n" << program_->err();
        EXPECT_TRUE(line.at_line_end(*bubble)) << line.describe(*bubble);
      } else {
        EXPECT_TRUE(poll_until([&] { return !shown_bubble(); }, kWait)) << "the bubble shows";
      }
    }
  }

  void TearDown() override {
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

TEST_F(CaretInApplication, FeatherPad) {
  if (!installed("featherpad")) GTEST_SKIP() << "featherpad is not installed";
  run_table({.name = "featherpad",
             .argv = {"featherpad", "--standalone", "%DOC%"},
             .document_name = "note.txt",
             .document = kTwoLines,
             .steps = {{"end of the second line", {"ctrl+End"}},
                       {"end of the first line", {"ctrl+Home", "End"}}},
             .env = {}});
}

TEST_F(CaretInApplication, LibreOfficeWriter) {
  if (!installed("soffice")) GTEST_SKIP() << "libreoffice is not installed";
  run_table({.name = "writer",
             .argv = {"soffice", "--writer", "--norestore", "--nologo", "--nolockcheck", "%DOC%"},
             .document_name = "two.txt",
             .document = "first paragraph here\nsecond paragraph with a typo",
             .steps = {{"end of the second paragraph", {"ctrl+End"}},
                       {"end of the first paragraph", {"ctrl+Home", "End"}}},
             .env = {{"SAL_USE_VCLPLUGIN", "gtk3"}}});
}

}  // namespace
}  // namespace quillbox::apps
