#include "main/setup.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "app/hooks.h"
#include "app/random.h"
#include "app/thread.h"
#include "app/tray_labels.h"
#include "config/tray_icon.h"
#include "main/tray.h"
#include "main/triggers.h"
#include "settings/settings.h"
#include "updater/updater.h"

namespace quillbox {

namespace {

constexpr uint64_t kBubbleBehavior = 0x51;  // join all spaces, stationary, ignores cycle
constexpr uint64_t kChatBehavior = 0x02;    // move to the active space

constexpr auto kWelcomeDelay = std::chrono::milliseconds(600);

// Taken while the program initialises, before main runs: every file this process writes is
// younger.
const std::chrono::system_clock::time_point kProgramStarted = std::chrono::system_clock::now();

std::chrono::system_clock::time_point program_started() { return kProgramStarted; }

std::shared_ptr<const platform::Platform>& startup_platform() {
  static std::shared_ptr<const platform::Platform> platform;
  return platform;
}

// A handle that does not keep the application alive: listeners are stored by the application
// itself.
std::function<void(const shell::Event&)> deep_link_listener(const shell::App& app) {
  std::weak_ptr<shell::AppCore> weak = app.core();
  return [weak](const shell::Event& event) {
    if (std::shared_ptr<shell::AppCore> core = weak.lock()) {
      on_deep_link(shell::App(std::move(core)), event);
    }
  };
}

Result<void> build_tray(const shell::App& app, AppState& state, bool show_bubble) {
  // Creation order: open, toggle, settings, welcome, permission, update, quit, separator.
  Result<shell::MenuItem> open = app.menu_item("open", label_for("open"), true);
  if (!open) return open.error();
  Result<shell::MenuItem> toggle =
      app.check_menu_item("toggle", label_for("toggle"), true, show_bubble);
  if (!toggle) return toggle.error();
  Result<shell::MenuItem> settings = app.menu_item("settings", label_for("settings"), true);
  if (!settings) return settings.error();
  Result<shell::MenuItem> welcome = app.menu_item("welcome", label_for("welcome"), true);
  if (!welcome) return welcome.error();
  Result<shell::MenuItem> permission = app.menu_item("permission", "", false);
  if (!permission) return permission.error();
  Result<shell::MenuItem> update = updater::update_menu_item(app);
  if (!update) return update.error();
  Result<shell::MenuItem> quit = quit_menu_item(app);
  if (!quit) return quit.error();
  Result<shell::MenuItem> separator = app.separator();
  if (!separator) return separator.error();

  shell::Menu menu{{*permission, *open, *toggle, *settings, *welcome, *update, *separator, *quit}};

  state.toggle_item.set(*toggle);
  state.tray_items.set(
      TrayItems{{"open", *open}, {"settings", *settings}, {"welcome", *welcome}, {"quit", *quit}});
  state.permission_item.set(*permission);

  update_permission_item(state, state.platform->accessibility->is_process_trusted());

  Result<shell::Image> icon = shell::Image::from_png(config::tray_icon_png());
  if (!icon) return icon.error();
  shell::TrayIconConfig tray;
  tray.id = "main";
  tray.icon = std::move(icon).value();
  tray.icon_is_template = true;
  tray.tooltip = "Quillbox";
  tray.menu = std::move(menu);
  tray.menu_on_left_click = true;
  shell::MenuItem toggle_handle = *toggle;
  return app.add_tray_icon(std::move(tray),
                           [toggle_handle](shell::App clicked, const std::string& id) {
                             on_tray_menu_event(clicked, toggle_handle, id);
                           });
}

void register_open_shortcut(const shell::App& app) {
  Result<void> registered = app.global_shortcuts().register_shortcut(open_shortcut());
  if (registered) return;
  std::string line = "Quillbox: could not register ";
  line += kShortcutText;
  line += ": ";
  line += registered.error().message;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void set_startup_platform(std::shared_ptr<const platform::Platform> platform) {
  startup_platform() = std::move(platform);
}

shell::WindowConfig bubble_window_config() {
  shell::WindowConfig config;
  config.label = "bubble";
  config.url = "bubble.html";
  config.title = "Quillbox";
  config.inner_size = {14, 14};
  config.resizable = false;
  config.visible = false;
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.always_on_bottom = false;
  config.shadow = false;
  config.focused = false;
  config.focusable = false;
  config.visible_on_all_workspaces = true;
  config.accept_first_mouse = true;
  return config;
}

shell::WindowConfig chat_window_config() {
  shell::WindowConfig config;
  config.label = "chat";
  config.url = "chat.html";
  config.title = "Quillbox";
  config.inner_size = {440, 640};
  config.min_inner_size = shell::LogicalSize{360, 480};
  config.visible = false;
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.always_on_bottom = false;
  config.accept_first_mouse = true;
  return config;
}

shell::Shortcut open_shortcut() {
  shell::Shortcut shortcut;
  shortcut.control = true;
  shortcut.super = true;
  shortcut.key = "Space";
  return shortcut;
}

Result<void> setup(shell::App app) {
  // Accessory application: no dock icon, no application menu. Linux has no such policy.
  (void)app.set_activation_policy_accessory();

  // The settings path.
  Result<std::filesystem::path> config_dir = app.config_dir();
  if (!config_dir) return config_dir.error();
  std::filesystem::path settings_path = config_dir.value() / "settings.json";

  // What saves cut short by an earlier run left in the folder (copies of the record, perhaps
  // with an old account token), then the settings (defaults for a missing or rejected file;
  // a rejected one is set aside).
  (void)remove_interrupted_saves(config_dir.value(), program_started());
  Settings settings = load_settings(settings_path).settings;

  // A device id for a new installation; a failed write keeps the id for this run only.
  if (settings.device_id.empty()) {
    settings.device_id = make_device_id();
    (void)write_settings_file(settings_path, settings);
  }

  // The toggle's check mark.
  const bool show_bubble = settings.show_bubble;

  // The shared state and the updater state.
  std::shared_ptr<const platform::Platform> platform = startup_platform();
  if (!platform) return make_error("no desktop facilities were given at start");
  auto state = std::make_shared<AppState>(std::move(settings_path), std::move(settings), platform);
  if (!app.manage<AppState>(state)) return make_error("the shared state is already registered");
  if (!app.manage<updater::Updater>(std::make_shared<updater::Updater>())) {
    return make_error("the updater state is already registered");
  }

  // The windows, both hidden.
  Result<shell::Window> bubble = app.create_window(bubble_window_config());
  if (!bubble) return bubble.error();
  Result<shell::Window> chat = app.create_window(chat_window_config());
  if (!chat) return chat.error();

  // Behaviour across workspaces and full-screen spaces.
  set_collection_behavior(*bubble, kBubbleBehavior);
  set_collection_behavior(*chat, kChatBehavior);

  // The tray entries, the menu, the permission line and the tray icon.
  if (Result<void> tray = build_tray(app, *state, show_bubble); !tray) return tray;

  // The global shortcut; a refusal only prints a line.
  register_open_shortcut(app);

  // The first-run welcome.
  const bool onboarded = state->settings.lock()->onboarded;
  if (!onboarded) {
    spawn_detached([clone = app] { show_welcome_later(clone); });
  }

  // Deep links, for the rest of the process.
  (void)app.listen("deep-link://new-url", deep_link_listener(app));

  const CoreHooks hooks = installed_hooks();
  // The caret thread.
  if (AppHook caret_watch_loop = hooks.caret_watch_loop) {
    spawn_detached([clone = app, caret_watch_loop] { caret_watch_loop(clone); });
  }
  // The update loop, a task nobody waits for.
  if (AppHook update_loop = hooks.update_loop) {
    app.runtime().spawn([clone = app, update_loop] { update_loop(clone); });
  }

  return ok();
}

void set_collection_behavior(const shell::Window& window, uint64_t behavior) {
  // Where windows have collection behaviours (the Mac's native windows), `behavior` plus
  // full-screen-auxiliary (0x100) becomes the window's whole behaviour. The Linux backends have
  // no native window and answer an error, and their window systems know no such behaviour, so
  // nothing is set: the window keeps the shell's behaviour.
  static_cast<void>(behavior);
  if (!window.native_handle()) return;
}

void show_welcome_later(shell::App app) {
  // On the runtime's clock, so that the wait ends with the program (and tests set the clock).
  if (!app.runtime().sleep(kWelcomeDelay)) return;
  show_view(app, "welcome");
}

}  // namespace quillbox
