// The shared inner state behind every handle of shell.h, and the records the handles point
// at. Only the shell's own sources include this header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/backend.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace quillbox::shell {

// Writes JSON without ever throwing on text that is not valid UTF-8 (it is replaced).
std::string dump_json(const Json& value);

struct MenuItem::Entry {
  enum class Kind { Normal, Check, Separator };
  Entry(std::weak_ptr<AppCore> c, Kind k, std::string i, std::string t, bool e, bool ch)
      : core(std::move(c)),
        kind(k),
        id(std::move(i)),
        text(std::move(t)),
        enabled(e),
        checked(ch) {}

  MenuEntryModel model() const;  // takes the lock

  const std::weak_ptr<AppCore> core;
  const Kind kind;
  const std::string id;
  mutable std::mutex mutex;  // guards the fields below
  std::string text;
  bool enabled;
  bool checked;
  std::string tray_id;  // the tray whose menu holds the entry; empty until then
};

struct Channel::Target {
  std::shared_ptr<AppCore> core;
  std::string label;
  uint64_t generation = 0;
};

struct Invoke::Call {
  Call(std::shared_ptr<AppCore> c, std::string l, uint64_t g, uint64_t i, std::string cmd, Json a,
       std::vector<std::string> duplicates = {})
      : core(std::move(c)),
        label(std::move(l)),
        generation(g),
        id(i),
        command(std::move(cmd)),
        args(std::move(a)),
        duplicate_members(std::move(duplicates)) {}
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  bool answer(bool ok, Json value);

  const std::shared_ptr<AppCore> core;
  const std::string label;
  const uint64_t generation;  // the page load that made the call
  const uint64_t id;
  const std::string command;
  const Json args;
  const std::vector<std::string> duplicate_members;  // pointers into args
  std::atomic<bool> answered{false};
};

class ShortcutRegistry : public GlobalShortcuts {
 public:
  explicit ShortcutRegistry(AppCore& core) : core_(core) {}
  Result<void> register_shortcut(const Shortcut& shortcut) override;
  Result<void> unregister_shortcut(const Shortcut& shortcut) override;
  bool registered(const Shortcut& shortcut) const;  // main thread

 private:
  AppCore& core_;
  std::vector<Shortcut> registered_;  // main thread only
};

struct Components {
  std::optional<SingleInstanceOptions> single_instance;
  bool deep_link = false;
  std::optional<OpenerOptions> opener;
  std::optional<UpdaterOptions> updater;
  std::optional<ShortcutHandler> global_shortcut;
  CommandHandler command_handler;
  std::function<Result<void>(App)> setup;
  std::vector<std::string> argv;
};

class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::unique_ptr<Backend> backend, Context context, Components components);
  ~AppCore() override;

  // Connects the backend; called once right after construction.
  void attach();

  // BackendHost (main thread).
  Result<void> on_ready() override;
  void on_page_message(const std::string& label, std::string_view text) override;
  void on_page_load(const std::string& label) override;
  void on_window_destroyed(const std::string& label) override;
  void on_tray_menu_click(const std::string& tray_id, const std::string& item_id) override;
  void on_shortcut(const Shortcut& shortcut, ShortcutState state) override;
  void on_stop_signal() override;

  // The loop.
  int run();
  void exit(int status);
  Result<void> restart();
  bool is_main_thread() const;
  bool loop_ended() const { return loop_ended_.load(); }
  // Runs `fn` on the main thread and waits; inline there. An error once the loop has ended
  // (also when the loop ends while `fn` is still queued).
  Result<void> run_on_main(std::function<void()> fn);
  template <class F>
  auto on_main(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (is_main_thread() && !loop_ended()) return fn();
    std::optional<R> out;
    Result<void> ran = run_on_main([&] { out.emplace(fn()); });
    if (!ran) return ran.error();
    return std::move(*out);
  }

  // Windows.
  Result<void> create_window(const WindowConfig& config);
  bool has_window(std::string_view label) const;
  // Runs `op` on the main thread for an existing window.
  Result<void> window_call(const std::string& label, const std::function<Result<void>()>& op);

  // Events.
  Result<void> emit(const std::string* label, std::string_view event, const Json& payload);
  ListenerId listen(std::string event, std::function<void(const Event&)> handler);
  void unlisten(ListenerId id);

  // Page bridge.
  void send_reply(const std::string& label, uint64_t generation, uint64_t id, bool ok,
                  const Json& value);
  // `message` is the message as JSON text (already checked to be JSON).
  bool send_channel(const std::string& label, uint64_t generation, uint64_t channel,
                    const std::string& message);

  // Tray.
  Result<void> add_tray(TrayIconConfig config,
                        std::function<void(App, const std::string&)> on_menu_event);
  Result<void> change_entry(const std::shared_ptr<MenuItem::Entry>& entry,
                            const std::function<void(MenuItem::Entry&)>& change);

  // State registry.
  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;

  const Context context;
  const std::unique_ptr<Backend> backend;
  const Components components;
  ThreadRuntime runtime;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<UpdaterComponent> updater;
  ShortcutRegistry shortcuts{*this};
  std::unique_ptr<SingleInstance> single_instance;
  const std::vector<std::string> deep_link_schemes;

  // Starts accepting second starts (after the core is owned by a shared_ptr).
  void start_single_instance(std::unique_ptr<SingleInstance> instance);

 private:
  struct WindowSlot {
    WindowConfig config;
    uint64_t generation = 1;
    std::unordered_map<uint64_t, uint64_t> channel_next;  // channel id → next index
  };
  struct Listener {
    ListenerId id;
    std::string event;
    std::shared_ptr<std::function<void(const Event&)>> handler;
  };
  struct TraySlot {
    std::string id;
    std::vector<std::shared_ptr<MenuItem::Entry>> items;
    std::function<void(App, const std::string&)> handler;
  };

  void post_delivery(const std::string& label, uint64_t generation, std::string message);
  void run_builtin(const Invoke& invoke);
  void emit_deep_links(const std::vector<std::string>& argv);

  std::atomic<std::thread::id> main_thread_{};
  std::atomic<bool> ran_{false};
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_status_{0};

  mutable std::mutex windows_mutex_;
  std::map<std::string, WindowSlot, std::less<>> windows_;
  std::vector<std::string> window_order_;

  std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
  ListenerId next_listener_ = 1;
  std::atomic<uint64_t> next_page_listener_{1};

  std::vector<TraySlot> trays_;  // main thread only

  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quillbox::shell
