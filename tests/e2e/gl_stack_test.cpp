// The program's own process without a GL stack: the test build of the program on a private X
// server and session bus, its panel opened from the tray, drawn, then hidden with Escape. Its
// process maps no GL driver (no Mesa vendor library, no software rasteriser, no LLVM), while its
// web process still loads its EGL vendor, and no process it started inherited a GL switch of the
// start-up. A second start with the user's own GL settings in the environment (the program leaves
// those as they are) loads the driver as the program did before, which shows that the maps are read
// rightly, and draws the panel pixel for pixel as the first.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace quillbox::e2e {
namespace {

const std::filesystem::path kShots = QB_E2E_SHOTS;

// The libraries of a GL driver as Mesa installs them, and the GL switches of the program's
// start-up (the web engine's own processes may inherit the memory-pressure switch: the network
// process is started while the engine reads it, and needs no monitor either).
bool is_gl_driver(const std::string& path) {
  for (const char* part : {"libLLVM", "_dri.so", "libGLX_mesa", "libEGL_mesa", "libgallium"}) {
    if (path.find(part) != std::string::npos) return true;
  }
  return false;
}
constexpr const char* kSwitches[] = {"GDK_GL", "__EGL_VENDOR_LIBRARY_FILENAMES"};

// The files a process maps, each once.
std::vector<std::string> mapped_files(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

std::vector<std::string> gl_drivers(pid_t pid) {
  std::vector<std::string> out;
  for (const std::string& path : mapped_files(pid)) {
    if (is_gl_driver(path)) out.push_back(path);
  }
  return out;
}

// The names of a process's environment variables as it was started.
std::vector<std::string> environment_names(pid_t pid) {
  const std::string block = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    const std::string entry = block.substr(at, end - at);
    out.push_back(entry.substr(0, entry.find('=')));
    at = end + 1;
  }
  return out;
}

// How many different pixel values an image has (a window not drawn yet has one).
size_t colours(const Image& image) {
  std::vector<uint32_t> values = image.argb;
  std::sort(values.begin(), values.end());
  return static_cast<size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += "\n  " + item;
  return out.empty() ? " (none)" : out;
}

struct Start {
  Image panel;                         // the panel as first drawn
  std::vector<std::string> drivers;    // GL driver files in the program's process
  std::vector<std::string> web_egl;    // EGL vendor files in its web process
  std::vector<std::string> inherited;  // "process: switch" for every switch a child inherited
  bool web_process = false;
};

class GlStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X server";
    ASSERT_TRUE(keyring_.ok()) << "no keyring on the session bus";
    std::filesystem::create_directories(kShots);
  }

  // A start: the panel is opened from the tray, drawn and hidden, then the processes are looked
  // at.
  void start_show_and_hide(const std::map<std::string, std::string>& env, const std::string& name,
                           Start& run) {
    Session session;
    session.write_settings({{"onboarded", true}});
    StatusNotifierHost host;
    ASSERT_TRUE(host.ok());
    ProgramOptions options;
    options.env = env;
    options.env["QB_E2E_UNTRUSTED"] = "1";
    options.env["QB_E2E_PAGE_STATE"] = "1";
    options.name = name;
    Program program(session, options);
    Trace trace(program.trace_path());
    std::optional<StatusNotifierHost::Registration> reg = host.wait_registration();
    ASSERT_TRUE(reg.has_value()) << program.err();
    // The panel opened from the tray once the page has started and relabelled the menu.
    ASSERT_TRUE(trace.wait_for(Trace::invoke("chat", "set_tray_labels")));
    TrayItem item(*reg);
    std::optional<MenuEntry> open;
    ASSERT_TRUE(poll_until([&] {
      for (const MenuEntry& e : item.menu()) {
        if (e.label.rfind("Open Quillbox", 0) == 0) open = e;
      }
      return open.has_value();
    })) << "no Open entry in the tray menu";
    ASSERT_TRUE(item.click(open->id));
    std::optional<WindowInfo> panel = x_.wait_window(program.pid(), is_chat_window);
    ASSERT_TRUE(panel.has_value()) << "the panel did not show\n" << program.err();
    // Drawn: the page shows its main view, its pixels show more than a blank window, and they
    // have stopped changing.
    ASSERT_TRUE(trace.wait_state([](const Json& state) { return state["view"] == "main"; }))
        << "the panel did not show its main view";
    ASSERT_TRUE(poll_until([&] { return colours(x_.grab_window(panel->id)) >= 16; }, kWait, 50ms))
        << "the panel shows no page";
    const Settled drawn = wait_settled([&] { return x_.grab_window(panel->id); }, 20s);
    ASSERT_TRUE(drawn.settled) << "the panel kept changing";
    run.panel = drawn.image;
    EXPECT_TRUE(run.panel.save_png(kShots / (name + "-panel.png")));

    auto shown = [&] {
      for (const WindowInfo& w : x_.windows_of(program.pid())) {
        if (w.viewable && is_chat_window(w)) return true;
      }
      return false;
    };
    ASSERT_TRUE(poll_until(
        [&] {
          run_command({"xdotool", "key", "Escape"});
          return poll_until([&] { return !shown(); }, 1s, 20ms);
        },
        20s, 0ms))
        << "Escape did not hide the panel";

    run.drivers = gl_drivers(program.pid());
    for (pid_t child : children_of(program.pid())) {
      const std::string process = process_name(child);
      for (const std::string& var : environment_names(child)) {
        if (std::find(std::begin(kSwitches), std::end(kSwitches), var) != std::end(kSwitches) &&
            env.count(var) == 0) {
          run.inherited.push_back(process + ": " + var);
        }
      }
      if (process.rfind("WebKitWebProces", 0) != 0) continue;
      run.web_process = true;
      for (const std::string& path : mapped_files(child)) {
        if (path.find("libEGL_mesa") != std::string::npos) run.web_egl.push_back(path);
      }
    }
  }

  XServer x_;
  Keyring keyring_;
};

TEST_F(GlStackTest, TheProgramsProcessLoadsNoGlDriverAndThePanelDrawsAsWithOne) {
  Start lean;
  ASSERT_NO_FATAL_FAILURE(start_show_and_hide({}, "lean", lean));
  EXPECT_TRUE(lean.drivers.empty())
      << "GL driver files in the program's process:" << joined(lean.drivers);
  ASSERT_TRUE(lean.web_process) << "no web process";
  EXPECT_FALSE(lean.web_egl.empty()) << "the web process has no EGL vendor";
  EXPECT_TRUE(lean.inherited.empty()) << "start-up switches inherited:" << joined(lean.inherited);

  // The user's own settings: GL as GTK has it by default, EGL vendors from the usual folder.
  Start with_gl;
  ASSERT_NO_FATAL_FAILURE(start_show_and_hide(
      {{"GDK_GL", ""}, {"__EGL_VENDOR_LIBRARY_DIRS", "/usr/share/glvnd/egl_vendor.d"}}, "with-gl",
      with_gl));
  EXPECT_FALSE(with_gl.drivers.empty()) << "no GL driver even with the user's GL settings";
  EXPECT_TRUE(with_gl.inherited.empty())
      << "start-up switches inherited:" << joined(with_gl.inherited);

  ASSERT_EQ(lean.panel.width, with_gl.panel.width);
  ASSERT_EQ(lean.panel.height, with_gl.panel.height);
  size_t differing = 0;
  for (size_t i = 0; i < lean.panel.argb.size(); ++i) {
    differing += lean.panel.argb[i] != with_gl.panel.argb[i];
  }
  // The one allowance: the text caret of the focused ask box, which blinks (a line of about 2
  // by 20 pixels). Drawn otherwise than with GL, far more would differ.
  EXPECT_LE(differing, 64u) << "pixels that differ from the panel drawn with GL (" << kShots
                            << "/lean-panel.png, with-gl-panel.png)";
}

}  // namespace
}  // namespace quillbox::e2e
