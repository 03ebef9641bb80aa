#include "shell/core.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/json_read.h"
#include "shell/deep_link.h"
#include "shell/grants.h"
#include "shell/opener.h"
#include "shell/updater/release_updater.h"
#include "shell/updater/start_watch.h"

namespace quillbox::shell {

namespace {

constexpr std::string_view kBuiltinPrefix = "shell:";
constexpr const char* kDeepLinkEvent = "deep-link://new-url";

struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
  void finish(bool did_run) {
    {
      std::lock_guard lock(mutex);
      done = true;
      ran = did_run;
    }
    cv.notify_all();
  }
};

// Signals the waiting caller when the posted work is dropped without being run.
struct MainCall {
  std::function<void()> fn;
  std::shared_ptr<Completion> completion;
  ~MainCall() {
    if (completion) {
      fn = nullptr;
      completion->finish(false);
    }
  }
};

}  // namespace

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

MenuEntryModel MenuItem::Entry::model() const {
  std::lock_guard lock(mutex);
  MenuEntryModel m;
  m.id = id;
  m.text = text;
  m.enabled = enabled;
  m.checked = checked;
  m.is_check = kind == Kind::Check;
  m.is_separator = kind == Kind::Separator;
  return m;
}

Invoke::Call::~Call() {
  if (!answered.exchange(true)) {
    core->send_reply(label, generation, id, false, "command `" + command + "` was not answered");
  }
}

bool Invoke::Call::answer(bool ok, Json value) {
  if (answered.exchange(true)) return false;
  core->send_reply(label, generation, id, ok, value);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Global shortcuts

Result<void> ShortcutRegistry::register_shortcut(const Shortcut& shortcut) {
  return core_.on_main([&]() -> Result<void> {
    if (!core_.components.global_shortcut) {
      return make_error("the global shortcut component is not part of this application");
    }
    if (shortcut.key.empty()) return make_error("a shortcut needs a key");
    if (registered(shortcut)) {
      return make_error("the shortcut " + shortcut.to_string() + " is already registered");
    }
    Result<void> r = core_.backend->register_shortcut(shortcut);
    if (!r) return r;
    registered_.push_back(shortcut);
    return ok();
  });
}

Result<void> ShortcutRegistry::unregister_shortcut(const Shortcut& shortcut) {
  return core_.on_main([&]() -> Result<void> {
    auto it = std::find(registered_.begin(), registered_.end(), shortcut);
    if (it == registered_.end()) {
      return make_error("the shortcut " + shortcut.to_string() + " is not registered");
    }
    Result<void> r = core_.backend->unregister_shortcut(shortcut);
    if (!r) return r;
    registered_.erase(it);
    return ok();
  });
}

bool ShortcutRegistry::registered(const Shortcut& shortcut) const {
  return std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end();
}

// ---------------------------------------------------------------------------------------------
// Core

AppCore::AppCore(std::unique_ptr<Backend> b, Context c, Components comps)
    : context(std::move(c)),
      backend(std::move(b)),
      components(std::move(comps)),
      deep_link_schemes(shell::deep_link_schemes(context.component_settings)) {
  if (components.opener) {
    opener = std::make_unique<SpawnOpener>(components.opener->program);
  } else {
    opener = std::make_unique<MissingOpener>();
  }
  updater = update::make_updater_component(context, components.updater);
}

AppCore::~AppCore() {
  if (single_instance) single_instance->stop();
  runtime.shutdown();
}

void AppCore::attach() { backend->attach(this, &context); }

void AppCore::start_single_instance(std::unique_ptr<SingleInstance> instance) {
  single_instance = std::move(instance);
  std::weak_ptr<AppCore> weak = weak_from_this();
  single_instance->start([weak](SecondStart start) {
    std::shared_ptr<AppCore> core = weak.lock();
    if (!core) return;
    ThreadRuntime& rt = core->runtime;
    // The task owns the only strong handle, so the core never ends on this thread.
    rt.spawn([core = std::move(core), start = std::move(start)]() mutable {
      if (core->components.deep_link) core->emit_deep_links(start.args);
      if (core->components.single_instance && core->components.single_instance->callback) {
        core->components.single_instance->callback(App(core), std::move(start.args),
                                                   std::move(start.cwd));
      }
    });
  });
}

void AppCore::emit_deep_links(const std::vector<std::string>& argv) {
  std::vector<std::string> links = deep_links_in(argv, deep_link_schemes);
  if (links.empty()) return;
  Result<void> ignored = emit(nullptr, kDeepLinkEvent, Json(links));
  (void)ignored;
}

// ---------------------------------------------------------------------------------------------
// Loop

bool AppCore::is_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

int AppCore::run() {
  if (ran_.exchange(true)) return exit_status_.load();
  main_thread_.store(std::this_thread::get_id());
  backend->run();
  loop_ended_.store(true);
  if (single_instance) single_instance->stop();
  // The program's tasks end with its loop, not with the last handle to the application: a
  // detached thread may hold one past the end of the process, and idle workers must have ended
  // (thread-local clean-up included) before the process does.
  runtime.shutdown();
  const int status = exit_status_.load();
  if (backend->ends_process()) {
    // Detached threads (tasks, the caret thread) still run: end without running static
    // destructors under their feet.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

void AppCore::exit(int status) {
  if (!exit_requested_.exchange(true)) exit_status_.store(status);
  backend->quit();
}

namespace {

std::string read_program_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "/proc/self/exe";
  std::string text = p.string();
  static constexpr std::string_view kDeleted = " (deleted)";
  if (text.size() > kDeleted.size() &&
      text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    text.resize(text.size() - kDeleted.size());
  }
  return text;
}

// Read when the process starts, before anything can replace the file.
const std::string g_program_path = read_program_path();
// Started by a restart after an install: the pipe on which this program confirms its start.
[[maybe_unused]] const bool g_start_confirmation_taken = (update::take_start_confirmation(), true);
// Started by a restart: the single-instance socket and lock of the program before.
[[maybe_unused]] const bool g_inherited_instance_taken = (take_inherited_instance(), true);

const std::string& program_path_at_start() { return g_program_path; }

// No descriptor of this program survives into the one it executes: whatever was opened
// without close-on-exec (by a library, say) would stay open, unused, for the new program's life.
void close_descriptors_on_exec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err == std::errc() && fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Result<void> AppCore::restart() {
  // The backend ends its windows and hands the clipboard on, on the main thread. The instance
  // serves on meanwhile: a start in between is answered by this program.
  Result<bool> restarting = on_main([&]() -> Result<bool> { return backend->restart_process(); });
  if (!restarting) restarting = backend->restart_process();  // the loop has ended already
  if (!*restarting) {
    if (!exit_requested_.exchange(true)) exit_status_.store(0);
    return ok();
  }
  std::vector<std::string> args = components.argv;
  if (args.empty()) args.push_back("/proc/self/exe");
  std::fflush(nullptr);
  close_descriptors_on_exec();
  // The instance goes over to the new program: its socket and lock stay open across the
  // execution, so no start in between becomes the instance (the new program would hand its
  // own start over to it and end), and the starts that wait in the socket's queue are answered
  // by the new program.
  std::vector<std::string> handed;
  if (single_instance) {
    Result<std::string> entry = single_instance->hand_to_next_program();
    if (entry) {
      handed.push_back(*entry);
    } else {
      single_instance->stop();  // the new program claims the socket anew
    }
  }
  // The program's path as it was at start: once an update has been renamed over the file,
  // /proc/self/exe names the old (deleted) program, and executing it would start the old
  // version again. After an install the previous program stays beside the new one until the
  // new one has started (updater/start_watch.h).
  const std::chrono::milliseconds start_timeout =
      components.updater ? components.updater->start_timeout : UpdaterOptions{}.start_timeout;
  Result<void> started = update::exec_program(
      program_path_at_start(), args, updater->take_replaced_program(), start_timeout, handed);
  if (!started && !backend->survives_failed_restart()) {
    update::start_previous_again(started.error().message, program_path_at_start(), args, handed);
  }
  if (single_instance) {
    Result<void> again = single_instance->reclaim();
    (void)again;
  }
  return started;
}

Result<void> AppCore::run_on_main(std::function<void()> fn) {
  if (loop_ended()) return make_error("the event loop has ended");
  if (is_main_thread()) {
    fn();
    return ok();
  }
  auto completion = std::make_shared<Completion>();
  auto call = std::make_shared<MainCall>();
  call->fn = std::move(fn);
  call->completion = completion;
  bool posted = backend->post([call] {
    call->fn();
    call->fn = nullptr;
    std::shared_ptr<Completion> c = std::move(call->completion);
    c->finish(true);
  });
  call.reset();
  if (!posted) return make_error("the event loop has ended");
  std::unique_lock lock(completion->mutex);
  completion->cv.wait(lock, [&] { return completion->done; });
  if (!completion->ran) return make_error("the event loop has ended");
  return ok();
}

Result<void> AppCore::on_ready() {
  if (components.setup) {
    Result<void> r = components.setup(App(shared_from_this()));
    if (!r) {
      if (backend->ends_process()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().message.c_str());
        std::fflush(nullptr);
        std::exit(1);
      }
      if (!exit_requested_.exchange(true)) exit_status_.store(1);
      backend->quit();
      return r;
    }
  }
  // Started by a restart after an install: the new program works.
  update::confirm_start();
  // Links of the first start, now that setup's listeners exist.
  if (components.deep_link) emit_deep_links(components.argv);
  return ok();
}

// ---------------------------------------------------------------------------------------------
// Windows

Result<void> AppCore::create_window(const WindowConfig& config) {
  return on_main([&]() -> Result<void> {
    if (config.label.empty()) return make_error("a window needs a label");
    {
      std::lock_guard lock(windows_mutex_);
      if (windows_.count(config.label) != 0) {
        return make_error("a window labelled `" + config.label + "` already exists");
      }
      windows_.emplace(config.label, WindowSlot{config, 1, {}});
      window_order_.push_back(config.label);
    }
    Result<void> made = backend->create_window(config);
    if (!made) {
      std::lock_guard lock(windows_mutex_);
      windows_.erase(config.label);
      window_order_.erase(std::find(window_order_.begin(), window_order_.end(), config.label));
    }
    return made;
  });
}

bool AppCore::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.find(label) != windows_.end();
}

Result<void> AppCore::window_call(const std::string& label,
                                  const std::function<Result<void>()>& op) {
  return on_main([&]() -> Result<void> {
    if (!has_window(label)) return make_error("no window labelled `" + label + "`");
    return op();
  });
}

void AppCore::on_page_load(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  ++it->second.generation;
  it->second.channel_next.clear();
}

void AppCore::on_window_destroyed(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  if (windows_.erase(label) == 0) return;
  window_order_.erase(std::find(window_order_.begin(), window_order_.end(), label));
}

// ---------------------------------------------------------------------------------------------
// Page bridge

void AppCore::post_delivery(const std::string& label, uint64_t generation, std::string message) {
  // The posted work runs only inside run(), while the built application holds this core.
  backend->post([this, label, generation, message = std::move(message)] {
    {
      std::lock_guard lock(windows_mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      if (generation != 0 && it->second.generation != generation) return;  // that page is gone
    }
    backend->deliver(label, message);
  });
}

void AppCore::send_reply(const std::string& label, uint64_t generation, uint64_t id, bool ok,
                         const Json& value) {
  // The envelope is written around the value's text, so the value is never copied; one nested
  // too deeply to be written safely is answered with an error instead.
  const bool writable = json_depth(value) <= kMaxJsonDepth;
  const std::string text =
      writable ? dump_json(value) : dump_json(Json("the reply is nested too deeply to be sent"));
  post_delivery(label, generation,
                "{\"id\":" + std::to_string(id) +
                    ",\"ok\":" + ((ok && writable) ? "true" : "false") +
                    ",\"type\":\"reply\",\"value\":" + text + "}");
}

bool AppCore::send_channel(const std::string& label, uint64_t generation, uint64_t channel,
                           const std::string& message) {
  if (loop_ended()) return false;
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.generation != generation) return false;
  uint64_t& next = it->second.channel_next[channel];
  // The message text goes into the envelope as it is, so the key order the sender chose
  // reaches the page. Posted under the lock, so the loop receives each channel's messages in
  // index order.
  const std::string out = "{\"id\":" + std::to_string(channel) +
                          ",\"index\":" + std::to_string(next) + ",\"message\":" + message +
                          ",\"type\":\"channel\"}";
  bool posted = backend->post([this, label, generation, out] {
    {
      std::lock_guard inner(windows_mutex_);
      auto w = windows_.find(label);
      if (w == windows_.end() || w->second.generation != generation) return;
    }
    backend->deliver(label, out);
  });
  if (posted) ++next;
  return posted;
}

void AppCore::on_page_message(const std::string& label, std::string_view text) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    generation = it->second.generation;
  }
  // Bounded in depth, and with the members that occur twice noted for the command's reader.
  std::vector<std::string> duplicates;
  std::optional<Json> parsed = read_json(text, kMaxJsonDepth, &duplicates);
  if (!parsed || !parsed->is_object()) return;
  Json& message = *parsed;
  auto type = message.find("type");
  if (type != message.end() && *type == "open-link") {
    // A clicked link for a new window, taken over by the page script. The page is not trusted
    // to have checked it: only a real URL of the opener's schemes goes to the system handler.
    auto url = message.find("url");
    if (components.opener && url != message.end() && url->is_string() &&
        is_openable_link(url->get_ref<const std::string&>())) {
      Result<void> opened = opener->open_url(url->get<std::string>());
      (void)opened;  // nobody to tell: the message has no reply
    }
    return;
  }
  if (type == message.end() || *type != "invoke") return;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return;  // nothing to answer to
  const auto call_id = id->get<uint64_t>();
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    send_reply(label, generation, call_id, false, "invalid invoke message: `cmd` is not a text");
    return;
  }
  auto args_it = message.find("args");
  Json args = args_it == message.end() ? Json::object() : std::move(*args_it);
  const std::string name = cmd->get<std::string>();

  Invoke invoke(std::make_shared<Invoke::Call>(shared_from_this(), label, generation, call_id, name,
                                               std::move(args),
                                               pointers_under(duplicates, "/args")));
  if (name.compare(0, kBuiltinPrefix.size(), kBuiltinPrefix) == 0) {
    run_builtin(invoke);
    return;
  }
  const bool taken = components.command_handler && components.command_handler(invoke);
  if (!taken) invoke.reject("command " + name + " not found");
}

void AppCore::run_builtin(const Invoke& invoke) {
  const std::string& name = invoke.command();
  const std::string command = name.substr(kBuiltinPrefix.size());
  const std::string& label = invoke.window_label();
  if (!command_granted(context.grants, command, label)) {
    invoke.reject("command " + name + " not allowed for window " + label);
    return;
  }
  if (command == "event|listen") {
    const Json& args = invoke.args();
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      invoke.reject_argument("event", "expected a text");
      return;
    }
    // Events reach every page of their target; the page keeps its own handlers. The id only
    // lets the page name the registration it drops.
    invoke.resolve(next_page_listener_.fetch_add(1));
  } else if (command == "event|unlisten") {
    invoke.resolve(nullptr);
  } else if (command == "window|start_dragging") {
    Result<void> r = backend->start_dragging(label);
    if (r) {
      invoke.resolve(nullptr);
    } else {
      invoke.reject(r.error().message);
    }
  } else if (command == "window|internal_toggle_maximize") {
    bool resizable = false;
    {
      std::lock_guard lock(windows_mutex_);
      auto it = windows_.find(label);
      resizable = it != windows_.end() && it->second.config.resizable;
    }
    Result<void> r = resizable ? backend->toggle_maximize(label) : ok();
    if (r) {
      invoke.resolve(nullptr);
    } else {
      invoke.reject(r.error().message);
    }
  } else {
    invoke.reject("command " + name + " not found");
  }
}

// ---------------------------------------------------------------------------------------------
// Events

Result<void> AppCore::emit(const std::string* label, std::string_view event, const Json& payload) {
  if (event.empty()) return make_error("an event needs a name");
  Json message = {{"type", "event"}, {"event", event}, {"payload", payload}};
  const std::string text = dump_json(message);
  {
    std::lock_guard lock(windows_mutex_);
    if (label != nullptr) {
      if (windows_.find(*label) == windows_.end()) {
        return make_error("no window labelled `" + *label + "`; the event was dropped");
      }
      post_delivery(*label, 0, text);
    } else {
      for (const std::string& l : window_order_) post_delivery(l, 0, text);
    }
  }
  std::vector<std::shared_ptr<std::function<void(const Event&)>>> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const Listener& l : listeners_) {
      if (l.event == event) handlers.push_back(l.handler);
    }
  }
  if (!handlers.empty()) {
    const Event e{std::string(event), dump_json(payload)};
    for (const auto& h : handlers) (*h)(e);
  }
  return ok();
}

ListenerId AppCore::listen(std::string event, std::function<void(const Event&)> handler) {
  std::lock_guard lock(listeners_mutex_);
  const ListenerId id = next_listener_++;
  listeners_.push_back(
      Listener{id, std::move(event),
               std::make_shared<std::function<void(const Event&)>>(std::move(handler))});
  return id;
}

void AppCore::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [&](const Listener& l) { return l.id == id; }),
                   listeners_.end());
}

// ---------------------------------------------------------------------------------------------
// Tray

Result<void> AppCore::add_tray(TrayIconConfig config,
                               std::function<void(App, const std::string&)> on_menu_event) {
  return on_main([&]() -> Result<void> {
    if (config.id.empty()) return make_error("a tray icon needs an id");
    for (const TraySlot& t : trays_) {
      if (t.id == config.id) return make_error("a tray icon `" + config.id + "` already exists");
    }
    TrayModel model;
    model.id = config.id;
    model.icon = config.icon;
    model.icon_is_template = config.icon_is_template;
    model.tooltip = config.tooltip;
    model.menu_on_left_click = config.menu_on_left_click;
    TraySlot slot;
    slot.id = config.id;
    slot.handler = std::move(on_menu_event);
    for (const MenuItem& item : config.menu.items) {
      const std::shared_ptr<MenuItem::Entry>& entry = item.entry();
      if (!entry) return make_error("the tray menu holds an empty entry");
      if (entry->core.lock().get() != this) {
        return make_error("the menu entry `" + entry->id + "` belongs to another application");
      }
      {
        std::lock_guard lock(entry->mutex);
        if (!entry->tray_id.empty()) {
          return make_error("the menu entry `" + entry->id + "` is already in a menu");
        }
      }
      if (entry->kind != MenuItem::Entry::Kind::Separator) {
        for (const auto& other : slot.items) {
          if (other->kind != MenuItem::Entry::Kind::Separator && other->id == entry->id) {
            return make_error("two menu entries share the id `" + entry->id + "`");
          }
        }
      }
      slot.items.push_back(entry);
      model.items.push_back(entry->model());
    }
    Result<void> added = backend->add_tray(model);
    if (!added) return added;
    for (const auto& entry : slot.items) {
      std::lock_guard lock(entry->mutex);
      entry->tray_id = config.id;
    }
    trays_.push_back(std::move(slot));
    return ok();
  });
}

Result<void> AppCore::change_entry(const std::shared_ptr<MenuItem::Entry>& entry,
                                   const std::function<void(MenuItem::Entry&)>& change) {
  return on_main([&]() -> Result<void> {
    std::string tray;
    {
      std::lock_guard lock(entry->mutex);
      change(*entry);
      tray = entry->tray_id;
    }
    if (tray.empty()) return ok();
    return backend->update_tray_item(tray, entry->model());
  });
}

void AppCore::on_tray_menu_click(const std::string& tray_id, const std::string& item_id) {
  for (const TraySlot& slot : trays_) {
    if (slot.id != tray_id) continue;
    for (const auto& entry : slot.items) {
      if (entry->kind == MenuItem::Entry::Kind::Separator || entry->id != item_id) continue;
      if (entry->kind == MenuItem::Entry::Kind::Check) {
        std::lock_guard lock(entry->mutex);
        entry->checked = !entry->checked;  // the menu has flipped its mark already
      }
      if (slot.handler) slot.handler(App(shared_from_this()), item_id);
      return;
    }
  }
}

void AppCore::on_shortcut(const Shortcut& shortcut, ShortcutState state) {
  if (!components.global_shortcut || !*components.global_shortcut) return;
  if (!shortcuts.registered(shortcut)) return;
  (*components.global_shortcut)(App(shared_from_this()), shortcut, state);
}

// The quit path: the loop ends, the backend hands the clipboard on and ends the windows and the
// tray, and the process ends with status 0, as after the tray's quit entry.
void AppCore::on_stop_signal() { exit(0); }

// ---------------------------------------------------------------------------------------------
// State registry

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace quillbox::shell
