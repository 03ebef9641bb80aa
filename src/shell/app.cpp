// The handles of shell.h: each forwards to the shared core.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "shell/core.h"
#include "shell/paths.h"

namespace quillbox::shell {

namespace {

Error no_entry() { return make_error("empty menu entry"); }

// Splits the NUL-separated contents of /proc/self/cmdline into arguments. For "qb\0--x\0" the
// first NUL at 2 gives "qb", start becomes 3, the NUL at 7 gives "--x", and start 8 ends the loop.
// The closing NUL therefore adds no empty argument, but an empty argument in the middle is kept. A
// last argument without a NUL runs to the end, and an unreadable file gives an empty vector.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Starts with a 4096-byte buffer and doubles it for as long as getcwd reports ERANGE (4096, 8192,
// 16384, …). Any other failure answers an empty string. The final resize cuts the buffer at the
// first NUL, so the padding after the path is dropped.
std::string current_dir() {
  std::string buf(4096, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shortcut

std::string Shortcut::to_string() const {
  // Modifiers always come in the order Super, Shift, Control, Alt, each followed by '+', then the
  // key: shift and control with key "K" give "Shift+Control+K". With no modifier the result is the
  // key alone.
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    out += name;
    out += '+';
  };
  add(super, "Super");
  add(shift, "Shift");
  add(control, "Control");
  add(alt, "Alt");
  return out + key;
}

// ---------------------------------------------------------------------------------------------
// Window

Result<void> Window::show() const {
  // Each setter hands its label and a lambda calling the matching backend method to window_call;
  // the lambda captures by reference and so depends on this handle while window_call runs.
  return core_->window_call(label_, [&] { return core_->backend->show_window(label_); });
}
Result<void> Window::hide() const {
  return core_->window_call(label_, [&] { return core_->backend->hide_window(label_); });
}
Result<bool> Window::is_visible() const {
  // backend.h allows only labels the shell created and has not seen destroyed. The label is
  // therefore checked inside the same main-thread lambda as the backend query, and an unknown
  // label answers an error naming it.
  return core_->on_main([&]() -> Result<bool> {
    if (!core_->has_window(label_)) return make_error("no window labelled `" + label_ + "`");
    return core_->backend->is_window_visible(label_);
  });
}
Result<void> Window::center() const {
  return core_->window_call(label_, [&] { return core_->backend->center_window(label_); });
}
Result<void> Window::set_focus() const {
  return core_->window_call(label_, [&] { return core_->backend->focus_window(label_); });
}
Result<void> Window::set_size(LogicalSize size) const {
  // Written as !(x > 0) so that, for floating-point fields, a NaN width or height is refused along
  // with zero and negative values, before any main-thread work is queued.
  if (!(size.width > 0) || !(size.height > 0)) return make_error("a window size must be positive");
  return core_->window_call(label_, [&] { return core_->backend->set_window_size(label_, size); });
}
Result<void> Window::set_position(LogicalPosition pos) const {
  return core_->window_call(label_,
                            [&] { return core_->backend->set_window_position(label_, pos); });
}
Result<PhysicalSize> Window::outer_size() const {
  return core_->on_main([&]() -> Result<PhysicalSize> {
    if (!core_->has_window(label_)) return make_error("no window labelled `" + label_ + "`");
    return core_->backend->window_outer_size(label_);
  });
}
Result<double> Window::scale_factor() const {
  return core_->on_main([&]() -> Result<double> {
    if (!core_->has_window(label_)) return make_error("no window labelled `" + label_ + "`");
    return core_->backend->window_scale_factor(label_);
  });
}
// Always an error on this platform, whatever the window.
Result<void*> Window::native_handle() const {
  return make_error("Linux windows have no native window object for this call");
}

// ---------------------------------------------------------------------------------------------
// Menu entries

const std::string& MenuItem::id() const {
  // A function-local static, so a handle with no entry can still return a reference that stays
  // valid.
  static const std::string none;
  return entry_ ? entry_->id : none;
}
Result<void> MenuItem::set_text(std::string text) const {
  // Checks run in a fixed order: no entry, then separator, then whether the application still
  // exists. Only then is the change made through the core.
  if (!entry_) return no_entry();
  if (entry_->kind == Entry::Kind::Separator) return make_error("a separator has no text");
  // The entry holds the core weakly, so a MenuItem handle may outlive the application; lock()
  // fails once the core is gone.
  auto core = entry_->core.lock();
  if (!core) return make_error("the application has ended");
  return core->change_entry(entry_, [&](Entry& e) { e.text = text; });
}
Result<std::string> MenuItem::text() const {
  if (!entry_) return no_entry();
  // Readers take only the entry's own mutex and never the core, so they still answer after the
  // application has ended.
  std::lock_guard lock(entry_->mutex);
  return entry_->text;
}
Result<void> MenuItem::set_enabled(bool enabled) const {
  if (!entry_) return no_entry();
  if (entry_->kind == Entry::Kind::Separator) return make_error("a separator cannot be enabled");
  auto core = entry_->core.lock();
  if (!core) return make_error("the application has ended");
  return core->change_entry(entry_, [&](Entry& e) { e.enabled = enabled; });
}
Result<bool> MenuItem::is_enabled() const {
  if (!entry_) return no_entry();
  std::lock_guard lock(entry_->mutex);
  return entry_->enabled;
}
Result<void> MenuItem::set_checked(bool checked) const {
  if (!entry_) return no_entry();
  // Only check-mark entries carry a checked state; for normal entries and separators the error
  // names the entry's id.
  if (entry_->kind != Entry::Kind::Check) {
    return make_error("the menu entry `" + entry_->id + "` has no check mark");
  }
  auto core = entry_->core.lock();
  if (!core) return make_error("the application has ended");
  return core->change_entry(entry_, [&](Entry& e) { e.checked = checked; });
}
Result<bool> MenuItem::is_checked() const {
  if (!entry_) return no_entry();
  if (entry_->kind != Entry::Kind::Check) {
    return make_error("the menu entry `" + entry_->id + "` has no check mark");
  }
  std::lock_guard lock(entry_->mutex);
  return entry_->checked;
}
// A handle without an entry answers false here and in is_separator, rather than an error.
bool MenuItem::is_check() const { return entry_ && entry_->kind == Entry::Kind::Check; }
bool MenuItem::is_separator() const { return entry_ && entry_->kind == Entry::Kind::Separator; }

// ---------------------------------------------------------------------------------------------
// Channels and invokes

bool Channel::send(const Json& message) const {
  // A handle without a target answers false. Otherwise the message is serialised, and the window
  // label and generation recorded when the channel was made go with it, together with the channel
  // id.
  if (!target_) return false;
  return target_->core->send_channel(target_->label, target_->generation, id_, dump_json(message));
}

bool Channel::send_text(std::string_view json_text) const {
  // Refuses text that does not parse as JSON before anything is sent, so only well-formed text
  // reaches send_channel.
  if (!target_ || !Json::accept(json_text)) return false;
  return target_->core->send_channel(target_->label, target_->generation, id_,
                                     std::string(json_text));
}

const std::string& Invoke::command() const { return call_->command; }
const Json& Invoke::args() const { return call_->args; }
const std::vector<std::string>& Invoke::duplicate_members() const {
  return call_->duplicate_members;
}
const std::string& Invoke::window_label() const { return call_->label; }
App Invoke::app() const { return App(call_->core); }
// Both answer false for a handle without a call. Otherwise they answer what answer reports, with
// the flag telling it whether the call succeeded.
bool Invoke::resolve(Json value) const { return call_ && call_->answer(true, std::move(value)); }
bool Invoke::reject(Json value) const { return call_ && call_->answer(false, std::move(value)); }
// Reads the call's atomic flag, so any thread may ask.
bool Invoke::answered() const { return call_ && call_->answered.load(); }

bool Invoke::reject_argument(std::string_view key, std::string_view problem) const {
  // With key "text", problem "must be a string" and command "ping" the rejection reads "invalid
  // args `text` for command `ping`: must be a string".
  return reject("invalid args `" + std::string(key) + "` for command `" + command() +
                "`: " + std::string(problem));
}

// Accepts only a JSON string of the form "__CHANNEL__:" followed by a decimal id, such as
// "__CHANNEL__:42", which gives id 42. The new Channel copies the call's core, label and
// generation, so it addresses the window and document that made the call.
std::optional<Channel> Invoke::channel(const Json& reference) const {
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!call_ || !reference.is_string()) return std::nullopt;
  const std::string& text = reference.get_ref<const std::string&>();
  // The `<=` refuses the bare prefix "__CHANNEL__:" with no id, as well as any text that does not
  // start with the prefix.
  if (text.size() <= kPrefix.size() || text.compare(0, kPrefix.size(), kPrefix) != 0) {
    return std::nullopt;
  }
  const char* first = text.data() + kPrefix.size();
  const char* last = text.data() + text.size();
  uint64_t id = 0;
  auto [end, err] = std::from_chars(first, last, id);
  // from_chars into an unsigned integer refuses a sign, refuses a value beyond uint64_t
  // (result_out_of_range), and stops at the first non-digit. Requiring end == last turns
  // "__CHANNEL__:4x" into a refusal.
  if (err != std::errc() || end != last) return std::nullopt;
  auto target = std::make_shared<Channel::Target>();
  target->core = call_->core;
  target->label = call_->label;
  target->generation = call_->generation;
  return Channel(std::move(target), id);
}

// ---------------------------------------------------------------------------------------------
// App

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  // Values are stored and looked up by type_index with the type erased; the core decides what a
  // repeated type does and reports it through the bool.
  return core_->manage(type, std::move(value));
}
std::shared_ptr<void> App::state_any(std::type_index type) const { return core_->state(type); }

Result<Window> App::create_window(const WindowConfig& config) const {
  Result<void> made = core_->create_window(config);
  // A failed creation passes the core's error through unchanged; on success the handle refers to
  // the window by config.label.
  if (!made) return made.error();
  return Window(core_, config.label);
}

std::optional<Window> App::get_window(std::string_view label) const {
  // The handle is made only if the label exists at this moment; each Window query checks the label
  // again when it runs.
  if (!core_->has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

Result<void> App::emit(std::string_view event, const Json& payload) const {
  return core_->emit(nullptr, event, payload);
}
Result<void> App::emit_to(std::string_view label, std::string_view event,
                          const Json& payload) const {
  // emit takes a pointer to a std::string, so the view is copied into a local that lives only for
  // this call. App::emit passes nullptr instead of a label.
  const std::string l(label);
  return core_->emit(&l, event, payload);
}
ListenerId App::listen(std::string event, std::function<void(const Event&)> handler) const {
  return core_->listen(std::move(event), std::move(handler));
}
void App::unlisten(ListenerId id) const { core_->unlisten(id); }

Result<MenuItem> App::menu_item(std::string id, std::string text, bool enabled) const {
  // Normal and check entries need an id; a separator gets the empty id that MenuEntryModel uses
  // for separators. A normal entry is always created unchecked.
  if (id.empty()) return make_error("a menu entry needs an id");
  return MenuItem(std::make_shared<MenuItem::Entry>(
      core_, MenuItem::Entry::Kind::Normal, std::move(id), std::move(text), enabled, false));
}
Result<MenuItem> App::check_menu_item(std::string id, std::string text, bool enabled,
                                      bool checked) const {
  if (id.empty()) return make_error("a menu entry needs an id");
  return MenuItem(std::make_shared<MenuItem::Entry>(
      core_, MenuItem::Entry::Kind::Check, std::move(id), std::move(text), enabled, checked));
}
Result<MenuItem> App::separator() const {
  // Always succeeds: a separator has empty id and text and is disabled and unchecked.
  return MenuItem(std::make_shared<MenuItem::Entry>(core_, MenuItem::Entry::Kind::Separator, "", "",
                                                    false, false));
}
Result<void> App::add_tray_icon(
    TrayIconConfig config,
    std::function<void(App, const std::string& item_id)> on_menu_event) const {
  return core_->add_tray(std::move(config), std::move(on_menu_event));
}

Result<void> App::run_on_main_thread(std::function<void()> fn) const {
  return core_->run_on_main(std::move(fn));
}
bool App::is_main_thread() const { return core_->is_main_thread(); }

Result<std::vector<Monitor>> App::monitors() const {
  // Runs through on_main because backend methods other than quit, post and the constant ones may
  // be called only on the main thread.
  return core_->on_main([&] { return core_->backend->monitors(); });
}

Result<std::filesystem::path> App::config_dir() const {
  return config_dir_for(core_->context.identifier);
}

Result<void> App::set_activation_policy_accessory() const {
  // Always an error on this platform.
  return make_error("Linux has no activation policy; the application shows only its tray icon");
}

void App::exit(int status) const { core_->exit(status); }
Result<void> App::restart() const { return core_->restart(); }

Runtime& App::runtime() const { return core_->runtime; }
GlobalShortcuts& App::global_shortcuts() const { return core_->shortcuts; }
Opener& App::opener() const { return *core_->opener; }
UpdaterComponent& App::updater() const { return *core_->updater; }
const Context& App::context() const { return core_->context; }

// ---------------------------------------------------------------------------------------------
// Building

App BuiltApp::handle() const { return App(core_); }
int BuiltApp::run() { return core_->run(); }

struct Builder::Impl {
  std::unique_ptr<Backend> backend;
  // Set to false by the explicit-backend constructor, so a null backend given there is not
  // replaced and build reports "no shell backend".
  bool use_default_backend = true;
  Components components;
  // build moves the backend and the components out of Impl, so this flag makes a builder build at
  // most once.
  bool built = false;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::Builder(std::unique_ptr<Backend> backend) : impl_(std::make_unique<Impl>()) {
  impl_->backend = std::move(backend);
  impl_->use_default_backend = false;
}
Builder::~Builder() = default;
// A moved-from builder is left with a null impl_, which build refuses with the same error as a
// second build.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(SingleInstanceOptions options) {
  impl_->components.single_instance = std::move(options);
  return *this;
}
Builder& Builder::deep_link() {
  impl_->components.deep_link = true;
  return *this;
}
// Options given again replace earlier ones; each setter here keeps only the last value.
Builder& Builder::opener() { return opener(OpenerOptions{}); }
Builder& Builder::opener(OpenerOptions options) {
  impl_->components.opener = std::move(options);
  return *this;
}
Builder& Builder::updater() { return updater(UpdaterOptions{}); }
Builder& Builder::updater(UpdaterOptions options) {
  impl_->components.updater = std::move(options);
  return *this;
}
Builder& Builder::global_shortcut(ShortcutHandler handler) {
  impl_->components.global_shortcut = std::move(handler);
  return *this;
}
Builder& Builder::command_handler(CommandHandler handler) {
  impl_->components.command_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<Result<void>(App)> setup) {
  impl_->components.setup = std::move(setup);
  return *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
  impl_->components.argv = std::move(argv);
  return *this;
}

Result<BuiltApp> Builder::build(Context context) {
  if (!impl_ || impl_->built) return make_error("this builder has already built its application");
  // Marked built before any step that can fail, so even a failed build cannot be retried on the
  // same builder.
  impl_->built = true;
  // Worked out before the default backend is made, because impl_->backend is no longer null
  // afterwards and the choice is still needed for the single-instance exit below.
  const bool chose_default_backend = !impl_->backend && impl_->use_default_backend;
  if (chose_default_backend) impl_->backend = make_default_backend();
  if (!impl_->backend) return make_error("no shell backend");
  Components& c = impl_->components;
  // Arguments given to args() take precedence; an empty list falls back to the process's own
  // command line.
  if (c.argv.empty()) c.argv = process_arguments();

  std::unique_ptr<SingleInstance> instance;
  if (c.single_instance) {
    // An explicit socket_dir is used as it stands; only an empty one is resolved from the runtime
    // environment and the identifier.
    std::filesystem::path dir = c.single_instance->socket_dir;
    if (dir.empty()) {
      auto rt = resolve_runtime_dir(runtime_environment(), context.identifier,
                                    socket_name_for(context.identifier));
      if (rt) {
        dir = *rt;
      } else {
        // Nowhere to put the socket: this start runs on its own rather than not at all.
        std::fprintf(stderr, "%s: no folder for the single-instance socket (%s); running without\n",
                     context.product_name.c_str(), rt.error().message.c_str());
      }
    }
    // Without a folder, acquire is skipped and a default-constructed Acquired is used. Otherwise
    // acquire receives the arguments and working directory of this start.
    auto acquired = dir.empty()
                        ? Result<SingleInstance::Acquired>(SingleInstance::Acquired())
                        : SingleInstance::acquire(dir, context.identifier, {c.argv, current_dir()});
    // Unlike the missing folder above, a failed acquire stops the build.
    if (!acquired) return make_error("single instance: " + acquired.error().message);
    // The program's own backend (also the headless one while it is the one linked) ends a
    // second start here; a test's backend reports it instead.
    const bool ends_here = impl_->backend->ends_process() || chose_default_backend;
    // The running instance took over this start. A process-owning backend flushes output and exits
    // with status 0; any other backend gets a "second instance" error.
    if (std::holds_alternative<SingleInstance::HandedOver>(*acquired)) {
      if (ends_here) {
        std::fflush(nullptr);
        std::exit(0);
      }
      return make_error("second instance");
    }
    // Could not reach the running instance: a process-owning backend prints the reason and exits
    // with status 1, any other gets the reason as an error.
    if (const auto* refused = std::get_if<SingleInstance::NotTaken>(&*acquired)) {
      // Nothing is broken: the start could not reach the running instance. It ends with its
      // message and a failure status, as a command does.
      if (ends_here) {
        std::fprintf(stderr, "error while running %s: single instance: %s\n",
                     context.product_name.c_str(), refused->why.c_str());
        std::fflush(nullptr);
        std::exit(1);
      }
      return make_error("single instance: " + refused->why);
    }
    instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
  } else {
    drop_inherited_instance();
  }

  // Backend, context and components are moved into the core here, which leaves Impl empty.
  auto core = std::make_shared<AppCore>(std::move(impl_->backend), std::move(context),
                                        std::move(impl_->components));
  // attach runs first; a single instance is started only when one was acquired above.
  core->attach();
  if (instance) core->start_single_instance(std::move(instance));
  return BuiltApp(std::move(core));
}

}  // namespace quillbox::shell
