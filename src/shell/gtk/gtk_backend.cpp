#include "shell/gtk/gtk_backend.h"

#include <EGL/egl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/app_scheme.h"
#include "shell/gtk/tray_icon.h"
#include "shell/gtk/web_window.h"
#include "shell/gtk/x11_shortcuts.h"
#include "shell/paths.h"
#include "shell/stop_signals.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quillbox::shell::gtk {

namespace {

// Posted work runs in turns of at most this many calls, so that drawing and input are served
// between them.
constexpr int kWorkPerTurn = 64;

// A switch in this process's environment for one step of the start-up: the library that reads
// it does so once, during that step, and the switch is taken away again at once, so that what
// this process starts later (the web engine's processes, the browser opened for a link) runs
// with the environment it would have anywhere. A value the user set is left as it is.
class StartupSwitch {
 public:
  StartupSwitch(const char* name, const char* value)
      : name_(name), set_here_(g_getenv(name) == nullptr) {
    if (set_here_) g_setenv(name_, value, TRUE);
  }
  ~StartupSwitch() {
    if (set_here_) g_unsetenv(name_);
  }
  StartupSwitch(const StartupSwitch&) = delete;
  StartupSwitch& operator=(const StartupSwitch&) = delete;

 private:
  const char* name_;
  bool set_here_;
};

// This process never draws with GL: the web views draw on the CPU (web_window.cpp), and GTK's
// own widgets use no GL widget. Yet GDK probes GLX when it opens the display, and the web
// engine opens an EGL display when its process pool is made, and each loads the GL driver
// (under Mesa: its GLX or EGL vendor library, the software rasteriser and LLVM, about 50 MiB and
// most of a second on the main thread). Both are kept out of this process:
//   - GDK reads GDK_GL when GTK is set up; "disable" makes it probe no GL at all.
//   - libglvnd reads its list of EGL vendors once per process, at the first EGL call. That call
//     is made here, while __EGL_VENDOR_LIBRARY_FILENAMES names no vendor, so this process has
//     none and the engine carries on without an EGL display. The web processes start later,
//     with the environment unchanged, and load their EGL vendor as before (they need it).
// A user who chose their EGL vendors (either variable set) keeps them.
void load_no_egl_vendor() {
  if (g_getenv("__EGL_VENDOR_LIBRARY_DIRS") != nullptr) return;
  const StartupSwitch no_vendor("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
  (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
}

// GTK is set up once per process, by the first loop that runs.
//
// X11 wherever there is an X server: global shortcuts, window placement and the windows that no
// manager manages need it; Xwayland serves it in a Wayland session. GDK_BACKEND would otherwise
// choose (a Wayland session may set it to "wayland"), so it is set to "x11" for this process,
// and stays so once the X server answered: the web engine's processes, started later, open the
// display GDK_BACKEND names, and draw for the one this process shows. Where no X server answers,
// the variable is put back as it was and the display the session offers is used.
bool init_gtk() {
  static std::once_flag once;
  static bool opened = false;
  std::call_once(once, [] {
    const StartupSwitch no_gl("GDK_GL", "disable");
    const char* x_display = g_getenv("DISPLAY");
    if (x_display != nullptr && *x_display != '\0') {
      const char* asked = g_getenv("GDK_BACKEND");
      const std::optional<std::string> session_choice =
          asked != nullptr ? std::optional<std::string>(asked) : std::nullopt;
      g_setenv("GDK_BACKEND", "x11", TRUE);
      gdk_set_allowed_backends("x11");
      opened = gtk_init_check(nullptr, nullptr);
      if (!opened && session_choice) g_setenv("GDK_BACKEND", session_choice->c_str(), TRUE);
      if (!opened && !session_choice) g_unsetenv("GDK_BACKEND");
    }
    if (!opened) {
      gdk_set_allowed_backends("x11,*");
      opened = gtk_init_check(nullptr, nullptr);
    }
    if (opened) load_no_egl_vendor();
  });
  return opened;
}

Error no_window(std::string_view label) {
  return make_error("no window labelled `" + std::string(label) + "`");
}

Error no_display() { return make_error("there is no display to draw on"); }

// The engine's process pool, made without WebKit's memory-pressure monitor: that thread of the
// program's own process wakes every few seconds to read the system's memory figures (one read
// call per byte of /proc/meminfo) so that it can tell web processes to free memory, which the
// program's two small pages never need. The engine reads its switch once, when the pool is made.
WebKitWebContext* make_web_context() {
  const StartupSwitch no_monitor("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  return webkit_web_context_new_ephemeral();
}

// The pages have nothing to download; a link that would save a file saves nothing.
void refuse_download(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer /*data*/) {
  webkit_download_cancel(download);
}

// How long a restart waits for the web processes to end once their windows are gone, before it
// asks them to (the network process stays while the engine's process pool lives), and then
// before it ends them.
constexpr std::chrono::milliseconds kReapGrace{1500};
constexpr std::chrono::milliseconds kReapTimeout{3000};

// A file of /proc, empty when it cannot be read. A process that ends while its file is read
// makes the read fail (ESRCH), which the standard streams raise as an exception.
std::string read_proc_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The child processes of this one that belong to the web engine (its web and network processes,
// also inside its sandbox): their command line names the engine's helper folder. A child that
// is ending counts too: its command line reads empty from the moment its memory is gone until
// it is a zombie, and one missed then would be left to the new program.
std::vector<pid_t> web_engine_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != static_cast<long>(getpid())) continue;
    // A zombie whose threads have not all ended yet cannot be reaped: it is waited for until
    // it can, or the new program would inherit it.
    if (state == "Z") {
      out.push_back(std::stoi(name));
      continue;
    }
    const std::string cmdline = read_proc_file(entry.path() / "cmdline");
    if (cmdline.empty() || cmdline.find("/webkit2gtk-") != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Reaps every child process that has ended; answers false once there is no child left.
bool reap_ended() {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    return pid == 0;
  }
}

// Ends the web engine's processes and reaps every child that has ended, so that none is left to
// the new program as a zombie. A child that is not the engine's (a browser an opener started)
// runs on.
void end_web_processes() {
  const auto start = std::chrono::steady_clock::now();
  bool asked = false;
  bool forced = false;
  while (reap_ended()) {
    const auto waited = std::chrono::steady_clock::now() - start;
    std::vector<pid_t> engine = web_engine_children();
    if (engine.empty()) {
      reap_ended();  // those that ended since the last look
      return;
    }
    if (!asked && waited >= kReapGrace) {
      for (pid_t pid : engine) kill(pid, SIGTERM);
      asked = true;
    } else if (!forced && waited >= kReapTimeout) {
      for (pid_t pid : engine) kill(pid, SIGKILL);
      forced = true;
    }
    // The web engine winds its processes down through the main loop's sources.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The clipboard hand-off at the end: at most this long, and over once the manager has asked for
// the clipboard's data and then for nothing more for a moment.
constexpr gint64 kStoreLimitUs = 2000000;
constexpr gint64 kStoreQuietUs = 200000;

struct StoreWatch {
  GdkWindow* owner = nullptr;  // this program's window that owns the clipboard
  Atom clipboard = 0;
  gint64 start = 0;
  std::vector<Atom> text;        // the text forms the clipboard offers
  std::vector<bool> text_asked;  // which of them the manager has asked for
  Atom multiple = 0;             // MULTIPLE: several forms in one request
  gint64 last_request = 0;       // when the manager last asked the clipboard for anything
  bool data_asked = false;       // it has asked for every text form (or for MULTIPLE)
  guint source = 0;
};

GdkFilterReturn note_clipboard_request(GdkXEvent* xevent, GdkEvent* /*event*/, gpointer data) {
  auto* watch = static_cast<StoreWatch*>(data);
  const auto* e = static_cast<const XEvent*>(xevent);
  if (e->type == SelectionRequest && e->xselectionrequest.selection == watch->clipboard) {
    watch->last_request = g_get_monotonic_time();
    const Atom target = e->xselectionrequest.target;
    if (target == watch->multiple) watch->data_asked = true;
    for (size_t i = 0; i < watch->text.size(); ++i) {
      if (watch->text[i] == target) watch->text_asked[i] = true;
    }
    if (std::all_of(watch->text_asked.begin(), watch->text_asked.end(), [](bool b) { return b; })) {
      watch->data_asked = true;
    }
  }
  return GDK_FILTER_CONTINUE;
}

// GTK waits for the manager's answer to SAVE_TARGETS for 10 seconds; some managers take the text
// and never answer. Once the manager has what it asked for (or the limit is reached), the answer
// is given to GTK's own wait as if the manager had sent it. A quiet moment counts only once the
// manager has asked for every text form the clipboard offers: a manager asks which targets the
// clipboard holds and then for each form, a busy one may pause on the way, and one that keeps a
// history asks for one form as soon as the clipboard changes, before the hand-over begins
// (xfce4-clipman does both).
gboolean end_store_when_done(gpointer data) {
  auto* watch = static_cast<StoreWatch*>(data);
  const gint64 now = g_get_monotonic_time();
  const bool served = watch->data_asked && now - watch->last_request >= kStoreQuietUs;
  if (!served && now - watch->start < kStoreLimitUs) return G_SOURCE_CONTINUE;
  GdkEvent* answer = gdk_event_new(GDK_SELECTION_NOTIFY);
  answer->selection.window = GDK_WINDOW(g_object_ref(watch->owner));
  answer->selection.send_event = TRUE;
  answer->selection.selection = gdk_atom_intern_static_string("CLIPBOARD_MANAGER");
  answer->selection.target = gdk_atom_intern_static_string("SAVE_TARGETS");
  answer->selection.property = GDK_NONE;
  gdk_event_put(answer);
  gdk_event_free(answer);
  watch->source = 0;
  return G_SOURCE_REMOVE;
}

// Hands the clipboard text this program owns to the clipboard manager (the freedesktop
// clipboard-store protocol, which GTK speaks), when one runs; nothing otherwise.
void store_clipboard(GdkDisplay* display) {
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  StoreWatch watch;
  watch.owner = gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (watch.owner == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    gtk_clipboard_store(clipboard);  // owned by another program: GTK does nothing
    return;
  }
  watch.clipboard = gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD");
  watch.multiple = gdk_x11_get_xatom_by_name_for_display(display, "MULTIPLE");
  // The forms the clipboard module offers its text in (platform/linux/clipboard.cpp).
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* forms = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  for (gint i = 0; i < count; ++i) {
    watch.text.push_back(gdk_x11_get_xatom_by_name_for_display(display, forms[i].target));
  }
  gtk_target_table_free(forms, count);
  watch.text_asked.assign(watch.text.size(), false);
  watch.start = g_get_monotonic_time();
  gdk_window_add_filter(nullptr, note_clipboard_request, &watch);
  watch.source = g_timeout_add(20, end_store_when_done, &watch);
  gtk_clipboard_store(clipboard);
  if (watch.source != 0) g_source_remove(watch.source);
  gdk_window_remove_filter(nullptr, note_clipboard_request, &watch);
}

int32_t physical(int logical, int scale) { return static_cast<int32_t>(logical) * scale; }

uint32_t physical_size(int logical, int scale) {
  return logical <= 0 ? 0u : static_cast<uint32_t>(logical) * static_cast<uint32_t>(scale);
}

}  // namespace

struct GtkBackend::Impl {
  explicit Impl(GtkBackendOptions o) : options(o) {}

  const GtkBackendOptions options;
  BackendHost* host = nullptr;
  const Context* context = nullptr;

  // The loop, shared with other threads; guarded by `mutex`.
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  GMainLoop* loop = nullptr;
  bool started = false;
  bool ready = false;  // on_ready() has returned: posted work may run
  bool quit_requested = false;
  bool ended = false;
  guint work_source = 0;  // the idle source that runs posted work, when one is pending
  guint stop_source = 0;  // main thread: the watch of the stop signals, while the loop runs

  // Main thread only.
  bool have_display = false;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
  std::vector<std::unique_ptr<WebWindow>> closed;  // destroyed by the system, freed next turn
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> trays;
  std::unique_ptr<X11Shortcuts> shortcuts;

  // Call with `mutex` held.
  void schedule_work() {
    if (ready && !quit_requested && !ended && work_source == 0 && !queue.empty()) {
      work_source = g_idle_add_full(G_PRIORITY_DEFAULT, run_work, this, nullptr);
    }
  }

  static gboolean run_ready(gpointer data) {
    auto* s = static_cast<Impl*>(data);
    Result<void> setup = s->host->on_ready();
    (void)setup;  // the shell has acted on a failed setup already
    std::lock_guard lock(s->mutex);
    s->ready = true;
    if (s->quit_requested) {
      g_main_loop_quit(s->loop);
    } else {
      s->schedule_work();
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean run_work(gpointer data) {
    auto* s = static_cast<Impl*>(data);
    for (int n = 0; n < kWorkPerTurn; ++n) {
      std::function<void()> fn;
      {
        std::lock_guard lock(s->mutex);
        if (s->queue.empty() || s->quit_requested) {
          s->work_source = 0;
          return G_SOURCE_REMOVE;
        }
        fn = std::move(s->queue.front());
        s->queue.pop_front();
      }
      fn();
    }
    return G_SOURCE_CONTINUE;
  }

  // A stop signal came (stop_signals.h): the loop ends as on quit().
  static gboolean run_stop(gint fd, GIOCondition /*condition*/, gpointer data) {
    auto* s = static_cast<Impl*>(data);
    char byte = 0;
    while (read(fd, &byte, 1) > 0) {
    }
    s->stop_source = 0;
    s->host->on_stop_signal();
    return G_SOURCE_REMOVE;
  }

  WebWindow* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void window_destroyed(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    // The window's own signal handler is still running: free it on a later turn.
    closed.push_back(std::move(it->second));
    windows.erase(it);
    {
      std::lock_guard lock(mutex);
      queue.emplace_back([this] { closed.clear(); });
      schedule_work();
    }
    host->on_window_destroyed(label);
  }

  void set_default_icon() {
    const Context& c = *context;
    if (c.icon_width == 0 || c.icon_height == 0 ||
        c.icon_rgba.size() != static_cast<size_t>(c.icon_width) * c.icon_height * 4) {
      return;
    }
    GdkPixbuf* view = gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar*>(c.icon_rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(c.icon_width), static_cast<int>(c.icon_height),
        static_cast<int>(c.icon_width * 4), nullptr, nullptr);
    if (view == nullptr) return;
    GdkPixbuf* icon = gdk_pixbuf_copy(view);
    g_object_unref(view);
    if (icon == nullptr) return;
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // What must outlive the process leaves it: the clipboard text this program owns goes to the
  // clipboard manager. Main thread, with the loop's own work stopped.
  void hand_off() {
    if (!have_display) return;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    store_clipboard(display);
  }

  void tear_down() {
    shortcuts.reset();
    trays.clear();
    windows.clear();
    closed.clear();
    if (web_context != nullptr) {
      g_object_unref(web_context);
      web_context = nullptr;
    }
  }
};

GtkBackend::GtkBackend(GtkBackendOptions options) : impl_(std::make_unique<Impl>(options)) {}

GtkBackend::~GtkBackend() = default;

bool GtkBackend::ends_process() const { return impl_->options.ends_process; }

void GtkBackend::attach(BackendHost* host, const Context* context) {
  impl_->host = host;
  impl_->context = context;
}

void GtkBackend::run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.started) return;
    s.started = true;
  }
  s.have_display = init_gtk();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(s.mutex);
    s.loop = loop;
  }
  if (s.have_display) {
    s.set_default_icon();
    s.shortcuts = X11Shortcuts::create(gdk_display_get_default(),
                                       [&s](const Shortcut& shortcut, ShortcutState state) {
                                         s.host->on_shortcut(shortcut, state);
                                       });
  }
  // SIGTERM, SIGINT and SIGHUP end the program through the same path as quit(), from the loop.
  if (ends_process()) {
    if (Result<int> stop = watch_stop_signals()) {
      s.stop_source = g_unix_fd_add(*stop, G_IO_IN, Impl::run_stop, &s);
    }
  }
  g_idle_add_full(G_PRIORITY_HIGH, Impl::run_ready, &s, nullptr);
  g_main_loop_run(loop);
  if (s.stop_source != 0) {
    // The program ends already: a stop signal from here on only gives the next one its
    // default action.
    g_source_remove(s.stop_source);
    s.stop_source = 0;
  }

  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(s.mutex);
    s.ended = true;
    left.swap(s.queue);
    if (s.work_source != 0) {
      g_source_remove(s.work_source);
      s.work_source = 0;
    }
  }
  left.clear();  // destroyed without being called
  s.hand_off();
  s.tear_down();
  {
    std::lock_guard lock(s.mutex);
    s.loop = nullptr;
  }
  g_main_loop_unref(loop);
}

void GtkBackend::quit() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (s.ended) return;
  s.quit_requested = true;
  // Before on_ready() has returned the ready call ends the loop itself.
  if (s.ready && s.loop != nullptr) g_main_loop_quit(s.loop);
}

bool GtkBackend::restart_process() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    // Posted work no longer runs: the new program starts from nothing.
    s.quit_requested = true;
    s.queue.clear();
  }
  s.hand_off();
  s.tear_down();
  end_web_processes();
  return true;
}

bool GtkBackend::post(std::function<void()> fn) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (s.ended) return false;
  s.queue.push_back(std::move(fn));
  s.schedule_work();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Windows

Result<void> GtkBackend::create_window(const WindowConfig& config) {
  Impl& s = *impl_;
  if (!s.have_display) return no_display();
  if (s.find(config.label) != nullptr) {
    return make_error("a window labelled `" + config.label + "` exists");
  }
  if (s.web_context == nullptr) {
    s.web_context = make_web_context();
    register_app_scheme(s.web_context, s.context);
    g_signal_connect(s.web_context, "download-started", G_CALLBACK(refuse_download), nullptr);
  }
  const std::string label = config.label;
  WebWindowEvents events;
  events.on_message = [&s, label](std::string_view text) { s.host->on_page_message(label, text); };
  events.on_load = [&s, label] { s.host->on_page_load(label); };
  events.on_destroyed = [&s, label] { s.window_destroyed(label); };
  WebKitWebView* related =
      s.windows.empty() ? nullptr : WEBKIT_WEB_VIEW(s.windows.begin()->second->view());
  auto made = WebWindow::create(config, s.web_context, related, *s.context, std::move(events));
  if (!made) return made.error();
  s.windows.emplace(label, std::move(*made));
  return ok();
}

Result<void> GtkBackend::show_window(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  w->show();
  return ok();
}

Result<void> GtkBackend::hide_window(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  w->hide();
  return ok();
}

Result<bool> GtkBackend::is_window_visible(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  return w->visible();
}

Result<void> GtkBackend::focus_window(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  w->focus();
  return ok();
}

Result<void> GtkBackend::set_window_size(const std::string& label, LogicalSize size) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  w->set_size(size);
  return ok();
}

Result<void> GtkBackend::set_window_position(const std::string& label, LogicalPosition pos) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  w->set_position(pos);
  return ok();
}

Result<PhysicalPosition> GtkBackend::window_outer_position(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  return w->outer_position();
}

Result<PhysicalSize> GtkBackend::window_outer_size(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  return w->outer_size();
}

Result<double> GtkBackend::window_scale_factor(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  return w->scale_factor();
}

Result<void> GtkBackend::center_window(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  Result<std::vector<Monitor>> list = monitors();
  if (!list) return list.error();
  std::optional<CenterPlacement> place =
      centered_placement(*list, w->outer_position(), w->outer_size());
  if (!place) return make_error("there is no monitor to centre the window on");
  w->set_position(place->position);
  return ok();
}

Result<void> GtkBackend::start_dragging(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  w->start_dragging();
  return ok();
}

Result<void> GtkBackend::toggle_maximize(const std::string& label) {
  WebWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  w->toggle_maximize();
  return ok();
}

void GtkBackend::deliver(const std::string& label, const std::string& message) {
  if (WebWindow* w = impl_->find(label)) w->deliver(message);
}

// ---------------------------------------------------------------------------------------------
// Tray

Result<void> GtkBackend::add_tray(const TrayModel& tray) {
  Impl& s = *impl_;
  if (!s.have_display) return no_display();
  if (s.trays.count(tray.id) != 0) return make_error("a tray icon `" + tray.id + "` exists");
  Result<std::filesystem::path> runtime =
      resolve_runtime_dir(runtime_environment(), s.context->identifier);
  if (!runtime) return make_error("no folder for the tray image: " + runtime.error().message);
  const std::filesystem::path dir = *runtime;
  const std::string tray_id = tray.id;
  auto icon = TrayIcon::create(
      tray, dir, s.context->identifier,
      [&s, tray_id](const std::string& item_id) { s.host->on_tray_menu_click(tray_id, item_id); });
  if (!icon) return icon.error();
  s.trays.emplace(tray.id, std::move(*icon));
  return ok();
}

Result<void> GtkBackend::update_tray_item(const std::string& tray_id, const MenuEntryModel& item) {
  auto it = impl_->trays.find(tray_id);
  if (it == impl_->trays.end()) return make_error("no tray icon `" + tray_id + "`");
  return it->second->update(item);
}

// ---------------------------------------------------------------------------------------------
// Global shortcuts

Result<void> GtkBackend::register_shortcut(const Shortcut& shortcut) {
  Impl& s = *impl_;
  if (!s.have_display) return no_display();
  if (!s.shortcuts) {
    return make_error("global shortcuts need an X11 display, and this session has none");
  }
  return s.shortcuts->grab(shortcut);
}

Result<void> GtkBackend::unregister_shortcut(const Shortcut& shortcut) {
  Impl& s = *impl_;
  if (!s.shortcuts) return make_error(shortcut.to_string() + " is not grabbed");
  return s.shortcuts->ungrab(shortcut);
}

// ---------------------------------------------------------------------------------------------
// Monitors

Result<std::vector<Monitor>> GtkBackend::monitors() {
  if (!impl_->have_display) return no_display();
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return no_display();
  std::vector<Monitor> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m == nullptr) continue;
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    Monitor mon;
    const char* model = gdk_monitor_get_model(m);
    mon.name = model != nullptr && model[0] != '\0' ? model : "MONITOR-" + std::to_string(i + 1);
    mon.position = PhysicalPosition{physical(geometry.x, scale), physical(geometry.y, scale)};
    mon.size =
        PhysicalSize{physical_size(geometry.width, scale), physical_size(geometry.height, scale)};
    mon.work_area = PhysicalRect{
        PhysicalPosition{physical(work.x, scale), physical(work.y, scale)},
        PhysicalSize{physical_size(work.width, scale), physical_size(work.height, scale)}};
    mon.scale_factor = static_cast<double>(scale);
    out.push_back(std::move(mon));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Inspection

GtkWidget* GtkBackend::window_widget(std::string_view label) const {
  WebWindow* w = impl_->find(label);
  return w != nullptr ? w->window() : nullptr;
}

GtkWidget* GtkBackend::web_view_widget(std::string_view label) const {
  WebWindow* w = impl_->find(label);
  return w != nullptr ? w->view() : nullptr;
}

GtkWidget* GtkBackend::tray_menu(std::string_view tray_id) const {
  auto it = impl_->trays.find(tray_id);
  return it == impl_->trays.end() ? nullptr : it->second->menu();
}

std::optional<std::string> GtkBackend::tray_icon_path(std::string_view tray_id) const {
  auto it = impl_->trays.find(tray_id);
  if (it == impl_->trays.end()) return std::nullopt;
  return it->second->icon_path().string();
}

}  // namespace quillbox::shell::gtk

namespace quillbox::shell {

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<gtk::GtkBackend>(); }

}  // namespace quillbox::shell
