// The application the gtk backend's tests drive: the real shell on the real backend, with the
// pages of a small in-memory asset table, run on a thread of its own (the main thread of GTK).
//
// One application serves every test of a process (the web engine's main thread cannot be
// started twice). Each test starts with no window: at the end of every test the windows it made
// are closed, and their reports forgotten, before the next one begins (close_windows()).
// The pages speak to the test through three commands:
//   "echo"    resolves with its arguments;
//   "report"  records its arguments (with the calling window's label) and resolves with null;
//   "stream"  sends the numbers 0 … count-1 on the channel in `channel`, from another thread,
//             then resolves with null.
// Every global shortcut press and release is recorded too.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "poll_until.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/shell.h"

namespace quillbox::shell::gtk::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Generous: the waits end as soon as what they wait for happens.
inline constexpr std::chrono::milliseconds kWait = quillbox::testing::kPollLimit;

struct Report {
  std::string label;
  Json args;
};

struct ShortcutEvent {
  Shortcut shortcut;
  ShortcutState state;
};

class TestApp {
 public:
  // The application of this process, started at first use.
  static TestApp& get();

  App app() const { return *app_; }
  // Runs `fn` on the main thread with the backend and waits for it.
  void on_main(const std::function<void(GtkBackend&)>& fn) const;
  // The policy every page is served with.
  static std::string policy();

  // Waits for a report from `label` whose "kind" is `kind` that was not returned before.
  std::optional<Json> wait_report(const std::string& label, const std::string& kind,
                                  std::chrono::milliseconds timeout = kWait);
  std::vector<ShortcutEvent> shortcut_events() const;
  bool wait_shortcut_events(size_t count, std::chrono::milliseconds timeout = kWait) const;
  std::vector<std::string> tray_clicks() const;
  bool wait_tray_clicks(size_t count, std::chrono::milliseconds timeout = kWait) const;
  void record_tray_click(const std::string& id);

  // Creates a window (marshalled to the main thread) and waits until its page reported
  // {"kind": "loaded"}; answers that report.
  Json open_window(const WindowConfig& config);
  // Destroys every window of the application, waits until the X server has none of them left
  // and the shell knows none of their labels, and forgets every report of their pages. Records
  // a test failure when a window is left.
  void close_windows();

  void stop();
  ~TestApp();

 private:
  TestApp();
  void record(const std::string& label, Json args);
  void record_shortcut(const Shortcut& s, ShortcutState state);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Report> reports_;
  std::vector<bool> taken_;
  std::vector<ShortcutEvent> shortcuts_;
  std::vector<std::string> clicks_;

  GtkBackend* backend_ = nullptr;  // owned by the application
  std::optional<App> app_;
  std::promise<void> ended_;
  std::thread thread_;
};

WindowConfig window(std::string label, std::string page, bool visible = true);

using quillbox::testing::poll_until;

}  // namespace quillbox::shell::gtk::testing
