// The desktop web-view shell: the event loop, windows that show the embedded pages, the
// page-to-core bridge (commands, events, per-call channels), the tray, main-thread dispatch,
// the state registry, the async runtime and the components (single instance, deep link,
// opener, updater, global shortcut).
//
// The program uses only this header (and the component headers beside it). A backend is
// chosen when the program is linked: `gtk` draws real windows, `headless` keeps every
// window, tray and monitor as a record for tests. Both backends share everything in this
// folder; a backend only renders and delivers (see backend.h).
//
// Threads: one thread runs the event loop (the "main thread"). Window, tray and menu changes
// and the monitor list are carried out there; a call from another thread is marshalled to it
// and waits for the answer, a call on the main thread runs inline. Every handle here is cheap
// to copy and safe to use from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/result.h"

namespace quillbox::shell {

using Json = nlohmann::json;

class AppCore;  // the shared inner state behind every handle
class Backend;

// ---------------------------------------------------------------------------------------------
// Geometry

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left corner in physical pixels
  PhysicalSize size;
  PhysicalRect work_area;  // the part not taken by panels and docks
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Compiled context: what the shell must know before it starts. The program builds it from its
// compiled configuration; the shell only reads it.

struct Grant {
  std::string command;               // "module|command", e.g. "window|start_dragging"
  std::vector<std::string> windows;  // glob patterns of window labels
};

struct Context {
  std::string product_name;                  // "Quillbox"
  std::string version;                       // "0.1.2"
  std::string identifier;                    // "com.quillbox.desktop"; names the config folder
  std::string content_security_policy;       // served with every page
  Json component_settings = Json::object();  // {"deep-link": …, "updater": …}
  std::vector<Grant> grants;                 // built-in commands the pages may call
  // Looks up an embedded asset by its exact path ("/chat.html") and answers its decompressed
  // bytes, or nothing when the table does not hold it.
  std::function<std::optional<std::string>(std::string_view path)> asset;
  // The shell's own scripts injected into every page before the page's scripts, in order.
  std::vector<std::string> page_scripts;
  // Default window icon: 8-bit RGBA rows, top to bottom.
  uint32_t icon_width = 0;
  uint32_t icon_height = 0;
  std::string icon_rgba;
};

// ---------------------------------------------------------------------------------------------
// Images

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;  // width * height * 4 bytes
  // Decodes a PNG file's bytes into 8-bit RGBA.
  static Result<Image> from_png(std::string_view bytes);
};

// ---------------------------------------------------------------------------------------------
// Windows

struct WindowConfig {
  std::string label;  // "bubble", "chat"
  std::string url;    // page path relative to the application's origin ("chat.html")
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool visible = true;
  bool transparent = false;  // transparent window and transparent web view
  bool decorations = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool shadow = true;
  bool focused = true;    // focused at creation (window and web view)
  bool focusable = true;  // can become the focused window at all (gtk: false makes it a
                          // window that no window manager manages, gtk_backend.h)
  bool visible_on_all_workspaces = false;
  bool accept_first_mouse = false;  // a click on an inactive window reaches the page
};

class Window {
 public:
  const std::string& label() const { return label_; }

  Result<void> show() const;
  Result<void> hide() const;
  Result<bool> is_visible() const;
  Result<void> center() const;  // centre on the monitor that holds the window
  Result<void> set_focus() const;
  Result<void> set_size(LogicalSize size) const;         // inner size
  Result<void> set_position(LogicalPosition pos) const;  // outer top-left corner
  Result<PhysicalSize> outer_size() const;
  Result<double> scale_factor() const;
  // The platform's native window object (an NSWindow on macOS). The Linux backends have none
  // and answer an error; callers then skip what needs it.
  Result<void*> native_handle() const;

  Window(std::shared_ptr<AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// ---------------------------------------------------------------------------------------------
// Tray and menus. Menu entries are handles: every copy acts on the same entry; a change from
// any thread is carried out on the main thread and the caller waits for it.

class MenuItem {
 public:
  MenuItem() = default;
  const std::string& id() const;
  Result<void> set_text(std::string text) const;
  Result<std::string> text() const;
  Result<void> set_enabled(bool enabled) const;
  Result<bool> is_enabled() const;
  // Only for check-mark entries; plain entries answer an error.
  Result<void> set_checked(bool checked) const;
  Result<bool> is_checked() const;
  bool is_check() const;
  bool is_separator() const;
  explicit operator bool() const { return entry_ != nullptr; }

  struct Entry;  // shared record, defined by the shell
  explicit MenuItem(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  const std::shared_ptr<Entry>& entry() const { return entry_; }

 private:
  std::shared_ptr<Entry> entry_;
};

struct Menu {
  std::vector<MenuItem> items;  // top to bottom
};

struct TrayIconConfig {
  std::string id;  // "main"
  Image icon;
  bool icon_is_template = false;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
};

// ---------------------------------------------------------------------------------------------
// Events

using ListenerId = uint64_t;

struct Event {
  std::string name;
  std::string payload;  // the payload as JSON text
};

// ---------------------------------------------------------------------------------------------
// Page bridge: invokes and channels

// A per-call message channel that a page passed in its arguments ("__CHANNEL__:<id>").
// Messages reach the page in the order sent, each once. A message after the page is gone (the
// window was reloaded or closed) is dropped and send() answers false.
class Channel {
 public:
  Channel() = default;
  bool send(const Json& message) const;
  // Sends a message given as JSON text, keeping its member order (a Json value sorts its
  // keys). Answers false for text that is not JSON.
  bool send_text(std::string_view json_text) const;
  uint64_t id() const { return id_; }

  struct Target;  // defined by the shell
  Channel(std::shared_ptr<Target> target, uint64_t id) : target_(std::move(target)), id_(id) {}

 private:
  std::shared_ptr<Target> target_;
  uint64_t id_ = 0;
};

class App;

// One page call. The call is answered exactly once: the first resolve() or reject() wins and
// answers true; later ones are ignored and answer false. A call whose every copy is dropped
// unanswered is rejected with the shell's text "command `<name>` was not answered".
class Invoke {
 public:
  const std::string& command() const;
  const Json& args() const;
  // The members that occurred more than once in the page's text of the arguments, as JSON
  // pointers into args() ("/messages/0/role"), in the order met. args() holds the last value
  // of each; a reader that must refuse a repeated member looks here.
  const std::vector<std::string>& duplicate_members() const;
  const std::string& window_label() const;
  App app() const;
  bool resolve(Json value) const;
  bool reject(Json value) const;
  bool answered() const;
  // Rejects the call with the shell's argument error, a text that names the command and the
  // key: "invalid args `<key>` for command `<command>`: <problem>". Answers as reject().
  bool reject_argument(std::string_view key, std::string_view problem) const;
  // The channel a "__CHANNEL__:<id>" reference in the arguments names, if it is one.
  std::optional<Channel> channel(const Json& reference) const;

  struct Call;  // defined by the shell
  explicit Invoke(std::shared_ptr<Call> call) : call_(std::move(call)) {}

 private:
  std::shared_ptr<Call> call_;
};

// Receives every page call whose name is not a built-in "shell:" command. Runs on the main
// thread. Answers false for a name it does not know: the shell then rejects the call with
// "command <name> not found".
using CommandHandler = std::function<bool(Invoke)>;

// ---------------------------------------------------------------------------------------------
// Async runtime: tasks, sleeps and a monotonic clock. A task that waits (a stream that never
// ends, a six-hour sleep) never delays another task.

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Blocks the calling task until `deadline`; answers false when the runtime is shutting down.
  virtual bool sleep_until(std::chrono::steady_clock::time_point deadline) = 0;
  // The runtime is shutting down: every sleep, now and later, answers false at once.
  virtual void interrupt() {}
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual void spawn(std::function<void()> task) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps the calling task; answers false when the runtime is shutting down.
  virtual bool sleep(std::chrono::steady_clock::duration d) = 0;
  // Replaces the clock (tests use a manual one). Must be called before tasks sleep.
  virtual void set_clock(std::shared_ptr<Clock> clock) = 0;
};

// ---------------------------------------------------------------------------------------------
// Components

enum class ShortcutState { Pressed, Released };

// A key combination. `super` is the Command key on macOS; on Linux it is the Super (logo) key.
struct Shortcut {
  bool super = false;
  bool shift = false;
  bool control = false;
  bool alt = false;
  std::string key;  // "Space", "A", …
  std::string to_string() const;
  bool operator==(const Shortcut&) const = default;
};

using SecondInstanceCallback =
    std::function<void(App, std::vector<std::string> args, std::string cwd)>;
using ShortcutHandler = std::function<void(App, const Shortcut&, ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Runs on the main thread; the error text says why the system refused the combination.
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL with the system's handler (xdg-open on Linux). The URL is one argument of a
  // process started without a shell; the process is not waited for.
  virtual Result<void> open_url(const std::string& url) = 0;
};

// The updater component: manifest check, verified download, install, restart.
struct UpdateInfo {
  std::string version;          // the release's version
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the archive
  std::string signature;  // base64 of a minisign signature file
};

// After an install: the program's path, which holds the new program, and the previous program,
// kept beside it until the restarted program has confirmed its start (empty when there was no
// previous program).
struct ReplacedProgram {
  std::filesystem::path program;
  std::filesystem::path kept;
};

class UpdaterComponent {
 public:
  virtual ~UpdaterComponent() = default;
  // An update only when the manifest's version is greater than the running one.
  virtual Result<std::optional<UpdateInfo>> check(const std::string& manifest_url) = 0;
  // Downloads the archive and verifies its signature with the compiled public key; answers the
  // verified bytes.
  virtual Result<std::string> download(const UpdateInfo& update) = 0;
  virtual Result<void> install(const std::string& archive) = 0;
  // The program the last successful install replaced, taken out (the restart watches the new
  // program's start with it); nothing when no install has succeeded since the last call.
  virtual std::optional<ReplacedProgram> take_replaced_program() { return std::nullopt; }
};

// ---------------------------------------------------------------------------------------------
// The application handle

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // State registry: one value per type, registered once, looked up from any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::shared_ptr<void> p = state_any(std::type_index(typeid(T)));
    return std::static_pointer_cast<T>(p);
  }

  // Windows. create_window runs on the main thread (marshalled when called elsewhere).
  Result<Window> create_window(const WindowConfig& config) const;
  std::optional<Window> get_window(std::string_view label) const;

  // Events: to every window and every listener of the application, or to one window (and the
  // application's listeners). Any thread may emit. An event to a missing window is dropped.
  Result<void> emit(std::string_view event, const Json& payload) const;
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) const;
  ListenerId listen(std::string event, std::function<void(const Event&)> handler) const;
  void unlisten(ListenerId id) const;

  // Tray.
  Result<MenuItem> menu_item(std::string id, std::string text, bool enabled) const;
  Result<MenuItem> check_menu_item(std::string id, std::string text, bool enabled,
                                   bool checked) const;
  Result<MenuItem> separator() const;
  Result<void> add_tray_icon(
      TrayIconConfig config,
      std::function<void(App, const std::string& item_id)> on_menu_event) const;

  // Runs `fn` on the main thread and waits for it; inline when called there. Answers an error
  // when the event loop has ended (also when it ends while `fn` waits its turn). Called from
  // another thread before the loop has started, it waits until the loop runs it.
  Result<void> run_on_main_thread(std::function<void()> fn) const;
  bool is_main_thread() const;

  // Monitors, answered on the main thread.
  Result<std::vector<Monitor>> monitors() const;

  // The application's configuration folder: $XDG_CONFIG_HOME/<identifier>, else
  // ~/.config/<identifier>.
  Result<std::filesystem::path> config_dir() const;

  // Accessory activation (no dock icon, no application menu). Linux has no such policy and
  // answers an error saying so.
  Result<void> set_activation_policy_accessory() const;

  // Ends the event loop and the process with `status`. The headless backend records the
  // status and ends only its loop.
  void exit(int status) const;
  // Re-executes the program with its arguments (the single-instance socket is released
  // first). Answers only when that fails.
  Result<void> restart() const;

  Runtime& runtime() const;
  GlobalShortcuts& global_shortcuts() const;
  Opener& opener() const;
  UpdaterComponent& updater() const;
  const Context& context() const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;

  std::shared_ptr<AppCore> core_;
};

// ---------------------------------------------------------------------------------------------
// Building

class BuiltApp {
 public:
  App handle() const;
  // Runs the event loop on the calling thread, which becomes the main thread. Setup runs once
  // when the loop is ready; a setup error ends the process with "Failed to setup app: <text>"
  // (the headless backend reports it through run()'s answer instead). Answers the exit status.
  int run();

  explicit BuiltApp(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<AppCore> core_;
};

struct OpenerOptions {
  // The program that opens URLs, looked up on PATH when it has no slash. Tests give a script.
  std::string program = "xdg-open";
};

struct UpdaterOptions {
  // The executable an install replaces; empty means the running program. Tests give a copy in
  // a folder of their own.
  std::filesystem::path install_target;
  // How long the program started after an install may take to confirm its start before the
  // previous program is put back and started instead.
  std::chrono::milliseconds start_timeout{60000};
};

struct SingleInstanceOptions {
  SecondInstanceCallback callback;
  // Folder of the socket; empty means the application's runtime folder (resolve_runtime_dir in
  // paths.h: under $XDG_RUNTIME_DIR, else a private folder of the session under the user's
  // state or cache folder). When there is none, the start runs without a single-instance
  // socket rather than not at all. Tests give their own.
  std::filesystem::path socket_dir;
};

class Builder {
 public:
  // Uses the backend the program was linked with.
  Builder();
  // Uses `backend`; a null one makes build() answer "no shell backend".
  explicit Builder(std::unique_ptr<Backend> backend);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Components, in the order they are added.
  Builder& single_instance(SingleInstanceOptions options);
  Builder& deep_link();
  Builder& opener();
  Builder& opener(OpenerOptions options);
  Builder& updater();
  Builder& updater(UpdaterOptions options);
  Builder& global_shortcut(ShortcutHandler handler);

  Builder& command_handler(CommandHandler handler);
  Builder& setup(std::function<Result<void>(App)> setup);
  // The process arguments (argv), for the single-instance and deep-link components and restart.
  Builder& args(std::vector<std::string> argv);

  // Builds the application. When another instance is already running, hands it this start's
  // arguments and working directory and ends this process with status 0 (the headless backend
  // answers an error "second instance" instead, for tests).
  Result<BuiltApp> build(Context context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Defined by the backend the program is linked with.
std::unique_ptr<Backend> make_default_backend();

}  // namespace quillbox::shell
