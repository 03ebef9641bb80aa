// The application handle: main-thread dispatch, windows, tray, shortcuts, state, lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "shell/headless/headless.h"
#include "shell/tests/test_support.h"

namespace quillbox::shell {
namespace {

using headless::Desktop;
using testing::start;
using testing::window_config;
using testing::windows_setup;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Main-thread dispatch and lifecycle

TEST(MainThread, SetupRunsOnceOnTheMainThreadAndDispatchIsInlineThere) {
  auto desktop = Desktop::create();
  std::atomic<int> setups{0};
  std::thread::id setup_thread;
  std::vector<int> order;
  Builder b(desktop->backend());
  b.setup([&](App app) -> Result<void> {
    ++setups;
    setup_thread = std::this_thread::get_id();
    EXPECT_TRUE(app.is_main_thread());
    order.push_back(1);
    // On the main thread the work runs inside the call, so the order is 1, 2, 3. Queuing it for
    // later would give 1, 3, 2.
    EXPECT_TRUE(app.run_on_main_thread([&] { order.push_back(2); }));
    order.push_back(3);
    return ok();
  });
  auto app = start(desktop, std::move(b));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(setups, 1);
  // start() runs the loop on a thread of its own, so setup ran there and not on the test thread.
  EXPECT_NE(setup_thread, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(app->app().is_main_thread());
}

TEST(MainThread, OtherThreadsAreMarshalledAndWait) {
  auto desktop = Desktop::create();
  auto app = start(desktop, Builder(desktop->backend()));
  ASSERT_NE(app, nullptr);
  App a = app->app();
  constexpr int kThreads = 8;
  std::atomic<int> on_main{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        bool ran = false;
        // `ran` lives on this thread's stack and is captured by reference. That only works because
        // run_on_main_thread returns after the work has finished. With 8 threads doing 50 calls
        // each, on_main must reach 400.
        ASSERT_TRUE(a.run_on_main_thread([&] {
          ran = true;
          if (a.is_main_thread()) ++on_main;
        }));
        EXPECT_TRUE(ran);  // the call waited for the work
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(on_main, kThreads * 50);
}

TEST(MainThread, AfterTheLoopEndedDispatchFailsAndDoesNotHang) {
  auto desktop = Desktop::create();
  auto app = start(desktop, Builder(desktop->backend()));
  ASSERT_NE(app, nullptr);
  App a = app->app();
  // Hold the main thread, queue a call behind it, then end the loop: the queued call is
  // dropped and its caller gets an error instead of waiting forever.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The latch guarantees the main thread is held inside the holder's work before the second call
  // is queued behind it.
  std::latch blocking(1);
  std::thread holder([&] {
    (void)a.run_on_main_thread([&] {
      blocking.count_down();
      released.wait();
    });
  });
  blocking.wait();
  auto queued = std::async(std::launch::async, [&] { return a.run_on_main_thread([] {}); });
  // Waiting until exactly one item is pending makes sure exit() comes while that call sits in the
  // queue, not before it was queued.
  ASSERT_TRUE(desktop->wait_until([&] { return desktop->pending_work() == 1; }));
  a.exit(3);
  // Releasing the held work lets the loop see the exit and end, so the queued call is dropped
  // rather than run.
  release.set_value();
  holder.join();
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(queued.get().ok());
  EXPECT_EQ(app->wait_exit(), 3);
  // Once the loop has ended, the call fails at once with this text instead of queuing work that
  // nothing would run.
  Result<void> late = a.run_on_main_thread([] { ADD_FAILURE() << "ran after the loop ended"; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "the event loop has ended");
  EXPECT_FALSE(a.get_window("x").has_value());
}

TEST(Lifecycle, SetupFailureEndsTheLoopWithItsText) {
  auto desktop = Desktop::create();
  Builder b(desktop->backend());
  b.setup([](App) -> Result<void> { return make_error("no configuration folder"); });
  auto app = start(desktop, std::move(b));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->setup_error(), "no configuration folder");
  // A setup error ends the loop with exit code 1, and setup_error() keeps the message.
  EXPECT_EQ(app->wait_exit(), 1);
}

TEST(Lifecycle, TasksEndWithTheLoopWhileAHandleLivesOn) {
  auto desktop = Desktop::create();
  auto app = start(desktop, Builder(desktop->backend()));
  ASSERT_NE(app, nullptr);
  // A detached thread of the program may keep a handle after the loop: the runtime must end
  // with the loop all the same, so sleeping tasks wake and idle threads are gone.
  App kept = app->app();
  std::promise<bool> slept;
  // The runtime pointer is captured because `kept` outlives the loop. sleep() answers false when
  // the runtime ends before the 24 hours have passed.
  kept.runtime().spawn([&slept, rt = &kept.runtime()] { slept.set_value(rt->sleep(24h)); });
  kept.exit(0);
  EXPECT_EQ(app->wait_exit(), 0);
  auto woke = slept.get_future();
  ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(woke.get());
  // After the loop has ended, even a 1 ms sleep answers false, so the runtime does not wait at
  // all.
  EXPECT_FALSE(kept.runtime().sleep(1ms));
}

TEST(Lifecycle, RestartIsRecordedByTheHeadlessBackend) {
  auto desktop = Desktop::create();
  auto app = start(desktop, Builder(desktop->backend()));
  ASSERT_NE(app, nullptr);
  // With the headless backend a restart ends the loop with code 0, and the desktop only counts the
  // request.
  EXPECT_TRUE(app->app().restart());
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_EQ(desktop->restart_requests(), 1);
}

TEST(Lifecycle, DefaultBackendIsTheHeadlessOneAndNoBackendIsAnError) {
  // A Builder with no backend argument uses headless::default_desktop(), which the test reads to
  // watch the window appear.
  Builder b;
  b.setup(windows_setup({"chat"}));
  auto built = b.build(headless::test_context());
  ASSERT_TRUE(built);
  auto desktop = headless::default_desktop();
  ASSERT_NE(desktop, nullptr);
  // run() blocks until exit, so it gets a thread of its own while the test waits for setup to
  // create "chat".
  std::thread loop([&] { built->run(); });
  EXPECT_TRUE(desktop->wait_until([&] { return desktop->window("chat").has_value(); }));
  built->handle().exit(0);
  loop.join();

  auto none = Builder(nullptr).build(headless::test_context());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no shell backend");
  // The second build() of the same builder fails even though the first one succeeded.
  Builder used(Desktop::create()->backend());
  ASSERT_TRUE(used.build(headless::test_context()));
  EXPECT_FALSE(used.build(headless::test_context()).ok());  // a builder builds once
}

TEST(Lifecycle, PlatformFactsOfLinux) {
  auto desktop = Desktop::create();
  auto app = start(desktop, std::move(Builder(desktop->backend()).setup(windows_setup({"chat"}))));
  ASSERT_NE(app, nullptr);
  // Here the accessory activation policy and native window handles are unavailable, and the update
  // check fails with a fixed text because no updater component was added.
  EXPECT_FALSE(app->app().set_activation_policy_accessory().ok());
  EXPECT_FALSE(app->app().get_window("chat")->native_handle().ok());
  auto check = app->app().updater().check("https://example.invalid/latest.json");
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().message, "the application was built without the updater component");
}

// ---------------------------------------------------------------------------------------------
// Windows

TEST(Windows, OperationsFromAnotherThreadChangeTheRecord) {
  auto desktop = Desktop::create();
  auto app = start(desktop, Builder(desktop->backend()));
  ASSERT_NE(app, nullptr);
  App a = app->app();
  auto created = a.create_window(window_config("chat"));
  ASSERT_TRUE(created);
  // A second window with the same label is refused. A new window starts hidden.
  EXPECT_FALSE(a.create_window(window_config("chat")).ok());  // labels are unique
  Window w = *created;
  EXPECT_FALSE(*w.is_visible());
  ASSERT_TRUE(w.set_size({440, 640}));
  ASSERT_TRUE(w.show());
  ASSERT_TRUE(w.set_focus());
  auto rec = desktop->window("chat");
  EXPECT_TRUE(rec->visible);
  EXPECT_TRUE(rec->focused);
  EXPECT_EQ(rec->show_count, 1);
  EXPECT_EQ(rec->size, (LogicalSize{440, 640}));
  EXPECT_EQ(*w.outer_size(), (PhysicalSize{440, 640}));
  ASSERT_TRUE(w.hide());
  rec = desktop->window("chat");
  EXPECT_FALSE(rec->visible);
  EXPECT_FALSE(rec->focused);
  EXPECT_EQ(rec->hide_count, 1);
  // A handle for a label that was never created is accepted, but using it fails.
  EXPECT_FALSE(Window(a.core(), "gone").show().ok());
}

TEST(Windows, UnfocusableWindowNeverTakesFocus) {
  auto desktop = Desktop::create();
  Builder b(desktop->backend());
  b.setup([](App app) -> Result<void> {
    auto bubble = window_config("bubble", true);
    bubble.focused = false;
    // The bubble is created first, but because it cannot take focus, the later "chat" window ends
    // up focused.
    bubble.focusable = false;
    if (auto w = app.create_window(bubble); !w) return w.error();
    if (auto w = app.create_window(window_config("chat", true)); !w) return w.error();
    return ok();
  });
  auto app = start(desktop, std::move(b));
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(desktop->window("chat")->focused);
  // set_focus() on an unfocusable window reports success, yet focus stays with "chat".
  ASSERT_TRUE(app->app().get_window("bubble")->set_focus());
  EXPECT_FALSE(desktop->window("bubble")->focused);
  EXPECT_TRUE(desktop->window("chat")->focused);
}

TEST(Windows, CenterUsesTheMonitorThatHoldsTheWindow) {
  auto desktop = Desktop::create();
  Monitor left{"LEFT", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0};
  Monitor right{"RIGHT", {1920, 0}, {2560, 1440}, {{1920, 40}, {2560, 1400}}, 1.0};
  desktop->set_monitors({left, right});
  auto app = start(desktop, std::move(Builder(desktop->backend()).setup(windows_setup({"chat"}))));
  ASSERT_NE(app, nullptr);
  Window w = *app->app().get_window("chat");
  ASSERT_TRUE(w.set_size({440, 640}));
  // x = 2500 lies inside RIGHT, which spans 1920 to 4480, so centering uses RIGHT. The expected
  // position uses RIGHT's rectangle at (1920, 40) of 2560×1400, not its full 2560×1440: x = 1920 +
  // (2560 − 440) / 2 = 2980 and y = 40 + (1400 − 640) / 2 = 420.
  ASSERT_TRUE(w.set_position({2500, 100}));
  ASSERT_TRUE(w.center());
  auto rec = desktop->window("chat");
  EXPECT_EQ(rec->centered_on, "RIGHT");
  EXPECT_EQ(rec->position, (LogicalPosition{1920 + (2560 - 440) / 2, 40 + (1400 - 640) / 2}));
  auto monitors = app->app().monitors();
  ASSERT_TRUE(monitors);
  EXPECT_EQ(*monitors, (std::vector<Monitor>{left, right}));
}

// ---------------------------------------------------------------------------------------------
// Tray

struct Tray : ::testing::Test {
  std::shared_ptr<Desktop> desktop = Desktop::create();
  std::unique_ptr<headless::TestApp> app;
  MenuItem open, toggle, quit;
  std::mutex m;
  // The click handler runs on the main thread while tests read this from the test thread, hence
  // the mutex.
  std::vector<std::pair<std::string, bool>> clicks;  // id, on main thread

  void SetUp() override {
    Builder b(desktop->backend());
    b.setup([this](App a) -> Result<void> {
      open = *a.menu_item("open", "Open Quillbox", true);
      toggle = *a.check_menu_item("toggle", "Show icon at text cursor", true, true);
      quit = *a.menu_item("quit", "Quit Quillbox", true);
      TrayIconConfig config;
      config.id = "main";
      config.tooltip = "Quillbox";
      // The record keeps menu order, so the separator is at index 2 and quit is at index 3.
      config.menu.items = {open, toggle, *a.separator(), quit};
      return a.add_tray_icon(config, [this](App a2, const std::string& id) {
        std::lock_guard lock(m);
        clicks.emplace_back(id, a2.is_main_thread());
      });
    });
    app = start(desktop, std::move(b));
    ASSERT_NE(app, nullptr);
  }
};

TEST_F(Tray, RecordShowsTheMenu) {
  auto tray = desktop->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quillbox");
  ASSERT_EQ(tray->items.size(), 4u);
  EXPECT_EQ(tray->items[0].text, "Open Quillbox");
  EXPECT_TRUE(tray->items[1].is_check);
  EXPECT_TRUE(tray->items[1].checked);
  EXPECT_TRUE(tray->items[2].is_separator);
}

TEST_F(Tray, EntryChangesFromAnotherThreadAreDoneWhenTheCallReturns) {
  std::thread other([&] {
    EXPECT_FALSE(app->app().is_main_thread());
    // The change is made on the main thread, and set_text returns only after the tray record shows
    // it.
    ASSERT_TRUE(open.set_text("Öffnen…"));
    // Carried out on the main thread, and finished before set_text returned.
    EXPECT_EQ(desktop->tray_item("main", "open")->text, "Öffnen…");
    ASSERT_TRUE(open.set_enabled(false));
    EXPECT_FALSE(desktop->tray_item("main", "open")->enabled);
    ASSERT_TRUE(toggle.set_checked(false));
    EXPECT_FALSE(desktop->tray_item("main", "toggle")->checked);
  });
  other.join();
  EXPECT_EQ(*open.text(), "Öffnen…");
  EXPECT_FALSE(*open.is_enabled());
  EXPECT_FALSE(*toggle.is_checked());
  // Check-mark calls on an entry made with menu_item fail instead of being ignored.
  EXPECT_FALSE(open.set_checked(true).ok());  // a plain entry has no check mark
  EXPECT_FALSE(open.is_checked().ok());
}

TEST_F(Tray, ClicksReachTheHandlerOnTheMainThread) {
  ASSERT_TRUE(desktop->click_tray_item("main", "open"));
  ASSERT_TRUE(desktop->click_tray_item("main", "toggle"));
  // The toggle started checked. One click clears the mark both in the entry's own state and in the
  // desktop record.
  EXPECT_FALSE(*toggle.is_checked());  // the menu flipped the mark; the shell's record follows
  EXPECT_FALSE(desktop->tray_item("main", "toggle")->checked);
  ASSERT_TRUE(quit.set_enabled(false));
  // Clicks on a disabled entry or on an unknown id fail and never reach the handler, so only two
  // clicks are recorded.
  EXPECT_FALSE(desktop->click_tray_item("main", "quit").ok());
  EXPECT_FALSE(desktop->click_tray_item("main", "nothing").ok());
  std::lock_guard lock(m);
  EXPECT_EQ(clicks, (std::vector<std::pair<std::string, bool>>{{"open", true}, {"toggle", true}}));
}

TEST_F(Tray, BadMenusAreRefused) {
  App a = app->app();
  TrayIconConfig same_id;
  same_id.id = "main";
  // Refusals cover, in turn, a tray id already in use, an entry that already belongs to another
  // menu, two entries sharing id "x" in one menu, and an entry with an empty id. None of them
  // leaves a tray behind.
  EXPECT_FALSE(a.add_tray_icon(same_id, nullptr).ok());
  TrayIconConfig reused;
  reused.id = "second";
  reused.menu.items = {open};  // already in the main menu
  EXPECT_FALSE(a.add_tray_icon(reused, nullptr).ok());
  TrayIconConfig twins;
  twins.id = "third";
  twins.menu.items = {*a.menu_item("x", "a", true), *a.menu_item("x", "b", true)};
  EXPECT_FALSE(a.add_tray_icon(twins, nullptr).ok());
  EXPECT_FALSE(a.menu_item("", "no id", true).ok());
  EXPECT_EQ(desktop->trays().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Global shortcut

TEST(GlobalShortcut, PressAndReleaseReachTheHandlerOnTheMainThread) {
  auto desktop = Desktop::create();
  const Shortcut space{true, true, false, false, "Space"};
  std::mutex m;
  std::vector<std::pair<ShortcutState, bool>> seen;
  Builder b(desktop->backend());
  b.global_shortcut([&](App a, const Shortcut& s, ShortcutState st) {
    // The handler gets the registered shortcut together with its state. It is called once for the
    // press and once for the release, both on the main thread.
    EXPECT_EQ(s, space);
    std::lock_guard lock(m);
    seen.emplace_back(st, a.is_main_thread());
  });
  b.setup([&](App a) -> Result<void> { return a.global_shortcuts().register_shortcut(space); });
  auto app = start(desktop, std::move(b));
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(desktop->registered_shortcuts(), std::vector<Shortcut>{space});
  ASSERT_TRUE(desktop->press_shortcut(space));
  ASSERT_TRUE(desktop->release_shortcut(space));
  // Registering a shortcut that is already registered fails. After unregistering it, a press is
  // refused by the desktop.
  EXPECT_FALSE(app->app().global_shortcuts().register_shortcut(space).ok());  // already there
  ASSERT_TRUE(app->app().global_shortcuts().unregister_shortcut(space));
  EXPECT_FALSE(desktop->press_shortcut(space).ok());
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::pair<ShortcutState, bool>>{{ShortcutState::Pressed, true},
                                                               {ShortcutState::Released, true}}));
  EXPECT_EQ(space.to_string(), "Super+Shift+Space");
}

TEST(GlobalShortcut, RefusalCarriesTheSystemsText) {
  auto desktop = Desktop::create();
  // Every registration on this desktop fails with the given text, and that text reaches the caller
  // unchanged.
  desktop->fail_shortcut_registration("the combination is taken by another program");
  std::optional<std::string> error;
  Builder b(desktop->backend());
  b.global_shortcut([](App, const Shortcut&, ShortcutState) {});
  b.setup([&](App a) -> Result<void> {
    auto r = a.global_shortcuts().register_shortcut({true, true, false, false, "Space"});
    if (!r) error = r.error().message;
    // Setup ignores the failure, so the app still starts. The assertions after start check that
    // the error was passed through and that nothing stayed registered.
    return ok();
  });
  auto app = start(desktop, std::move(b));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(error, "the combination is taken by another program");
  EXPECT_TRUE(desktop->registered_shortcuts().empty());
}

TEST(GlobalShortcut, WithoutTheComponentRegistrationFails) {
  auto desktop = Desktop::create();
  auto app = start(desktop, Builder(desktop->backend()));
  ASSERT_NE(app, nullptr);
  // No global_shortcut handler was given to the builder, so registration fails.
  EXPECT_FALSE(
      app->app().global_shortcuts().register_shortcut({false, false, true, false, "A"}).ok());
}

// ---------------------------------------------------------------------------------------------
// State registry

struct Counter {
  std::atomic<int> n{0};
};

TEST(StateRegistry, OneValuePerTypeFromManyThreads) {
  auto desktop = Desktop::create();
  auto app = start(desktop, Builder(desktop->backend()));
  ASSERT_NE(app, nullptr);
  App a = app->app();
  // state<T>() answers null for a type that was never passed to manage().
  EXPECT_EQ(a.state<Counter>(), nullptr);
  constexpr int kThreads = 16;
  std::atomic<int> winners{0};
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      // All 16 threads race to manage() a Counter at the same moment. Only the first succeeds, and
      // every thread then increments that one value, so the total is 16 × 100 = 1600.
      if (a.manage(std::make_shared<Counter>())) ++winners;
      for (int k = 0; k < 100; ++k) a.state<Counter>()->n++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(a.state<Counter>()->n.load(), kThreads * 100);  // everyone found the same value
  EXPECT_EQ(a.state<std::string>(), nullptr);
}

}  // namespace
}  // namespace quillbox::shell
