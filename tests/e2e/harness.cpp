/*
 * Runs the program under test and its helpers for end-to-end tests. Session makes a private
 * temporary home whose folders Program passes to its child as HOME and the XDG variables, with
 * each Program's output, errors and JSON-lines trace written to its "out" folder, which Trace
 * reads back. StatusNotifierHost owns the StatusNotifier watcher name on its own thread and main
 * loop and records each item that registers; TrayItem takes one of those registrations and reads
 * its properties and menu over the session bus. XServer looks at top-level windows, focus and
 * pixels, and Keyring starts a private gnome-keyring-daemon that the libsecret calls reach. Most
 * waits poll with poll_until until a condition holds or a timeout ends.
 */
#include "e2e/harness.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "dbusmenu.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillbox::e2e {

using quillbox::testing::ChildOptions;
using quillbox::testing::ChildProcess;
using quillbox::testing::Stream;

namespace {

// Returns a new reference to the session bus, or null when there is none; the error is dropped, so
// callers check only for null and must unref what they get.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

// Asks the bus daemon whether any connection owns `name`; a failed call (no reply within 5000 ms,
// or any error) counts as not owned.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Built once, on the first call, and kept for the process. The memset zeroes every attribute slot,
// so the slot after "account" has a null name and ends the list. store_token and token use the
// same two attributes with the same values, so a lookup finds what a store wrote.
const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s;
    memset(&s, 0, sizeof s);
    s.name = "com.quillbox.desktop.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

}  // namespace

// A missing or unreadable file yields an empty string rather than an error, since the stream then
// simply reads nothing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parent folders are made first, and the file is truncated, so the text replaces any earlier
// content.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A command that cannot be started returns the default result, with neither a status nor timed_out
// set. When it outlives `timeout` it is killed and timed_out is set, and status keeps its default.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::string& input) {
  CommandResult result;
  ChildProcess child(argv, {.in = Stream::pipe(), .out = Stream::pipe()});
  if (!child.started()) return result;
  if (!input.empty()) (void)child.write(input);
  // Closing stdin, even when no input was written, lets a command that reads its input see the end
  // of it instead of waiting.
  child.close_input();
  if (const std::optional<int> status = child.wait_exit(timeout)) {
    result.status = *status;
  } else {
    result.timed_out = true;
    child.signal(SIGKILL);
  }
  // What it wrote up to its end. (It may have handed its output to a child of its own, which
  // keeps it open.)
  result.out = child.read_all(ChildProcess::Pipe::out, 0ms);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Session and Program

Session::Session() {
  // TMPDIR is used only when it is set and non-empty; otherwise /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qb-e2e.XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer it is given, so `pattern` afterwards holds the path
  // of the folder it made; a failure throws with errno.
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  root_ = pattern;
  // The home folders are the ones Program names in XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME
  // and XDG_STATE_HOME; "out" holds each Program's .out, .err and .trace files.
  for (const char* dir :
       {"home/.config", "home/.cache", "home/.local/share", "home/.local/state", "out"}) {
    std::filesystem::create_directories(root_ / dir);
  }
}

Session::~Session() {
  // QB_E2E_KEEP=1 keeps the folder (output files, trace) for a look after a failure.
  if (const char* keep = std::getenv("QB_E2E_KEEP"); keep != nullptr && std::string(keep) == "1") {
    std::fprintf(stderr, "kept %s\n", root_.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path Session::settings_path() const {
  // Under config_home, which Program passes as XDG_CONFIG_HOME, so this is the settings file the
  // program under test reads.
  return config_home() / "com.quillbox.desktop" / "settings.json";
}

void Session::write_settings(const Json& settings) const {
  // The whole file is replaced with the compact dump of `settings`; nothing from an earlier file
  // is merged in.
  write_file(settings_path(), settings.dump());
}

Json Session::read_settings() const {
  // Parsing with exceptions off: a missing file (read as an empty string) or invalid JSON comes
  // back discarded, and is returned as a null Json.
  Json j = Json::parse(read_file(settings_path()), nullptr, false);
  return j.is_discarded() ? Json() : j;
}

std::filesystem::path program_path() {
  // QB_E2E_PROGRAM wins whenever it is set at all, so a set but empty value gives an empty path.
  if (const char* path = std::getenv("QB_E2E_PROGRAM")) return path;
  return QB_E2E_PROGRAM_PATH;
}

Program::Program(const Session& session, ProgramOptions options) {
  // The three files are named after options.name, so two Programs in one Session need different
  // names or they share output, errors and trace.
  out_ = session.root() / "out" / (options.name + ".out");
  err_ = session.root() / "out" / (options.name + ".err");
  trace_ = session.root() / "out" / (options.name + ".trace");
  ChildOptions child = {
      .env =
          {
              {"HOME", session.home().string()},
              {"XDG_CONFIG_HOME", session.config_home().string()},
              {"XDG_CACHE_HOME", (session.home() / ".cache").string()},
              {"XDG_DATA_HOME", (session.home() / ".local/share").string()},
              {"XDG_STATE_HOME", (session.home() / ".local/state").string()},
              {"QB_E2E_TRACE", trace_.string()},
              // Nothing opens a browser (a sign-in page, a link) during a test.
              {"BROWSER", "true"},
          },
      .in = options.input.empty() ? Stream::null() : Stream::file(options.input),
      .out = Stream::file(out_),
      .err = Stream::file(err_),
  };
  // Applied after the defaults, so an entry in options.env replaces any of them, such as HOME or
  // QB_E2E_TRACE.
  for (const auto& [k, v] : options.env) child.env[k] = v;
  if (options.accessible) child.env["NO_AT_BRIDGE"] = std::nullopt;
  std::vector<std::string> args = {options.executable.empty() ? program_path().string()
                                                              : options.executable.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // Taken just before the child is started, so any time measured from it includes the program's
  // start-up.
  started_ = Clock::now();
  child_ = std::make_unique<ChildProcess>(std::move(args), std::move(child));
}

// A Program stops its child when it goes out of scope, also when a test has already called stop.
Program::~Program() { stop(); }

// child_ is set by every constructor, so these calls dereference it without a check.
pid_t Program::pid() const { return child_->pid(); }

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  return child_->wait_exit(timeout);
}

bool Program::running() { return child_->running(); }

std::string Program::out() const { return read_file(out_); }
std::string Program::err() const { return read_file(err_); }

void Program::stop() { child_->stop(5s); }

// ---------------------------------------------------------------------------------------------
// Trace

std::vector<Json> Trace::lines() const {
  // Rereads the whole file on every call. A line that does not parse, such as a last line the
  // program is still writing, is skipped, and shows up on a later read once complete.
  std::vector<Json> out;
  std::istringstream in(read_file(path_));
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Rereads the trace every 20 ms and returns the first matching line in file order, so an earlier
// match wins over a later one; nullopt when nothing matched before the timeout.
std::optional<Json> Trace::wait_for(const std::function<bool(const Json&)>& match,
                                    std::chrono::milliseconds timeout) const {
  std::optional<Json> found;
  poll_until(
      [&] {
        for (const Json& line : lines()) {
          if (match(line)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      timeout, 20ms);
  return found;
}

Json Trace::page_state(const std::string& label) const {
  // The last "state" line for `label` whose msg is an object wins; a null Json means there was
  // none.
  Json last;
  for (const Json& line : lines()) {
    if (line.value("dir", "") == "state" && line.value("label", "") == label &&
        line.contains("msg") && line["msg"].is_object()) {
      last = line["msg"];
    }
  }
  return last;
}

// Only the latest state of the page is tested, so a state that matched but was followed by one
// that does not is not found.
std::optional<Json> Trace::wait_state(const std::function<bool(const Json&)>& match,
                                      std::chrono::milliseconds timeout,
                                      const std::string& label) const {
  std::optional<Json> found;
  poll_until(
      [&] {
        Json state = page_state(label);
        if (state.is_null() || !match(state)) return false;
        found = std::move(state);
        return true;
      },
      timeout, 20ms);
  return found;
}

// Matches a line sent to the page under `label` whose msg is an object of type "event" with that
// event name, such as event("chat", "assistant-open").
std::function<bool(const Json&)> Trace::event(std::string label, std::string event) {
  return [label, event](const Json& line) {
    if (line.value("dir", "") != "to_page" || line.value("label", "") != label) return false;
    const Json& msg = line.contains("msg") ? line["msg"] : Json();
    return msg.is_object() && msg.value("type", "") == "event" && msg.value("event", "") == event;
  };
}

// Matches a line that came from the page under `label`, with msg type "invoke" and that cmd, such
// as invoke("chat", "get_settings").
std::function<bool(const Json&)> Trace::invoke(std::string label, std::string command) {
  return [label, command](const Json& line) {
    if (line.value("dir", "") != "from_page" || line.value("label", "") != label) return false;
    const Json& msg = line.contains("msg") ? line["msg"] : Json();
    return msg.is_object() && msg.value("type", "") == "invoke" && msg.value("cmd", "") == command;
  };
}

// ---------------------------------------------------------------------------------------------
// The fake StatusNotifier host

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The interface that on_call and on_get answer for; serve registers its only interface at
// kWatcherPath.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// The mutex guards items, ready and owned, which the serving thread writes and callers read;
// `changed` is notified when an item is added and once serve has finished setting up.
struct StatusNotifierHost::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Registration> items;
  bool ready = false;
  bool owned = false;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;

  // The bus name followed by the object path, as in ":1.42" and "/StatusNotifierItem" giving
  // ":1.42/StatusNotifierItem"; used in the signal and in RegisteredStatusNotifierItems.
  std::string item_text(const Registration& r) const { return r.bus_name + r.object_path; }

  // Runs on the serving thread, inside its main loop.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* /*path*/,
                      const gchar* /*interface*/, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      Registration r;
      // An item names its object path (its connection is the sender) or its bus name (its
      // object is then at the standard path).
      if (service != nullptr && service[0] == '/') {
        r.bus_name = sender;
        r.object_path = service;
      } else {
        r.bus_name = service != nullptr ? service : sender;
        r.object_path = "/StatusNotifierItem";
      }
      r.at = Clock::now();
      const std::string text = self->item_text(r);
      {
        std::lock_guard lock(self->mutex);
        // Every call appends, so an item that registers twice is counted twice by
        // wait_registration.
        self->items.push_back(r);
      }
      // Notified after the lock is released, so a woken waiter can take the lock at once.
      self->changed.notify_all();
      // The caller gets its reply before the registration signal goes out.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", text.c_str()), nullptr);
    } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
      // Accepted with an empty reply and otherwise ignored.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
  }

  static GVariant* on_get(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                          const gchar* /*path*/, const gchar* /*interface*/, const gchar* property,
                          GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Always reports a host as registered, so an item sees a host whenever it asks.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      // Held while the list is read, as on_call may append from the same thread only, but callers
      // of registrations read it from others.
      std::lock_guard lock(self->mutex);
      for (const Registration& r : self->items) {
        g_variant_builder_add(&builder, "s", self->item_text(r).c_str());
      }
      return g_variant_builder_end(&builder);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    return nullptr;
  }

  bool request_name(const char* name) {
    // Flag 4 asks not to be queued: when another connection holds the name, the call fails at once
    // instead of waiting for it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // Any other answer, including 4 when this connection already owns the name, counts as failure.
    return answer == 1;  // primary owner
  }

  void release_name(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    // The reply is only freed; a failed release is not reported.
    if (reply != nullptr) g_variant_unref(reply);
  }

  void serve() {
    // Made the thread's default context first, so the connection made below dispatches its calls
    // and signals to this thread's loop.
    g_main_context_push_thread_default(context);
    bool owns = false;
    const std::string host_name = "org.kde.StatusNotifierHost-" + std::to_string(getpid());
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
      // Its own connection rather than the shared one from session_bus, so that closing it below
      // affects no other user of the bus.
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
      const guint registered = g_dbus_connection_register_object(
          bus, kWatcherPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // Owned only when the object was registered and both names were gotten; the host name is not
      // asked for when the watcher name was refused. The host name carries the process id, so each
      // test process asks for a distinct one.
      owns = registered != 0 && request_name(kWatcherName) && request_name(host_name.c_str());
      if (owns) {
        g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName,
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
      }
    }
    {
      std::lock_guard lock(mutex);
      owned = owns;
      // Set also when setting up failed, so the constructor stops waiting at once and reads owned
      // as false.
      ready = true;
    }
    changed.notify_all();
    // Blocks until the destructor makes the loop quit.
    g_main_loop_run(loop);
    if (bus != nullptr) {
      // Given back before the connection closes, so that they are free once this returns: the
      // bus frees the names of a closed connection only when it notices, which may come after
      // the next host asked for them.
      if (owns) {
        release_name(kWatcherName);
        release_name(host_name.c_str());
      }
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }
};

StatusNotifierHost::StatusNotifierHost() : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // impl_ is set before the thread starts, so serve runs on a complete Impl.
  impl_->thread = std::thread([this] { impl_->serve(); });
  std::unique_lock lock(impl_->mutex);
  // Waits at most kWait; when serve never reports, ready stays false and owned_ gets the false
  // that owned still holds.
  impl_->changed.wait_for(lock, kWait, [&] { return impl_->ready; });
  owned_ = impl_->owned;
}

StatusNotifierHost::~StatusNotifierHost() {
  // The loop may not run yet: quit from inside it.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  // Joining waits until serve has released the names and closed its connection, so the next host
  // can have them.
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// A copy taken under the lock, so callers can read it while items are still being added.
std::vector<StatusNotifierHost::Registration> StatusNotifierHost::registrations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items;
}

// count is one-based: count 2 waits until at least two registrations have arrived and returns the
// second in arrival order, items[1]; nullopt when they do not arrive within the timeout.
std::optional<StatusNotifierHost::Registration> StatusNotifierHost::wait_registration(
    size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->items.size() >= count; })) {
    return std::nullopt;
  }
  return impl_->items[count - 1];
}

// ---------------------------------------------------------------------------------------------
// TrayItem

TrayItem::TrayItem(StatusNotifierHost::Registration registration)
    : reg_(std::move(registration)), bus_(session_bus()) {}

// bus_ is null when there was no session bus; then every query below returns an empty result.
TrayItem::~TrayItem() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Each value is printed in GVariant text form without type annotations, so a string property such
// as Status comes back quoted, as 'Active'. A failed call gives an empty map.
std::map<std::string, std::string> TrayItem::properties() const {
  std::map<std::string, std::string> out;
  if (bus_ == nullptr) return out;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, reg_.bus_name.c_str(), reg_.object_path.c_str(), "org.freedesktop.DBus.Properties",
      "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return out;
  GVariant* dict = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    gchar* text = g_variant_print(value, FALSE);
    out[key] = text;
    g_free(text);
    g_variant_unref(value);
  }
  g_variant_unref(dict);
  g_variant_unref(reply);
  return out;
}

// Only a string or object-path value is returned; a value of another type, a missing property or a
// failed call gives "".
std::string TrayItem::string_property(const std::string& name) const {
  if (bus_ == nullptr) return "";
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, reg_.bus_name.c_str(), reg_.object_path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return "";
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::string out;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(boxed, nullptr);
  }
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return out;
}

// The Menu property and the whole layout are read anew on each call, so a caller polling it sees
// labels that the program changes later.
std::vector<MenuEntry> TrayItem::menu() const {
  namespace menu = test::dbusmenu;
  std::vector<MenuEntry> out;
  const std::string path = string_property("Menu");
  if (bus_ == nullptr || path.empty()) return out;
  for (const menu::Item& item : menu::read_layout(bus_, reg_.bus_name, path, 10000)) {
    MenuEntry e;
    e.id = item.id;
    // A property of another type than the one it should have is left out.
    auto prop = [&](const char* key) -> std::string {
      auto found = item.props.find(key);
      return found != item.props.end() ? found->second : "";
    };
    // A property missing from the item, read as "", keeps the default that MenuEntry gives that
    // field.
    e.type = menu::as_string(prop("type")).value_or(e.type);
    e.label = menu::as_string(prop("label")).value_or(e.label);
    e.enabled = menu::as_bool(prop("enabled")).value_or(e.enabled);
    e.visible = menu::as_bool(prop("visible")).value_or(e.visible);
    e.toggle_type = menu::as_string(prop("toggle-type")).value_or(e.toggle_type);
    e.toggle_state = menu::as_int32(prop("toggle-state")).value_or(e.toggle_state);
    out.push_back(e);
  }
  return out;
}

// The first entry whose label equals `label` exactly; nullopt when none does.
std::optional<MenuEntry> TrayItem::entry(const std::string& label) const {
  for (const MenuEntry& e : menu()) {
    if (e.label == label) return e;
  }
  return std::nullopt;
}

bool TrayItem::click(int32_t id) const {
  const std::string path = string_property("Menu");
  if (bus_ == nullptr || path.empty()) return false;
  // The event timestamp is monotonic time in milliseconds, cut to 32 bits.
  return test::dbusmenu::click(bus_, reg_.bus_name, path, id,
                               static_cast<uint32_t>(g_get_monotonic_time() / 1000), 10000);
}

// ---------------------------------------------------------------------------------------------
// Pixels and X

bool Image::save_png(const std::filesystem::path& path) const {
  // Turns each packed ARGB pixel into four bytes, red, green, blue, alpha, as GdkPixbuf's 8-bit
  // RGBA with a row stride of width * 4; argb is read for its own length into a buffer of width *
  // height pixels.
  if (width <= 0 || height <= 0) return false;
  std::vector<guchar> rgba(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < argb.size(); ++i) {
    rgba[i * 4 + 0] = static_cast<guchar>(red(argb[i]));
    rgba[i * 4 + 1] = static_cast<guchar>(green(argb[i]));
    rgba[i * 4 + 2] = static_cast<guchar>(blue(argb[i]));
    rgba[i * 4 + 3] = static_cast<guchar>(alpha(argb[i]));
  }
  std::filesystem::create_directories(path.parent_path());
  // The pixbuf uses rgba's bytes without copying them, so rgba has to outlive it, which it does
  // until this returns.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                               height, width * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return false;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// Counts grabs in a row that equal the one before: the first grab counts 1, and a changed grab
// starts again at 1. With count 3 the same image must come back on three grabs `gap` apart. The
// last grab is returned even when the timeout ended first and settled is false.
Settled wait_settled(const std::function<Image()>& grab, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds gap, int count) {
  Settled out;
  int equal = 0;
  out.settled = poll_until(
      [&] {
        Image next = grab();
        equal = equal > 0 && next == out.image ? equal + 1 : 1;
        out.image = std::move(next);
        return equal >= count;
      },
      timeout, gap);
  return out;
}

namespace {

// Takes ownership of `image` and destroys it. Each pixel is cut to 32 bits; without alpha (any
// depth but 32) its top byte is forced to 0xff, so every pixel is opaque. A null image gives an
// empty Image.
Image to_image(XImage* image, bool has_alpha) {
  Image out;
  if (image == nullptr) return out;
  out.width = image->width;
  out.height = image->height;
  out.argb.resize(static_cast<size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      uint32_t v = static_cast<uint32_t>(p & 0xffffffffu);
      if (!has_alpha) v = (v & 0x00ffffffu) | 0xff000000u;
      out.argb[static_cast<size_t>(y) * out.width + x] = v;
    }
  }
  XDestroyImage(image);
  return out;
}

// Replaces Xlib's default handler, which would end the process; the failing call then just returns
// its failure value, which the callers below check.
int ignore_x_errors(Display* /*display*/, XErrorEvent* /*event*/) { return 0; }

}  // namespace

// XOpenDisplay(nullptr) opens the display named in DISPLAY; on failure display_ stays null and the
// queries below return empty results.
XServer::XServer() : display_(XOpenDisplay(nullptr)) {
  // Windows may vanish while they are looked at.
  XSetErrorHandler(&ignore_x_errors);
}

XServer::~XServer() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

int XServer::screen_width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
int XServer::screen_height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

// Only the root's direct children are looked at, in the stacking order XQueryTree gives, bottom
// first.
std::vector<WindowInfo> XServer::windows_of(pid_t pid) const {
  std::vector<WindowInfo> out;
  if (display_ == nullptr) return out;
  const Window root = DefaultRootWindow(display_);
  // With only_if_exists set, the atom is 0 when no client ever made it, and then no window can
  // carry the property.
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
  if (pid_atom == 0) return out;
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display_, root, &root_return, &parent, &children, &count) == 0) return out;
  for (unsigned int i = 0; i < count; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads one 32-bit CARDINAL; Xlib hands format-32 data back as longs, which is why it is read
    // as an unsigned long.
    if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) != 0 ||
        data == nullptr) {
      continue;
    }
    // A property with no items, or more than one, gives owner 0, which no program's pid matches.
    const unsigned long owner = items == 1 ? *reinterpret_cast<unsigned long*>(data) : 0;
    XFree(data);
    if (static_cast<pid_t>(owner) != pid) continue;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
    WindowInfo w;
    w.id = children[i];
    w.x = attributes.x;
    w.y = attributes.y;
    w.width = attributes.width;
    w.height = attributes.height;
    w.depth = attributes.depth;
    // Viewable means mapped with every ancestor mapped, so a hidden or unmapped window is not
    // viewable.
    w.viewable = attributes.map_state == IsViewable;
    out.push_back(w);
  }
  if (children != nullptr) XFree(children);
  return out;
}

// Polls every 5 ms and offers only viewable windows to `match`; the first match in stacking order
// is returned, or nullopt on timeout.
std::optional<WindowInfo> XServer::wait_window(pid_t pid,
                                               const std::function<bool(const WindowInfo&)>& match,
                                               std::chrono::milliseconds timeout) const {
  std::optional<WindowInfo> found;
  poll_until(
      [&] {
        for (const WindowInfo& w : windows_of(pid)) {
          if (w.viewable && match(w)) {
            found = w;
            return true;
          }
        }
        return false;
      },
      timeout, 5ms);
  return found;
}

// Grabs the whole window from its own origin at its own size; a depth-32 window keeps its alpha.
// An unknown window gives an empty Image.
Image XServer::grab_window(unsigned long id) const {
  XWindowAttributes attributes;
  if (display_ == nullptr || XGetWindowAttributes(display_, id, &attributes) == 0) return {};
  XImage* image = XGetImage(display_, id, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  return to_image(image, attributes.depth == 32);
}

// Grabs from the root window, so everything shown in that rectangle is included, with alpha forced
// opaque.
Image XServer::grab_screen(int x, int y, int width, int height) const {
  if (display_ == nullptr) return {};
  XImage* image =
      XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                static_cast<unsigned>(height), AllPlanes, ZPixmap);
  return to_image(image, false);
}

// 0 when there is no display; otherwise whatever XGetInputFocus reports, which is compared with a
// window id in the tests.
unsigned long XServer::focus() const {
  Window focused = 0;
  int revert = 0;
  if (display_ != nullptr) XGetInputFocus(display_, &focused, &revert);
  return focused;
}

// The window's top-left corner in root coordinates; nullopt when the translation fails.
std::optional<std::pair<int, int>> XServer::origin(unsigned long id) const {
  if (display_ == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = 0;
  if (XTranslateCoordinates(display_, id, DefaultRootWindow(display_), 0, 0, &x, &y, &child) == 0) {
    return std::nullopt;
  }
  return std::pair{x, y};
}

// Chat windows are told apart by size alone: at least 300 by 400, while a bubble is at most 40 by
// 40, such as 32 by 32.
bool is_chat_window(const WindowInfo& w) { return w.width >= 300 && w.height >= 400; }
bool is_bubble_window(const WindowInfo& w) { return w.width <= 40 && w.height <= 40; }

// ---------------------------------------------------------------------------------------------
// Keyring

namespace {

// The process whose connection owns `name`, if any.
std::optional<pid_t> owner_pid(GDBusConnection* bus, const char* name) {
  // Fails when no connection owns `name`, giving nullopt.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

}  // namespace

Keyring::Keyring() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return;
  // The password file is the daemon's stdin, from which --unlock reads the password for the login
  // keyring.
  write_file(folder_.root() / "password", "test-password");
  ProgramOptions options;
  options.name = "gnome-keyring-daemon";
  options.executable = "/usr/bin/gnome-keyring-daemon";
  options.args = {"--foreground", "--unlock", "--components=secrets",
                  "--control-directory=" + (folder_.root() / "control").string()};
  options.input = folder_.root() / "password";
  // folder_ is the keyring's own Session, so the daemon's home and its .out and .err files are
  // kept apart from the program's.
  daemon_ = std::make_unique<Program>(folder_, options);
  // Ready once the name is this daemon's (an earlier daemon's hold on it does not count).
  ready_ = poll_until(
               [&] {
                 return owner_pid(bus, "org.freedesktop.secrets") == daemon_->pid() ||
                        !daemon_->running();
               },
               kWait, 20ms) &&
           daemon_->running();
  if (!ready_) {
    std::fprintf(stderr, "the keyring daemon did not start: %s\n", daemon_->err().c_str());
  }
  // The daemon holds its own name on the bus; this reference was only needed for the readiness
  // check.
  g_object_unref(bus);
}

Keyring::~Keyring() {
  // The library's connection to the Secret Service holds a session of this daemon's: the next
  // keyring's daemon knows nothing of it.
  secret_service_disconnect();
  // Reached also when there was no bus; secret_service_disconnect has then already run.
  if (daemon_ == nullptr) return;
  daemon_->stop();
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return;
  // Waits up to kWait for the Secret Service name to be free, so the next Keyring starts with no
  // daemon holding it.
  poll_until([&] { return !name_has_owner(bus, "org.freedesktop.secrets"); }, kWait, 20ms);
  g_object_unref(bus);
}

// Stored in the default collection under the service and account attributes that token looks up;
// the error is dropped, and false means the store failed.
bool Keyring::store_token(const std::string& token) const {
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(
      token_schema(), SECRET_COLLECTION_DEFAULT, "Quillbox account token", token.c_str(), nullptr,
      &error, "service", "com.quillbox.desktop", "account", "account-token", nullptr);
  g_clear_error(&error);
  return stored;
}

// nullopt when no item matches or the lookup fails; the secret is copied and then freed with
// libsecret's own free function.
std::optional<std::string> Keyring::token() const {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(token_schema(), nullptr, &error, "service",
                                  "com.quillbox.desktop", "account", "account-token", nullptr);
  g_clear_error(&error);
  if (secret == nullptr) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

}  // namespace quillbox::e2e
