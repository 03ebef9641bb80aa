// Test support: the caret work against a simulated desktop (platform/sim) inside a headless
// shell, with a clock that moves only when something sleeps.
//
// Each test gets its own simulated desktop, its own application with the windows "bubble" and
// "chat" and the tray's permission line, its own `AppState` and its own caret records, so no
// test sees what another one did. The simulated desktop's clock is the test's clock, so the
// activation delays and the times of posted keys follow the sleeps of the code under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "caret/caret_loop.h"
#include "caret/records.h"
#include "caret/timing.h"
#include "platform/sim/desktop.h"
#include "shell/headless/headless.h"

namespace quillbox::caret::testing {

namespace sim = platform::sim;
using namespace std::chrono_literals;

// A clock that stands still until someone sleeps; each sleep moves it on at once by its length.
class ManualTiming final : public Timing {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool sleep_for(Duration d) override {
    std::function<void(Duration)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_sleep_;
    }
    if (hook) hook(d);
    std::lock_guard lock(mutex_);
    now_ += d;
    sleeps_.push_back(d);
    return !(stop_at_ && sleeps_.size() >= *stop_at_);
  }

  // Runs before every sleep, on the sleeping thread, while the clock still reads the time the
  // sleep begins.
  void set_on_sleep(std::function<void(Duration)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }
  // Moves the clock on without a sleep (time spent waiting for something else).
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  // From the n-th sleep on (counting every sleep so far), sleep_for answers false.
  void stop_at(size_t n) {
    std::lock_guard lock(mutex_);
    stop_at_ = n;
  }
  std::vector<Duration> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

 private:
  std::mutex mutex_;
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> on_sleep_;
  std::optional<size_t> stop_at_;
};

// Events of one name as the application's listeners heard them, payloads as JSON.
class EventLog {
 public:
  void add(const shell::Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back({event.name, shell::Json::parse(event.payload)});
  }
  std::vector<shell::Json> payloads(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<shell::Json> out;
    for (const auto& [n, payload] : events_) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, shell::Json>> events_;
};

inline shell::WindowConfig test_bubble_config() {
  shell::WindowConfig config;
  config.label = "bubble";
  config.url = "bubble.html";
  config.title = "Quillbox";
  config.inner_size = {14, 14};
  config.resizable = false;
  config.visible = false;
  config.focused = false;
  config.focusable = false;
  return config;
}

inline shell::WindowConfig test_chat_config() {
  shell::WindowConfig config;
  config.label = "chat";
  config.url = "chat.html";
  config.title = "Quillbox";
  config.inner_size = {440, 640};
  config.visible = false;
  return config;
}

class CaretTest : public ::testing::Test {
 public:  // parameterised cases arrange the fixture from outside
  static constexpr int32_t kOwnPid = 1000;
  static constexpr int32_t kEditorPid = 42;

  // What SetUp builds; a derived fixture may change it.
  virtual sim::Options sim_options() {
    sim::Options options;
    options.own_pid = kOwnPid;
    return options;
  }
  // The facilities as the program gets them; a derived fixture may replace some.
  virtual void adjust_platform(platform::Platform& /*platform*/) {}
  virtual bool with_bubble_window() { return true; }
  virtual bool with_chat_window() { return true; }

  void SetUp() override {
    sim::Options options = sim_options();
    options.clock = [timing = timing_] { return timing->now(); };
    sim_ = std::make_unique<sim::Desktop>(options);
    platform::Platform platform = sim_->platform();
    adjust_platform(platform);
    platform_ = std::make_shared<const platform::Platform>(std::move(platform));
    start_app();
  }

  void TearDown() override {
    loop_.reset();
    if (running_) running_->stop();
    running_.reset();
    records_.focus_target.set(std::nullopt);
    records_.captured.set(std::nullopt);
    EXPECT_EQ(sim_->outstanding_values(), 0) << "an Accessibility value was not released";
    EXPECT_EQ(sim_->outstanding_event_objects(), 0) << "a key event or source was not released";
  }

  void start_app() {
    desktop_ = shell::headless::Desktop::create();
    shell::Builder builder(desktop_->backend());
    builder.setup([this](shell::App app) -> Result<void> {
      auto state = std::make_shared<AppState>(
          std::filesystem::temp_directory_path() / "qb-caret-unused" / "settings.json", Settings{},
          platform_);
      app.manage(state);
      if (with_bubble_window()) {
        if (auto w = app.create_window(test_bubble_config()); !w) return w.error();
      }
      if (with_chat_window()) {
        if (auto w = app.create_window(test_chat_config()); !w) return w.error();
      }
      auto item = app.menu_item("permission", "", false);
      if (!item) return item.error();
      state->permission_item.set(item.value());
      for (const char* name : {"trust-changed", "bubble-moving", "assistant-open"}) {
        app.listen(name, [log = events_](const shell::Event& e) { log->add(e); });
      }
      return ok();
    });
    auto running = shell::headless::TestApp::start(desktop_, std::move(builder),
                                                   shell::headless::test_context());
    ASSERT_TRUE(running) << running.error().message;
    running_ = std::move(running).value();
    ASSERT_EQ(running_->setup_error(), std::nullopt);
  }

  shell::App app() const { return running_->app(); }
  AppState& state() const { return *app().state<AppState>(); }

  // The editor application (pid 42) in front, with one focused field.
  sim::FieldId launch_editor(sim::Field field, std::string bundle_id = "com.example.editor",
                             int32_t pid = kEditorPid) {
    sim_->launch({pid, std::move(bundle_id), "Editor", sim::Activation::immediate(), false, {}});
    sim_->set_front(pid);
    return sim_->add_field(pid, std::move(field));
  }

  CaretLoop& loop() {
    if (!loop_) {
      loop_ = std::make_unique<CaretLoop>(app(), app().state<AppState>(),
                                          *app().get_window("bubble"), records_, *timing_);
    }
    return *loop_;
  }

  // One pass as the loop runs it: the 150 ms sleep, then the pass.
  void pass() {
    (void)timing_->sleep_for(kPassInterval);
    loop().pass();
  }

  shell::headless::WindowRecord window(std::string_view label) const {
    return desktop_->window(label).value();
  }

  // Waits until the main thread has handled everything posted to it so far (deliveries to the
  // pages included).
  void drain_main_thread() {
    ASSERT_TRUE(app().run_on_main_thread([] {}));
  }

  std::optional<CaretRect> stored_caret() { return state().caret.get(); }

  std::shared_ptr<ManualTiming> timing_ = std::make_shared<ManualTiming>();
  std::unique_ptr<sim::Desktop> sim_;
  std::shared_ptr<const platform::Platform> platform_;
  std::shared_ptr<shell::headless::Desktop> desktop_;
  std::unique_ptr<shell::headless::TestApp> running_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  Records records_;
  std::unique_ptr<CaretLoop> loop_;
};

// A field of the simulated layout: glyphs 8 wide, lines 16 high, inset 4, at (100, 100).
inline sim::Field text_field(std::u16string text, platform::ax::Range selection,
                             platform::ax::Size size = {300, 24}) {
  sim::Field field;
  field.role = "AXTextField";
  field.text = std::move(text);
  field.selection = selection;
  field.position = {100, 100};
  field.size = size;
  return field;
}

inline sim::Field text_area(std::u16string text, platform::ax::Range selection,
                            platform::ax::Size size = {300, 200}) {
  sim::Field field = text_field(std::move(text), selection, size);
  field.role = "AXTextArea";
  return field;
}

// Plain text on the pasteboard.
inline sim::PasteboardContent text_content(std::string text) {
  return {sim::PasteboardContent::Kind::text, std::move(text)};
}

// A posted key as the tests compare it: the key and whether it went down or up.
struct KeyPress {
  platform::VirtualKey key;
  bool down;
  bool operator==(const KeyPress&) const = default;
};

// `field` after `change`.
inline sim::Field with(sim::Field field, const std::function<void(sim::Field&)>& change) {
  change(field);
  return field;
}

}  // namespace quillbox::caret::testing
