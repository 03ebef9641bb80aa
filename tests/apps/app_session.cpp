/*
 * Test support that drives real desktop applications next to an in-process copy of the program.
 * Desktop::get starts a window manager and a GTK main loop once, builds the Linux platform and
 * waits until accessibility reports the process trusted. Program runs the app on a headless shell
 * with hidden bubble and chat windows and a caret loop, recording every assistant-open event
 * payload. AppSession launches a child application, optionally speaking to it line by line over
 * pipes, while free helpers press keys, type, read and set the clipboard and read the focused
 * element's value and selection through accessibility. PageServer serves a page whose script polls
 * for commands and posts its fields' state back.
 */
#include "app_session.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "caret/capture.h"
#include "caret/caret_loop.h"
#include "caret/paste.h"
#include "caret/records.h"
#include "caret/timing.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/desktop_platform.h"
#include "poll_until.h"
#include "shell/headless/headless.h"
#include "window_manager.h"

namespace quillbox::testing::apps {

namespace ax = platform::ax;

namespace {

// The command script of a served page: it asks for a command every 50 ms; a command sets the
// editable section's paragraphs and the other field, focuses the section and selects
// [start, end) of one paragraph's text (or of the other field's, for paragraph -1); a command
// that asks for a report is answered with the fields' contents.
constexpr const char* kPageScript = R"(<script>
const editable = document.getElementById('editable');
const other = document.getElementById('other');
function state() {
  return JSON.stringify({paragraphs: [...editable.children].map(p => p.textContent),
                         text: editable.innerText, other: other.value});
}
function apply(c) {
  editable.innerHTML = c.paragraphs.map(p => '<p>' + p + '</p>').join('');
  other.value = c.other;
  if (c.paragraph < 0) {
    other.focus();
    other.setSelectionRange(c.start, c.end);
    return;
  }
  editable.focus();
  const node = editable.children[c.paragraph].firstChild;
  const range = document.createRange();
  range.setStart(node, c.start);
  range.setEnd(node, c.end);
  getSelection().removeAllRanges();
  getSelection().addRange(range);
}
async function ask() {
  try {
    const c = await (await fetch('/command')).json();
    if (c.paragraphs) apply(c);
    if (c.report) await fetch('/state', {method: 'POST', body: state()});
  } catch (e) {}
  setTimeout(ask, 50);
}
ask();
</script>)";

// Succeeds only when the program started and exited with status 0 within 20 s; its output and
// errors are discarded.
bool run_program(const std::vector<std::string>& argv) {
  ChildProcess child(argv, {.out = Stream::null(), .err = Stream::null()});
  return child.started() && child.wait_exit(20s) == 0;
}

}  // namespace

// --- the desktop ---

struct Desktop::Parts {
  WindowManager manager{"openbox"};
};

Desktop* Desktop::get() {
  static Desktop* desktop = []() -> Desktop* {
    auto* d = new Desktop();  // lives until the process ends: detached threads use it
    d->parts_ = std::make_shared<Parts>();
    // The static is initialised once, so when the window manager or anything below fails, this
    // call and every later one answer nullptr.
    if (!d->parts_->manager.run()) return nullptr;
    std::promise<bool> started;
    // GTK runs on a detached thread whose main loop never returns; the promise reports whether
    // gtk_init_check succeeded, and the reference to `started` stays valid because this function
    // blocks on its future below.
    std::thread([&started] {
      const bool opened = gtk_init_check(nullptr, nullptr);
      if (!opened) {
        started.set_value(false);
        return;
      }
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      started.set_value(true);
      g_main_loop_run(loop);
    }).detach();
    if (!started.get_future().get()) return nullptr;
    d->platform_ = std::make_shared<const platform::Platform>(
        platform::linux_os::make_linux_desktop_platform(platform::linux_os::make_gtk_clipboard()));
    // Accessibility may need time to accept the process; up to 20 s is waited before giving up.
    if (!poll_until([&] { return d->platform_->accessibility->is_process_trusted(); }, 20s)) {
      return nullptr;
    }
    return d;
  }();
  return desktop;
}

// --- the program ---

struct Program::Parts {
  std::shared_ptr<const platform::Platform> platform;
  std::shared_ptr<shell::headless::Desktop> desktop;
  std::unique_ptr<shell::headless::TestApp> running;
  caret::Records records;
  std::unique_ptr<caret::CaretLoop> loop;
  std::mutex mutex;
  std::vector<shell::Json> opened;
};

Program::Program(std::shared_ptr<const platform::Platform> platform)
    : parts_(std::make_unique<Parts>()) {
  parts_->platform = std::move(platform);
  parts_->desktop = shell::headless::Desktop::create();
  shell::Builder builder(parts_->desktop->backend());
  Parts* parts = parts_.get();
  // Registers an AppState with default settings, creates the hidden bubble and chat windows and
  // the permission entry, and records each assistant-open payload under `mutex`; any error here is
  // answered from setup and start fails.
  builder.setup([parts](shell::App app) -> Result<void> {
    auto state = std::make_shared<AppState>(
        std::filesystem::temp_directory_path() / "qb-apps-unused" / "settings.json", Settings{},
        parts->platform);
    app.manage(state);
    shell::WindowConfig bubble;
    bubble.label = "bubble";
    bubble.url = "bubble.html";
    bubble.inner_size = {14, 14};
    bubble.visible = false;
    bubble.focusable = false;
    if (auto w = app.create_window(bubble); !w) return w.error();
    shell::WindowConfig chat;
    chat.label = "chat";
    chat.url = "chat.html";
    chat.inner_size = {440, 640};
    chat.visible = false;
    if (auto w = app.create_window(chat); !w) return w.error();
    auto item = app.menu_item("permission", "", false);
    if (!item) return item.error();
    state->permission_item.set(item.value());
    app.listen("assistant-open", [parts](const shell::Event& e) {
      std::lock_guard lock(parts->mutex);
      parts->opened.push_back(shell::Json::parse(e.payload));
    });
    return ok();
  });
  auto running = shell::headless::TestApp::start(parts_->desktop, std::move(builder),
                                                 shell::headless::test_context());
  // When the app does not start, `running` and `loop` stay empty; track then answers false and
  // open nullopt.
  if (!running) return;
  parts_->running = std::move(running).value();
  const shell::App app = parts_->running->app();
  // The loop gets the bubble window and the same `records` that open and replace hand to the caret
  // functions.
  parts_->loop =
      std::make_unique<caret::CaretLoop>(app, app.state<AppState>(), *app.get_window("bubble"),
                                         parts_->records, caret::system_timing());
}

Program::~Program() {
  // Order: the loop first, then the running app, then the two records are emptied.
  parts_->loop.reset();
  if (parts_->running) parts_->running->stop();
  parts_->records.focus_target.set(std::nullopt);
  parts_->records.captured.set(std::nullopt);
}

std::optional<int32_t> Program::tracked_pid() {
  auto target = parts_->records.focus_target.lock();
  if (!target->has_value()) return std::nullopt;
  return (*target)->pid;
}

// Each poll, every 100 ms up to `limit`, runs one loop pass and succeeds once the tracked focus
// belongs to `pid` or one of its descendants and the caret is active.
bool Program::track(int32_t pid, std::chrono::milliseconds limit) {
  if (!parts_->loop) return false;
  return poll_until(
      [&] {
        parts_->loop->pass();
        const std::optional<int32_t> tracked = tracked_pid();
        const auto state = parts_->running->app().state<AppState>();
        return tracked && descends_from(*tracked, pid) && state->caret_active.load();
      },
      limit, 100ms);
}

std::optional<Opened> Program::open() {
  if (!parts_->running) return std::nullopt;
  // Counting the events first means an earlier open's payload is never taken for this one's.
  std::size_t before = 0;
  {
    std::lock_guard lock(parts_->mutex);
    before = parts_->opened.size();
  }
  caret::open_assistant(parts_->running->app(), parts_->records, caret::system_timing());
  std::optional<Opened> out;
  (void)poll_until([&] {
    std::lock_guard lock(parts_->mutex);
    if (parts_->opened.size() <= before) return false;
    const shell::Json& p = parts_->opened.back();
    // Missing fields fall back to an empty mode and text and a false canReplace.
    out = Opened{p.value("mode", ""), p.value("text", ""), p.value("canReplace", false)};
    return true;
  });
  return out;
}

void Program::replace(const std::string& text) {
  const shell::App app = parts_->running->app();
  caret::paste_replacement(app, text, app.state<AppState>()->capture_mode.get(), parts_->records,
                           caret::system_timing());
}

// --- applications ---

AppSession::AppSession(std::vector<std::string> argv,
                       std::vector<std::pair<std::string, std::string>> env, bool piped) {
  // NO_AT_BRIDGE is given with no value and the child gets its own process group; input and output
  // are pipes only when `piped`, errors always discarded.
  ChildOptions options{.env = {{"NO_AT_BRIDGE", std::nullopt}},
                       .in = piped ? Stream::pipe() : Stream::null(),
                       .out = piped ? Stream::pipe() : Stream::null(),
                       .err = Stream::null(),
                       .own_group = true};
  // Written after the defaults, so an entry in `env` overrides them, NO_AT_BRIDGE included.
  for (auto& [name, value] : env) options.env[name] = value;
  process_ = std::make_unique<ChildProcess>(std::move(argv), std::move(options));
}

AppSession::~AppSession() { process_->stop(5s); }

int32_t AppSession::pid() const { return process_->pid(); }

// One command per line; the answer is the next line the child writes, waited for up to 30 s.
std::optional<std::string> AppSession::command(const std::string& line) {
  if (!process_->write(line + "\n")) return std::nullopt;
  return next_line();
}

std::optional<std::string> AppSession::next_line() { return process_->read_line(30s); }

bool AppSession::wait_front(std::chrono::milliseconds limit) {
  const Desktop* desktop = Desktop::get();
  if (desktop == nullptr || !process_->started()) return false;
  platform::Workspace& workspace = *desktop->platform()->workspace;
  // Because `asked` starts at the call, the first nudge comes only after 5 s without the
  // application in front, then again every 5 s.
  auto asked = std::chrono::steady_clock::now();
  return poll_until(
      [&] {
        const auto front = workspace.frontmost_application();
        // Matching descendants as well lets an application whose window belongs to a child process
        // count as in front.
        if (front && descends_from(front->process_identifier(), pid())) return true;
        // A window that came up while the window manager kept the focus elsewhere (it does
        // under load, when the start took long) is asked to the front, as a user's click would.
        if (std::chrono::steady_clock::now() - asked > 5s) {
          asked = std::chrono::steady_clock::now();
          for (const ProcessEntry& p : processes()) {
            if (!descends_from(p.pid, pid())) continue;
            if (const auto app = workspace.running_application(p.pid)) {
              (void)app->activate_with_options(platform::activate_ignoring_other_apps);
            }
          }
        }
        return false;
      },
      limit, 100ms);
}

std::string AppSession::front_description() {
  const Desktop* desktop = Desktop::get();
  if (desktop == nullptr) return "no desktop";
  const auto front = desktop->platform()->workspace->frontmost_application();
  if (!front) return "nothing in front";
  return "process " + std::to_string(front->process_identifier()) + " (" +
         front->localized_name().value_or("no name") + ") in front";
}

// Walks at most six parent links over one snapshot of the process list; a pid absent from it gets
// parent 0, which ends the walk. Example: 120 with parent 80, 80 with parent 40, root 40 is true
// at the third step; `pid` equal to `root` counts too.
bool descends_from(int32_t pid, int32_t root) {
  const std::vector<ProcessEntry> all = processes();
  for (int level = 0; level < 6 && pid > 0; ++level) {
    if (pid == root) return true;
    int32_t parent = 0;
    for (const ProcessEntry& p : all) {
      if (p.pid == pid) parent = p.parent;
    }
    pid = parent;
  }
  return false;
}

// Each string in `keys` becomes its own key argument, with held modifiers cleared and 30 ms
// between keys.
bool press(const std::vector<std::string>& keys) {
  std::vector<std::string> argv = {"xdotool", "key", "--clearmodifiers", "--delay", "30"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return run_program(argv);
}

bool type_text(const std::string& text) {
  return run_program({"xdotool", "type", "--clearmodifiers", "--delay", "20", text});
}

// Reads the clipboard selection through an external program; a failed start or a nonzero exit
// answers nullopt.
std::optional<std::string> clipboard_text() {
  ChildProcess xclip({"xclip", "-o", "-selection", "clipboard"},
                     {.out = Stream::pipe(), .err = Stream::null()});
  if (!xclip.started()) return std::nullopt;
  std::string out = xclip.read_all(ChildProcess::Pipe::out, 10s);
  if (xclip.wait_exit(10s) != 0) return std::nullopt;
  return out;
}

bool set_clipboard(const Desktop& desktop, const std::string& text) {
  const std::shared_ptr<platform::Pasteboard> pasteboard =
      desktop.platform()->clipboard->general_pasteboard();
  if (!pasteboard || !pasteboard->write_text(text)) return false;
  // After writing through the platform's pasteboard, waits until the outside reader sees the same
  // text, so a following paste does not run ahead of the clipboard.
  return poll_until([&] { return clipboard_text() == text; }, 10s, 50ms);
}

// Nullopt unless the frontmost application is `pid` or descends from it and its focused element
// can be read; an attribute that cannot be read gives an empty string.
std::optional<FocusedText> focused_text(const Desktop& desktop, int32_t pid) {
  ax::Accessibility& access = *desktop.platform()->accessibility;
  const auto front = desktop.platform()->workspace->frontmost_application();
  if (!front || !descends_from(front->process_identifier(), pid)) return std::nullopt;
  const ax::Ref app = access.create_application(front->process_identifier());
  // As the caret loop does at its first sight of an application (Chromium builds its page's
  // tree then).
  (void)access.set_attribute_value(app, ax::attr::manual_accessibility,
                                   access.create_boolean(true));
  ax::Ref element;
  if (access.copy_attribute_value(app, ax::attr::focused_ui_element, element) !=
      ax::AxError::success) {
    return std::nullopt;
  }
  const auto read = [&](std::string_view name) -> std::string {
    ax::Ref value;
    if (access.copy_attribute_value(element, name, value) != ax::AxError::success) return {};
    return ax::string_utf8(value).value_or("");
  };
  return FocusedText{read(ax::attr::value), read(ax::attr::selected_text)};
}

bool wait_focused(const Desktop& desktop, int32_t pid,
                  const std::function<bool(const FocusedText&)>& done,
                  std::chrono::milliseconds limit) {
  return poll_until(
      [&] {
        const std::optional<FocusedText> text = focused_text(desktop, pid);
        return text && done(*text);
      },
      limit, 100ms);
}

ScratchDir::ScratchDir(const std::string& name) {
  // mkdtemp replaces the six X with a unique suffix and creates the directory; on failure `path_`
  // stays empty and the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / name).string() + ".XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;  // what an application still writes there may race the removal
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// --- the page ---

PageServer::PageServer(const std::string& body) {
  using quillbox::test::Reply;
  // The body comes before the command script, so it must hold the elements with ids editable and
  // other that the script looks up when it runs.
  server_.on("GET", "/",
             Reply(200)
                 .header("Content-Type", "text/html; charset=utf-8")
                 .body("<!doctype html><html><head><meta charset=utf-8></head><body>" + body +
                       kPageScript + "</body></html>"));
  // With no queued reply, /command answers an empty object, which the script ignores before asking
  // again 50 ms later.
  server_.on("GET", "/command", Reply::json(200, "{}"));
  server_.on("POST", "/state", Reply(204));
  server_.on("GET", "/favicon.ico", Reply(404));
}

// Queues one reply for /command, then polls every 50 ms up to `limit` for a /state report beyond
// those already received, answering the newest one or nullopt; only a command with report set
// produces a report.
std::optional<std::string> PageServer::command(const std::string& json,
                                               std::chrono::milliseconds limit) {
  const auto reports = [&] {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method == "POST" && r.target == "/state") out.push_back(r.body);
    }
    return out;
  };
  const std::size_t before = reports().size();
  server_.enqueue("GET", "/command", quillbox::test::Reply::json(200, json));
  std::optional<std::string> state;
  (void)poll_until(
      [&] {
        const std::vector<std::string> now = reports();
        if (now.size() <= before) return false;
        state = now.back();
        return true;
      },
      limit, 50ms);
  return state;
}

}  // namespace quillbox::testing::apps
