// What the end-to-end tests use to run the real program on a private X server and session bus
// (tests/support/with-display.sh provides both) and to look at it from outside:
//   Session             a temporary HOME with XDG folders, shared by the program starts of a test
//   Program             one run of quillbox_e2e as a child process, with its output in files
//   Trace               the page-bridge trace the test build writes (recording_backend.h)
//   StatusNotifierHost  a fake panel: owns org.kde.StatusNotifierWatcher, takes registrations
//   TrayItem            one registered item: its properties and its menu over
//                       com.canonical.dbusmenu, and clicks on the menu as a panel sends them
//   XServer             windows of a process, their geometry and pixels (Xlib)
//   Keyring             an unlocked GNOME Keyring on the session bus, as the credential store
//   run_command         a helper program (xdotool, xclip) with a deadline
// Every wait has a deadline; nothing here waits without one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "poll_until.h"

typedef struct _GDBusConnection GDBusConnection;
struct _XDisplay;

namespace quillbox::e2e {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: waits end as soon as what they wait for happens.
inline constexpr std::chrono::milliseconds kWait{30000};

using quillbox::testing::poll_until;

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

struct CommandResult {
  int status = -1;  // exit status (128 + n for a signal n); -1 when it did not start or end in time
  bool timed_out = false;
  std::string out;  // standard output
};
// Runs `argv` (argv[0] looked up in PATH), feeding `input` to its standard input; a command
// still running at the deadline is killed.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = 10s, const std::string& input = "");

// The folders of one test: HOME, the XDG folders inside it, and a folder for output files.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::filesystem::path settings_path() const;
  // Writes the program's settings file.
  void write_settings(const Json& settings) const;
  Json read_settings() const;

 private:
  std::filesystem::path root_;
};

// The test build of the program, next to the test executables.
std::filesystem::path program_path();

struct ProgramOptions {
  std::map<std::string, std::string> env;  // added to the environment (QB_E2E_…)
  std::string name = "program";            // names its output files
  std::filesystem::path executable;        // the program to run; empty: program_path()
  std::vector<std::string> args;           // its arguments after its path
  std::filesystem::path input;             // read as its standard input; empty: /dev/null
  // Its accessibility bridge on, as on a desktop (the display launcher turns it off).
  bool accessible = false;
};

class Program {
 public:
  Program(const Session& session, ProgramOptions options = {});
  ~Program();  // ends the process (SIGTERM, then SIGKILL) when it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const;
  Clock::time_point started() const { return started_; }
  // The exit status once the process has ended (128 + n for a signal n); none at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWait);
  bool running();
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  std::filesystem::path trace_path() const { return trace_; }
  // Ends the process and waits for it.
  void stop();

 private:
  std::unique_ptr<quillbox::testing::ChildProcess> child_;
  Clock::time_point started_;
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::filesystem::path trace_;
};

// The page-bridge trace of a program: one JSON object a line (recording_backend.h).
class Trace {
 public:
  explicit Trace(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<Json> lines() const;
  // The first line that matches, waiting for it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout = kWait) const;

  // The page's state as the last "state" line reports it (QB_E2E_PAGE_STATE), or null.
  Json page_state(const std::string& label = "chat") const;
  // Waits until the page's last reported state satisfies `match`; answers that state.
  std::optional<Json> wait_state(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds timeout = kWait,
                                 const std::string& label = "chat") const;

  // Matchers.
  static std::function<bool(const Json&)> event(std::string label, std::string event);
  static std::function<bool(const Json&)> invoke(std::string label, std::string command);

 private:
  std::filesystem::path path_;
};

// A fake StatusNotifier host and watcher on the session bus, served on a thread of its own.
class StatusNotifierHost {
 public:
  struct Registration {
    std::string bus_name;     // the item's connection
    std::string object_path;  // the item's object
    Clock::time_point at;
  };

  StatusNotifierHost();  // returns once it owns org.kde.StatusNotifierWatcher
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  bool ok() const { return owned_; }
  std::vector<Registration> registrations() const;
  std::optional<Registration> wait_registration(size_t count = 1,
                                                std::chrono::milliseconds timeout = kWait) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool owned_ = false;
};

// One entry of an item's menu, as com.canonical.dbusmenu describes it.
struct MenuEntry {
  int32_t id = 0;
  std::string type = "standard";  // or "separator"
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "", "checkmark" or "radio"
  int toggle_state = -1;
};

// A registered item as a panel uses it.
class TrayItem {
 public:
  explicit TrayItem(StatusNotifierHost::Registration registration);
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Every property of org.kde.StatusNotifierItem, printed as GVariant text (strings quoted).
  std::map<std::string, std::string> properties() const;
  std::string string_property(const std::string& name) const;  // unquoted; empty when absent
  // The menu's entries (the children of its root), top to bottom.
  std::vector<MenuEntry> menu() const;
  // The first entry whose label is `label`.
  std::optional<MenuEntry> entry(const std::string& label) const;
  // A click on an entry, as a panel sends it.
  bool click(int32_t id) const;

 private:
  StatusNotifierHost::Registration reg_;
  GDBusConnection* bus_ = nullptr;
};

// Pixels as 0xAARRGGBB, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
  uint32_t at(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
  bool save_png(const std::filesystem::path& path) const;
};

inline bool operator==(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height && a.argb == b.argb;
}

// Pixels that have stopped changing: grabs every `gap` until `count` grabs in a row are equal
// (nothing was drawn for (count - 1) * gap), or `timeout` has passed.
struct Settled {
  Image image;  // the last grab
  bool settled = false;
};
Settled wait_settled(const std::function<Image()>& grab, std::chrono::milliseconds timeout = 10s,
                     std::chrono::milliseconds gap = 100ms, int count = 4);

inline int red(uint32_t p) { return static_cast<int>((p >> 16) & 0xff); }
inline int green(uint32_t p) { return static_cast<int>((p >> 8) & 0xff); }
inline int blue(uint32_t p) { return static_cast<int>(p & 0xff); }
inline int alpha(uint32_t p) { return static_cast<int>(p >> 24); }

struct WindowInfo {
  unsigned long id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int depth = 0;
  bool viewable = false;
};

class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return display_ != nullptr; }
  int screen_width() const;
  int screen_height() const;
  // The top-level windows whose _NET_WM_PID is `pid`, viewable or not.
  std::vector<WindowInfo> windows_of(pid_t pid) const;
  // Waits for a viewable window of `pid` that `match` accepts.
  std::optional<WindowInfo> wait_window(pid_t pid,
                                        const std::function<bool(const WindowInfo&)>& match,
                                        std::chrono::milliseconds timeout = kWait) const;
  // The window's own pixels (with its alpha for a 32-bit window).
  Image grab_window(unsigned long id) const;
  // What the screen shows in that rectangle (alpha 255).
  Image grab_screen(int x, int y, int width, int height) const;
  // The window that has the keyboard focus.
  unsigned long focus() const;
  // Where the top left corner of a window lies on the screen; none for a window that is gone.
  std::optional<std::pair<int, int>> origin(unsigned long id) const;

 private:
  ::_XDisplay* display_ = nullptr;
};

// Chat and bubble windows told apart by their size.
bool is_chat_window(const WindowInfo& w);
bool is_bubble_window(const WindowInfo& w);

// An unlocked GNOME Keyring serving the Secret Service on the session bus: a daemon of its own,
// a child of the test, with its keyring files in a folder of its own, so that nothing one test
// stored is there for the next.
class Keyring {
 public:
  Keyring();   // returns once that daemon owns org.freedesktop.secrets
  ~Keyring();  // ends the daemon and waits until the name is free again
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool ok() const { return ready_; }
  // The program's account token item (its schema and attributes).
  bool store_token(const std::string& token) const;
  std::optional<std::string> token() const;

 private:
  Session folder_;
  std::unique_ptr<Program> daemon_;
  bool ready_ = false;
};

}  // namespace quillbox::e2e
