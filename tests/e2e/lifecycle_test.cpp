// The end of a program on the gtk backend: the clipboard it owns goes to the desktop's clipboard
// manager at quit, at a stop signal and before a restart, and a restart leaves the new program
// no web process (running or a zombie) and no descriptor of the old one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "poll_until.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillbox::testing::ChildOptions;
using quillbox::testing::ChildProcess;
using quillbox::testing::poll_until;
using quillbox::testing::Stream;

constexpr auto kWait = 30s;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qb-life-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Its standard input /dev/null, its output (and error) added to `log`.
ChildOptions logged_to(const fs::path& log) {
  return {.in = Stream::null(), .out = Stream::file(log, true), .err = Stream::file(log, true)};
}

// What the clipboard holds as text, read by another program (xclip); none when it holds none.
std::optional<std::string> clipboard_text(const fs::path& scratch) {
  const fs::path out = scratch / "xclip.out";
  fs::remove(out);
  ChildProcess xclip({"xclip", "-selection", "clipboard", "-o"}, logged_to(out));
  std::optional<int> status = xclip.wait_exit(10s);
  if (!status || *status != 0) return std::nullopt;
  return read_file(out);
}

bool clipboard_manager_runs() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False)) != 0;
  XCloseDisplay(d);
  return owned;
}

// A clipboard manager from the desktop (Xfce's), run for one test. Its history (kept in its
// cache folder at its end, taken up again at its start) is the test's own.
class ClipboardManager {
 public:
  explicit ClipboardManager(const fs::path& scratch)
      : log_(scratch / "clipman.log"), cache_(scratch / "cache") {}
  // Starts it and waits until it owns CLIPBOARD_MANAGER; a start that ends early (it could not
  // open the display yet) is tried again.
  bool ready() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      process_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"env", "XDG_CACHE_HOME=" + cache_.string(), "xfce4-clipman"},
          logged_to(log_));
      if (!process_->started()) return false;
      bool ended = false;
      const bool owned = poll_until(
          [&] { return (ended = !process_->running()) || clipboard_manager_runs(); }, kWait);
      if (ended) {
        process_.reset();
        continue;
      }
      return owned;
    }
    return false;
  }
  std::string log() const { return read_file(log_); }

 private:
  fs::path log_;
  fs::path cache_;
  std::unique_ptr<ChildProcess> process_;  // ended with the manager
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST(EndOfProgram, AtQuitTheClipboardGoesToTheClipboardManager) {
  TempDir dir;
  ClipboardManager manager(dir.path);
  ASSERT_TRUE(manager.ready()) << manager.log();
  ChildProcess probe({QB_LIFECYCLE_PROBE, dir.path.string(), "quit"},
                     logged_to(dir.path / "probe.log"));
  ASSERT_GT(probe.pid(), 0);
  ASSERT_EQ(probe.wait_exit(kWait), 0) << read_file(dir.path / "probe.log");
  EXPECT_EQ(clipboard_text(dir.path), "quit text of the old program")
      << read_file(dir.path / "probe.log") << manager.log();
}

// A clipboard manager that speaks the clipboard-store protocol but takes its time: asked to save
// the clipboard (SAVE_TARGETS on CLIPBOARD_MANAGER), it asks the owner for the clipboard's
// targets, waits `pause`, then asks for the text, as a busy manager spaces its requests. Like
// xfce4-clipman, it may keep a history (it asks for one text form first, as a manager does when
// the clipboard changes) and leave the save request unanswered (it then asks for every text form
// the clipboard offers, as clipman does).
struct ManagerKind {
  const char* name;
  bool history;  // asks for one text form before the targets
  bool answers;  // answers the save request (having asked for UTF8_STRING only)
};

class SlowClipboardManager {
 public:
  SlowClipboardManager(ManagerKind kind, std::chrono::milliseconds pause)
      : kind_(kind), pause_(pause) {
    // Answers go to windows of programs that may have ended since they asked.
    previous_handler_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    XSync(display_, False);
    owned_ = XGetSelectionOwner(display_, manager_) == window_;
    if (owned_) thread_ = std::thread([this] { serve(); });
  }
  ~SlowClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
    XSetErrorHandler(previous_handler_);
  }
  SlowClipboardManager(const SlowClipboardManager&) = delete;
  SlowClipboardManager& operator=(const SlowClipboardManager&) = delete;

  bool ready() const { return owned_; }
  // The text it was given for the clipboard once it has answered a save request; none before.
  std::optional<std::string> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  // The next event of `type` for the window, within 10 s.
  std::optional<XEvent> next(int type) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == type) return e;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      (void)poll(&fd, 1, 20);
    }
    return std::nullopt;
  }

  // Converts the clipboard to `target` into a property of the window; its bytes, or none.
  std::optional<std::string> convert(const char* target) {
    const Atom property = XInternAtom(display_, "QB_SAVED", False);
    XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False),
                      XInternAtom(display_, target, False), property, window_, CurrentTime);
    XFlush(display_);
    const std::optional<XEvent> notify = next(SelectionNotify);
    if (!notify || notify->xselection.property == 0) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(display_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        data != nullptr) {
      out = std::string(reinterpret_cast<char*>(data),
                        items * static_cast<unsigned long>(format) / 8);
      XFree(data);
    }
    return out;
  }

  void serve() {
    const Atom save = XInternAtom(display_, "SAVE_TARGETS", False);
    while (!stop_) {
      const std::optional<XEvent> request = next(SelectionRequest);
      if (!request) continue;
      const XSelectionRequestEvent& r = request->xselectionrequest;
      XSelectionEvent answer{};
      answer.type = SelectionNotify;
      answer.display = display_;
      answer.requestor = r.requestor;
      answer.selection = r.selection;
      answer.target = r.target;
      answer.property = 0;
      answer.time = r.time;
      if (r.selection == manager_ && r.target == save) {
        if (kind_.history) (void)convert("text/plain;charset=utf-8");
        if (convert("TARGETS")) {
          std::this_thread::sleep_for(pause_);
          std::optional<std::string> text = convert("UTF8_STRING");
          if (!kind_.answers) {
            for (const char* form :
                 {"COMPOUND_TEXT", "TEXT", "STRING", "text/plain;charset=utf-8", "text/plain"}) {
              (void)convert(form);
            }
          }
          std::lock_guard lock(mutex_);
          taken_ = std::move(text);
          if (taken_) answer.property = r.property;
        }
        if (!kind_.answers) continue;
      }
      XSendEvent(display_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
      XFlush(display_);
    }
  }

  const ManagerKind kind_;
  const std::chrono::milliseconds pause_;
  XErrorHandler previous_handler_ = nullptr;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom manager_ = 0;
  bool owned_ = false;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::optional<std::string> taken_;
  std::thread thread_;
};

// The hand-over ends when the manager has the text, not when it has been quiet for a moment: a
// manager that asks for the targets and only later for the text still gets the text.
class SlowManager : public ::testing::TestWithParam<ManagerKind> {};

TEST_P(SlowManager, AtQuitAManagerThatAsksForTheTextLateStillGetsIt) {
  TempDir dir;
  SlowClipboardManager manager(GetParam(), 500ms);
  ASSERT_TRUE(manager.ready());
  ChildProcess probe({QB_LIFECYCLE_PROBE, dir.path.string(), "quit"},
                     logged_to(dir.path / "probe.log"));
  ASSERT_GT(probe.pid(), 0);
  ASSERT_EQ(probe.wait_exit(kWait), 0) << read_file(dir.path / "probe.log");
  EXPECT_EQ(manager.taken(), std::optional<std::string>("quit text of the old program"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowManager,
                         ::testing::Values(ManagerKind{"Answering", false, true},
                                           ManagerKind{"KeepingAHistory", true, false}),
                         [](const ::testing::TestParamInfo<ManagerKind>& info) {
                           return std::string(info.param.name);
                         });

TEST(EndOfProgram, WithoutAClipboardManagerQuitStillEndsAndTheTextIsGone) {
  TempDir dir;
  ASSERT_FALSE(clipboard_manager_runs());
  ChildProcess probe({QB_LIFECYCLE_PROBE, dir.path.string(), "quit"},
                     logged_to(dir.path / "probe.log"));
  ASSERT_GT(probe.pid(), 0);
  ASSERT_EQ(probe.wait_exit(kWait), 0) << read_file(dir.path / "probe.log");
  EXPECT_NE(clipboard_text(dir.path), "quit text of the old program");
}

// The entries under `folder` (at any depth) whose name holds the process id `pid`.
std::vector<std::string> entries_naming(const fs::path& folder, pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string id = std::to_string(pid);
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(id) != std::string::npos) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsThroughTheQuitPathHandingTheClipboardOnAndLeavingNoFile) {
  TempDir dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr) << "run through tests/support/with-display.sh";
  ClipboardManager manager(dir.path);
  ASSERT_TRUE(manager.ready()) << manager.log();
  ChildProcess probe({QB_LIFECYCLE_PROBE, dir.path.string(), "signal"},
                     logged_to(dir.path / "probe.log"));
  ASSERT_GT(probe.pid(), 0);
  const fs::path ready = dir.path / "ready";
  ASSERT_TRUE(poll_until([&] { return read_file(ready).ends_with(".png"); }, kWait))
      << read_file(dir.path / "probe.log");
  // The tray's image lies in the runtime folder while the program runs.
  const fs::path icon = read_file(ready);
  EXPECT_EQ(icon.string().rfind(runtime, 0), 0u) << icon;
  EXPECT_EQ(entries_naming(runtime, probe.pid()), std::vector<std::string>{icon.string()});

  ASSERT_EQ(kill(probe.pid(), GetParam()), 0);
  EXPECT_EQ(probe.wait_exit(kWait), 0) << read_file(dir.path / "probe.log");
  EXPECT_EQ(clipboard_text(dir.path), "signal text of the old program");
  EXPECT_EQ(entries_naming(runtime, probe.pid()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST(EndOfProgram, ARestartHandsTheClipboardOnAndLeavesNoWebProcessOrDescriptor) {
  TempDir dir;
  ClipboardManager manager(dir.path);
  ASSERT_TRUE(manager.ready()) << manager.log();
  ChildProcess probe({QB_LIFECYCLE_PROBE, dir.path.string(), "restart"},
                     logged_to(dir.path / "probe.log"));
  ASSERT_GT(probe.pid(), 0);
  ASSERT_EQ(probe.wait_exit(kWait), 0) << read_file(dir.path / "probe.log");

  // The old program ran web processes…
  const std::vector<std::string> before = lines(read_file(dir.path / "children-before"));
  EXPECT_FALSE(before.empty());
  // …none of which the new one finds as its child, running or a zombie.
  EXPECT_EQ(read_file(dir.path / "children-after"), "");
  // Nothing of the old program is open in the new one.
  EXPECT_EQ(read_file(dir.path / "fds-after"), "");
  EXPECT_EQ(clipboard_text(dir.path), "restart text of the old program")
      << read_file(dir.path / "probe.log") << manager.log();
}

}  // namespace
