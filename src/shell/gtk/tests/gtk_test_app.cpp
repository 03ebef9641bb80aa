/*
 * A single process-wide TestApp builds the shell around a GtkBackend that does not own the
 * process, runs its loop on a thread of its own, and serves the pages of a fixed table whose
 * scripts answer through the "report" command. Reports, shortcut events and tray clicks are
 * recorded under one mutex and one condition variable, so a test thread can wait for them with a
 * timeout. on_main hands work to the loop thread. After each test a listener destroys every web
 * window and checks that neither GTK nor the X server still has one, and a global environment
 * stops the app once all tests ran.
 */
#include "shell/gtk/tests/gtk_test_app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>

#include <unistd.h>

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quillbox::shell::gtk::testing {

namespace {

// The content security policy put into the context; policy() returns this same text, so a test can
// compare it with the header that a fetched page reports.
constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Each page reports {"kind": "loaded", …} once its scripts ran.
const std::map<std::string, std::string, std::less<>>& assets() {
  // Keys start with "/" and are matched against the asset path as given; std::less<> lets find()
  // take the string_view without building a string, and a path missing here makes the asset
  // callback answer nullopt.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"/bridge.html", R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="bridge.js"></script></head>
<body>bridge</body></html>
)"},
      {"/bridge.js", R"(
const report = (kind, value) => Shell.invoke('report', Object.assign({kind}, value));
Shell.listen('ping', (e) => report('ping', {payload: e.payload}));
Shell.listen('stream', (e) => {
  const channel = new Shell.Channel();
  const got = [];
  channel.onmessage = (m) => {
    got.push(m);
    if (got.length === e.payload.count) report('stream', {got});
  };
  Shell.invoke('stream', {channel, count: e.payload.count});
});
Shell.listen('fetch', async (e) => {
  try {
    const r = await fetch(e.payload.path);
    report('fetch', {path: e.payload.path, status: r.status,
                     type: r.headers.get('content-type'),
                     policy: r.headers.get('content-security-policy'), body: await r.text()});
  } catch (error) {
    report('fetch', {path: e.payload.path, error: String(error)});
  }
});
Shell.invoke('echo', {text: 'h\u00e9llo \u2026', n: 7}).then(
    (value) => report('loaded', {path: location.pathname, echo: value}),
    (error) => report('loaded', {path: location.pathname, error: String(error)}));
)"},
      {"/data.json", R"({"answer": 42})"},
      {"/picture.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)"},
      {"/csp.html", R"(<!doctype html>
<html><head><meta charset="utf-8">
<style>#box { width: 123px; }</style>
<script>window.inlineRan = true;</script>
<script src="csp.js"></script>
</head><body><div id="box" style="height: 45px"></div></body></html>
)"},
      {"/csp.js", R"(
document.addEventListener('DOMContentLoaded', () => {
  const style = getComputedStyle(document.getElementById('box'));
  Shell.invoke('report', {kind: 'loaded', path: location.pathname,
                          inlineScriptRan: window.inlineRan === true,
                          width: style.width, height: style.height});
});
)"},
      {"/nav.html", R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="nav.js"></script></head><body></body></html>
)"},
      {"/second.html", R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="nav.js"></script></head><body></body></html>
)"},
      {"/nav.js", R"(
const doc = Math.random();
Shell.listen('click-link', (e) => {
  const a = document.createElement('a');
  a.href = e.payload.url;
  document.body.appendChild(a);
  a.click();
  Shell.invoke('report', {kind: 'clicked', doc});
});
Shell.listen('open-window', (e) => {
  const opened = window.open(e.payload.url);
  Shell.invoke('report', {kind: 'opened', isNull: opened === null, doc});
});
Shell.listen('ping', () => Shell.invoke('report', {kind: 'pong', doc}));
Shell.listen('download', (e) => {
  const a = document.createElement('a');
  a.href = e.payload.url;
  a.download = 'saved.json';
  document.body.appendChild(a);
  a.click();
});
Shell.invoke('report', {kind: 'loaded', path: location.pathname, doc});
)"},
      {"/storage.html", R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="storage.js"></script></head><body></body></html>
)"},
      {"/storage.js", R"(
document.addEventListener('DOMContentLoaded', () => {
  localStorage.setItem('kept', 'somewhere');
  const opening = indexedDB.open('notes', 1);
  opening.onupgradeneeded = () => opening.result.createObjectStore('notes');
  opening.onsuccess = () => {
    const tx = opening.result.transaction('notes', 'readwrite');
    tx.objectStore('notes').put('text', 'key');
    tx.oncomplete = () => Shell.invoke('report', {kind: 'loaded', path: location.pathname,
                                                  kept: localStorage.getItem('kept')});
  };
  opening.onerror = () => Shell.invoke('report', {kind: 'loaded', error: String(opening.error)});
});
)"},
      {"/drag.html", R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="drag.js"></script>
<style>html, body { margin: 0; overflow: hidden; }</style></head>
<body><div data-shell-drag-region style="position: fixed; inset: 0"></div></body></html>
)"},
      {"/press.html", R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="drag.js"></script>
<style>html, body { margin: 0; overflow: hidden; }</style></head><body></body></html>
)"},
      {"/drag.js", R"(
window.addEventListener('mousedown', (e) => {
  Shell.invoke('report', {kind: 'pressed', button: e.button, x: e.clientX, y: e.clientY});
});
// The script runs in the head: the drag region exists once the document is parsed.
document.addEventListener('DOMContentLoaded', () => {
  Shell.invoke('report', {kind: 'loaded', path: location.pathname});
});
)"},
  };
  return table;
}

// Reads the whole file as bytes; when it cannot be opened, the process aborts with a message on
// standard error instead of going on without it.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::abort();
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The context of the test application: four event and window commands are granted with the pattern
// "*", assets come from the table above, and the page script is read from the path in
// QB_SHELL_PAGE_SCRIPT.
Context test_context() {
  Context c;
  c.product_name = "Quillbox";
  c.version = "0.1.2";
  c.identifier = "com.quillbox.desktop.gtktest";
  c.content_security_policy = kPolicy;
  for (const char* command : {"event|listen", "event|unlisten", "window|start_dragging",
                              "window|internal_toggle_maximize"}) {
    c.grants.push_back(Grant{command, {"*"}});
  }
  c.asset = [](std::string_view path) -> std::optional<std::string> {
    auto it = assets().find(path);
    if (it == assets().end()) return std::nullopt;
    return it->second;
  };
  c.page_scripts = {read_file(QB_SHELL_PAGE_SCRIPT)};
  return c;
}

// Created by the first TestApp::get() and never deleted; StopAtEnd stops it once all tests have
// run.
TestApp* g_app = nullptr;

class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_app != nullptr) g_app->stop();
  }
};

// Registered during static initialisation, so the environment exists before any test; gtest takes
// ownership of the object.
[[maybe_unused]] const ::testing::Environment* const g_stop_at_end =
    ::testing::AddGlobalTestEnvironment(new StopAtEnd);

// Every test leaves the next one no window. A failure to close them is the ending test's.
class CloseWindowsAfterEachTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (g_app != nullptr) g_app->close_windows();
  }
};

// Appends the listener during static initialisation, before any test starts; gtest owns the
// listener from then on.
[[maybe_unused]] const bool g_closes_windows = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CloseWindowsAfterEachTest);
  return true;
}();

// The application's windows as GTK has them: the toplevels that hold a web view. Main thread.
std::vector<GtkWidget*> web_windows() {
  std::vector<GtkWidget*> out;
  GList* toplevels = gtk_window_list_toplevels();
  // A toplevel counts only when its direct child is a WebKit web view; the list is freed but its
  // widgets are not, as gtk_window_list_toplevels adds no references.
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) out.push_back(GTK_WIDGET(l->data));
  }
  g_list_free(toplevels);
  return out;
}

}  // namespace

// The page name becomes the URL as given; the window is 320 by 240 logical pixels and never asks
// for the focus.
WindowConfig window(std::string label, std::string page, bool visible) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(page);
  c.title = "Quillbox";
  c.inner_size = LogicalSize{320, 240};
  c.visible = visible;
  c.focused = false;
  return c;
}

TestApp& TestApp::get() {
  // The first call builds and starts the application; every later call returns the same instance.
  if (g_app == nullptr) g_app = new TestApp();
  return *g_app;
}

std::string TestApp::policy() { return kPolicy; }

TestApp::TestApp() {
  // ends_process is off so that quitting the app leaves the test process running; the builder owns
  // the backend and backend_ is only a raw pointer into it.
  auto backend = std::make_unique<GtkBackend>(GtkBackendOptions{.ends_process = false});
  backend_ = backend.get();
  Builder builder(std::move(backend));
  builder.args({"gtk_backend_test"});
  builder.global_shortcut(
      [this](App, const Shortcut& s, ShortcutState state) { record_shortcut(s, state); });
  // Returns true for a command it handled and false to leave it unhandled. For "stream" with count
  // 3, the numbers 0, 1 and 2 go out on the channel, and bridge.js reports "stream" once it has
  // received all three.
  builder.command_handler([this](Invoke call) {
    const std::string& name = call.command();
    if (name == "echo") {
      call.resolve(call.args());
    } else if (name == "report") {
      record(call.window_label(), call.args());
      call.resolve(nullptr);
    } else if (name == "stream") {
      std::optional<Channel> channel = call.channel(call.args().value("channel", Json()));
      const int count = call.args().value("count", 0);
      // The comma expression rejects the call and still returns true: the command was handled, by
      // a rejection.
      if (!channel) return call.reject_argument("channel", "expected a channel"), true;
      // The call and the channel are copied into the detached thread, so they outlive the handler;
      // the call is resolved only after every value was sent.
      std::thread([call, channel = *channel, count] {
        for (int i = 0; i < count; ++i) channel.send(i);
        call.resolve(nullptr);
      }).detach();
    } else {
      return false;
    }
    return true;
  });
  // A failed build aborts the test process with its error message.
  Result<BuiltApp> built = builder.build(test_context());
  if (!built) {
    std::fprintf(stderr, "the test application was not built: %s\n", built.error().message.c_str());
    std::abort();
  }
  app_ = built->handle();
  // The web engine expects its main thread to live as long as the process: the thread parks
  // once the loop has ended instead of ending (its thread-exit cleanup can wait forever).
  thread_ = std::thread([this, b = std::move(*built)]() mutable {
    b.run();
    ended_.set_value();
    for (;;) pause();
  });
  // An empty task sent to the loop thread; if it cannot be run, the fixture aborts with the error.
  Result<void> running = app_->run_on_main_thread([] {});
  if (!running) {
    std::fprintf(stderr, "the test application did not start: %s\n",
                 running.error().message.c_str());
    std::abort();
  }
}

TestApp::~TestApp() { stop(); }

void TestApp::stop() {
  // stop() detaches the thread, so a second call (from TearDown and then the destructor) returns
  // here at once.
  if (!thread_.joinable()) return;
  app_->exit(0);
  // Waits until run() has returned, then detaches the thread, which stays parked in pause() for
  // the rest of the process.
  ended_.get_future().wait();
  thread_.detach();
}

void TestApp::on_main(const std::function<void(GtkBackend&)>& fn) const {
  Result<void> ran = app_->run_on_main_thread([&] { fn(*backend_); });
  ASSERT_TRUE(ran.ok()) << ran.error().message;
}

// taken_ runs in parallel with reports_: entry i tells whether report i was already handed out by
// wait_report.
void TestApp::record(const std::string& label, Json args) {
  std::lock_guard lock(mutex_);
  reports_.push_back(Report{label, std::move(args)});
  taken_.push_back(false);
  changed_.notify_all();
}

// The predicate is checked before any waiting, so a report already recorded is returned at once;
// otherwise it is checked again on each notify until the timeout, which gives nullopt. With two
// "pong" reports for one label, the first call takes the first, the second call the second, and a
// third waits out the timeout.
std::optional<Json> TestApp::wait_report(const std::string& label, const std::string& kind,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  auto take = [&] {
    for (size_t i = 0; i < reports_.size(); ++i) {
      const Report& r = reports_[i];
      // A report without a "kind" compares as the empty string and so matches no non-empty kind.
      if (taken_[i] || r.label != label || r.args.value("kind", "") != kind) continue;
      taken_[i] = true;
      found = r.args;
      return true;
    }
    return false;
  };
  changed_.wait_for(lock, timeout, take);
  return found;
}

void TestApp::record_shortcut(const Shortcut& s, ShortcutState state) {
  std::lock_guard lock(mutex_);
  shortcuts_.push_back(ShortcutEvent{s, state});
  changed_.notify_all();
}

std::vector<ShortcutEvent> TestApp::shortcut_events() const {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}

// Counts every shortcut event recorded since the app started, not just the ones after this call;
// close_windows does not clear them.
bool TestApp::wait_shortcut_events(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return shortcuts_.size() >= count; });
}

void TestApp::record_tray_click(const std::string& id) {
  std::lock_guard lock(mutex_);
  clicks_.push_back(id);
  changed_.notify_all();
}

std::vector<std::string> TestApp::tray_clicks() const {
  std::lock_guard lock(mutex_);
  return clicks_;
}

// Like wait_shortcut_events, this counts all recorded clicks, which are never cleared.
bool TestApp::wait_tray_clicks(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return clicks_.size() >= count; });
}

// Creates the window and waits for its page's "loaded" report; either failure is a non-fatal test
// failure, and then a null Json is returned.
Json TestApp::open_window(const WindowConfig& config) {
  Result<Window> made = app_->create_window(config);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
  if (!made) return Json();
  std::optional<Json> loaded = wait_report(config.label, "loaded");
  EXPECT_TRUE(loaded.has_value()) << "the page of " << config.label << " did not load";
  return loaded.value_or(Json());
}

void TestApp::close_windows() {
  // Only realized windows have an X window, so only their XIDs are kept to be looked up on the
  // server afterwards.
  std::vector<::Window> made;
  on_main([&](GtkBackend&) {
    for (GtkWidget* w : web_windows()) {
      if (gtk_widget_get_realized(w))
        made.push_back(gdk_x11_window_get_xid(gtk_widget_get_window(w)));
      gtk_widget_destroy(w);  // the shell forgets the label at once, as for any closed window
    }
  });
  // The backend frees a destroyed window on its next turn, before this runs; each look at the
  // X server is a round trip behind the requests that destroyed the windows.
  size_t left = 0;
  std::vector<::Window> on_server;
  // Runs as a second task, after the backend's turn that frees the destroyed windows.
  on_main([&](GtkBackend&) {
    left = web_windows().size();
    GdkDisplay* display = gdk_display_get_default();
    for (::Window xid : made) {
      gdk_x11_display_error_trap_push(display);
      XWindowAttributes attributes{};
      XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), xid, &attributes);
      // XGetWindowAttributes on a destroyed window raises BadWindow, which the trap catches; any
      // other outcome, including no error at all, counts the window as still on the server.
      if (gdk_x11_display_error_trap_pop(display) != BadWindow) on_server.push_back(xid);
    }
  });
  EXPECT_EQ(left, 0u) << "windows of the test are left in GTK";
  EXPECT_TRUE(on_server.empty()) << on_server.size()
                                 << " windows of the test are left on the X server";
  // Clears the page reports, so the next test cannot take a report of this one; shortcut events
  // and tray clicks are kept.
  std::lock_guard lock(mutex_);
  reports_.clear();
  taken_.clear();
}

}  // namespace quillbox::shell::gtk::testing
