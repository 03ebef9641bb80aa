// The Linux desktop adapters against a real X server, accessibility bus and GTK 3 application
// (desktop_test_app.cpp, started as a child with its accessibility bridge on).
#include "platform/linux/desktop_platform.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/linux/dbus_filter.h"
#include "platform/utf16.h"
#include "poll_until.h"
#include "window_manager.h"

namespace quillbox::platform::linux_os {
namespace {

using ax::AxError;
using ax::Ref;
using quillbox::testing::ChildProcess;
using quillbox::testing::poll_until;
using quillbox::testing::Stream;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The test application as a child process, driven through its standard input and output.
class TestApp {
 public:
  explicit TestApp(int x = 120, int y = 90)
      : child_({QB_DESKTOP_TEST_APP, std::to_string(x), std::to_string(y)},
               // The test's launcher turns the GTK accessibility bridge off; the application
               // needs it.
               {.env = {{"NO_AT_BRIDGE", std::nullopt}},
                .in = Stream::pipe(),
                .out = Stream::pipe()}) {
    const std::optional<std::string> ready = child_.read_line(seconds(20));
    if (ready && ready->rfind("ready ", 0) == 0) {
      window_ = static_cast<uint32_t>(std::stoul(ready->substr(6)));
    }
  }

  ~TestApp() {
    if (!child_.started()) return;
    child_.signal(SIGCONT);
    (void)command("quit", milliseconds(0));
    if (!child_.wait_exit(seconds(5))) child_.signal(SIGKILL);
  }

  bool started() const { return child_.started() && window_ != 0; }
  pid_t pid() const { return child_.pid(); }
  uint32_t window() const { return window_; }

  // Sends one command and answers its reply line (none after `wait` without one).
  std::optional<std::string> command(const std::string& line, Clock::duration wait = seconds(10)) {
    if (!child_.write(line + "\n")) return std::nullopt;
    if (wait == Clock::duration::zero()) return std::nullopt;
    return child_.read_line(wait);
  }

  // Ends the child and waits for it.
  void stop() {
    (void)command("quit", milliseconds(0));
    child_.wait_exit();
    child_.stop();
  }

 private:
  ChildProcess child_;
  uint32_t window_ = 0;
};

// The screen rectangle of a widget of the test application: its place in the window, from the
// application, and the window's place on the screen, from the X server.
std::optional<ax::Rect> widget_rect(TestApp& app, const std::string& name) {
  const std::optional<std::string> reply = app.command("geometry " + name);
  if (!reply) return std::nullopt;
  std::istringstream in(*reply);
  std::string word;
  uint32_t window = 0;
  double x = 0, y = 0, w = 0, h = 0;
  in >> word >> window >> x >> y >> w >> h;
  if (word != "geometry" || window == 0) return std::nullopt;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::optional<ax::Rect> rect;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    if (origin != nullptr) {
      rect = ax::Rect{origin->dst_x + x, origin->dst_y + y, w, h};
      std::free(origin);
    }
  }
  xcb_disconnect(c);
  return rect;
}

using quillbox::testing::WindowManager;

// Runs a shell command line; its exit status.
int shell(const std::string& line) { return std::system(line.c_str()); }

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<TestApp>();
    ASSERT_TRUE(app_->started()) << "the test application did not show its window";
    ASSERT_TRUE(poll_until([&] { return access_->is_process_trusted(); }, seconds(20)))
        << "the AT-SPI registry does not answer";
  }

  Ref copy(const Ref& element, std::string_view attribute, AxError* error = nullptr) {
    Ref value;
    const AxError e = access_->copy_attribute_value(element, attribute, value);
    if (error != nullptr) *error = e;
    return e == AxError::success ? value : nullptr;
  }

  std::optional<std::string> text(const Ref& element, std::string_view attribute) {
    return ax::string_utf8(copy(element, attribute));
  }

  Ref application() {
    Ref app = access_->create_application(app_->pid());
    EXPECT_EQ(access_->set_messaging_timeout(app, 1.0f), AxError::success);
    return app;
  }

  // Focuses a widget and waits until the adapter reports an element of the expected role as
  // focused; that element.
  Ref focus(const std::string& name, const std::string& role) {
    EXPECT_EQ(app_->command("focus " + name), "ok");
    const Ref app = application();
    Ref focused;
    poll_until([&] {
      focused = copy(app, ax::attr::focused_ui_element);
      return ax::type_id(focused) == ax::TypeId::element && text(focused, ax::attr::role) == role;
    });
    return focused;
  }

  std::optional<ax::Rect> bounds(const Ref& element, int64_t location, int64_t length,
                                 AxError* error = nullptr) {
    Ref range = access_->create_value(ax::Range{location, length});
    Ref value;
    const AxError e = access_->copy_parameterized_attribute_value(
        element, ax::attr::bounds_for_range, range, value);
    if (error != nullptr) *error = e;
    return e == AxError::success ? ax::rect_value(value) : std::nullopt;
  }

  std::unique_ptr<TestApp> app_;
  std::shared_ptr<ax::Accessibility> access_ = make_atspi_accessibility();
};

// Inside `outer`, with a pixel of slack for rounding.
bool inside(const ax::Rect& r, const ax::Rect& outer) {
  return r.x >= outer.x - 1 && r.y >= outer.y - 1 && r.x + r.width <= outer.x + outer.width + 1 &&
         r.y + r.height <= outer.y + outer.height + 1;
}

TEST_F(DesktopTest, FocusedElementRoleAndValuePerField) {
  struct Case {
    std::string widget;
    std::string role;
    std::optional<std::string> subrole;
    std::optional<std::string> value;  // none: the value must not be readable
  };
  const std::vector<Case> cases = {
      {"entry", "AXTextField", std::nullopt, "hello \xF0\x9F\x98\x80 world"},
      {"view", "AXTextArea", std::nullopt, "first line\nsecond line"},
      {"password", "AXTextField", "AXSecureTextField", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.widget);
    const Ref element = focus(c.widget, c.role);
    ASSERT_EQ(ax::type_id(element), ax::TypeId::element);
    EXPECT_EQ(text(element, ax::attr::role), c.role);
    EXPECT_EQ(text(element, ax::attr::subrole), c.subrole);
    AxError error = AxError::success;
    const Ref value = copy(element, ax::attr::value, &error);
    if (c.value) {
      EXPECT_EQ(ax::string_utf8(value), c.value);
    } else {
      EXPECT_NE(error, AxError::success);
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(copy(element, ax::attr::selected_text), nullptr);
      EXPECT_EQ(copy(element, ax::attr::selected_text_range), nullptr);
      EXPECT_FALSE(bounds(element, 0, 1).has_value());
    }
    // The frame lies on the widget.
    const std::optional<ax::Point> position = ax::point_value(copy(element, ax::attr::position));
    const std::optional<ax::Size> size = ax::size_value(copy(element, ax::attr::size));
    const std::optional<ax::Rect> widget = widget_rect(*app_, c.widget);
    ASSERT_TRUE(position && size && widget);
    EXPECT_NEAR(position->x, widget->x, 2);
    EXPECT_NEAR(position->y, widget->y, 2);
    EXPECT_NEAR(size->width, widget->width, 2);
    EXPECT_NEAR(size->height, widget->height, 2);
  }
}

TEST_F(DesktopTest, SelectionAndCaretInUtf16Units) {
  const Ref entry = focus("entry", "AXTextField");
  ASSERT_EQ(ax::type_id(entry), ax::TypeId::element);
  // "hello 😀 world": characters 0..12; the emoji is character 6 and UTF-16 units 6 and 7.
  struct Case {
    int start;
    int end;
    ax::Range range;
    std::string selected;
  };
  const std::vector<Case> cases = {
      {2, 5, {2, 3}, "llo"}, {6, 9, {6, 4}, "\xF0\x9F\x98\x80 w"},
      {9, 9, {10, 0}, ""},   {0, 0, {0, 0}, ""},
      {13, 13, {14, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    const std::string command =
        c.start == c.end ? "caret entry " + std::to_string(c.start)
                         : "select entry " + std::to_string(c.start) + " " + std::to_string(c.end);
    ASSERT_EQ(app_->command(command), "ok");
    std::optional<ax::Range> range;
    EXPECT_TRUE(poll_until(
        [&] {
          range = ax::range_value(copy(entry, ax::attr::selected_text_range));
          return range == c.range;
        },
        seconds(5)))
        << "answered "
        << (range ? std::to_string(range->location) + "," + std::to_string(range->length)
                  : "nothing");
    EXPECT_EQ(text(entry, ax::attr::selected_text), c.selected);
  }
}

TEST_F(DesktopTest, BoundsForRangeLieOnTheWidgetAndFollowTheText) {
  const Ref entry = focus("entry", "AXTextField");
  ASSERT_EQ(ax::type_id(entry), ax::TypeId::element);
  const std::optional<ax::Rect> widget = widget_rect(*app_, "entry");
  ASSERT_TRUE(widget);

  // Characters left to right: h, l (3), the emoji (6, two units), w (9), d (13).
  double last_x = -1;
  for (const int64_t unit : {0, 3, 6, 9, 13}) {
    SCOPED_TRACE(unit);
    const int64_t length = unit == 6 ? 2 : 1;
    const std::optional<ax::Rect> r = bounds(entry, unit, length);
    ASSERT_TRUE(r);
    EXPECT_TRUE(inside(*r, *widget))
        << r->x << "," << r->y << " " << r->width << "x" << r->height << " in " << widget->x << ","
        << widget->y << " " << widget->width << "x" << widget->height;
    EXPECT_GT(r->width, 0);
    EXPECT_GE(r->height, 4);
    EXPECT_GT(r->x, last_x);
    last_x = r->x;
  }
  // The insertion point: width 0, at the left edge of the character there, a line high.
  const std::optional<ax::Rect> caret = bounds(entry, 3, 0);
  const std::optional<ax::Rect> l = bounds(entry, 3, 1);
  ASSERT_TRUE(caret && l);
  EXPECT_EQ(caret->width, 0);
  EXPECT_NEAR(caret->x, l->x, 1);
  EXPECT_GE(caret->height, 4);
  EXPECT_TRUE(inside(*caret, *widget));
  // At the end of the text: right of the last character.
  const std::optional<ax::Rect> end = bounds(entry, 14, 0);
  const std::optional<ax::Rect> d = bounds(entry, 13, 1);
  ASSERT_TRUE(end && d);
  EXPECT_NEAR(end->x, d->x + d->width, 1);
  // Past the text: no place; negative: refused.
  EXPECT_EQ(bounds(entry, 14, 1), (ax::Rect{0, 0, 0, 0}));
  AxError error = AxError::success;
  EXPECT_FALSE(bounds(entry, -1, 1, &error));
  EXPECT_EQ(error, AxError::illegal_argument);

  // In the text view the second line lies below the first.
  const Ref view = focus("view", "AXTextArea");
  ASSERT_EQ(ax::type_id(view), ax::TypeId::element);
  const std::optional<ax::Rect> view_rect = widget_rect(*app_, "view");
  const std::optional<ax::Rect> first = bounds(view, 0, 1);
  const std::optional<ax::Rect> second = bounds(view, 11, 1);  // "s" of "second"
  ASSERT_TRUE(view_rect && first && second);
  EXPECT_TRUE(inside(*first, *view_rect));
  EXPECT_TRUE(inside(*second, *view_rect));
  EXPECT_GE(second->y, first->y + first->height - 1);
  EXPECT_NEAR(second->x, first->x, 2);
}

TEST_F(DesktopTest, CommandKeysReachTheFocusedEntryAsControlKeys) {
  const Ref entry = focus("entry", "AXTextField");
  ASSERT_EQ(ax::type_id(entry), ax::TypeId::element);
  // The application's own clipboard: what Cmd+V pastes is there before the key goes down.
  ASSERT_EQ(app_->command("clipboard PASTED"), "ok");
  ASSERT_EQ(app_->command("caret entry 13"), "ok");

  std::shared_ptr<Keyboard> keyboard = make_xtest_keyboard();
  const auto press = [&](VirtualKey key) {
    std::shared_ptr<EventSource> source =
        keyboard->create_event_source(EventSourceState::hid_system);
    ASSERT_NE(source, nullptr);
    for (bool down : {true, false}) {
      std::shared_ptr<KeyEvent> event = keyboard->create_keyboard_event(source, key, down);
      ASSERT_NE(event, nullptr);
      event->set_flags(kEventFlagCommand);
      keyboard->post(EventTap::hid, event);
      std::this_thread::sleep_for(milliseconds(15));
    }
  };

  // Cmd+V inserts the clipboard at the caret.
  press(kVirtualKeyV);
  const std::string pasted = "hello \xF0\x9F\x98\x80 worldPASTED";
  EXPECT_TRUE(poll_until([&] { return text(entry, ax::attr::value) == pasted; }, seconds(5)))
      << "value: " << text(entry, ax::attr::value).value_or("(none)");
  EXPECT_EQ(app_->command("text entry"), "text " + pasted);

  // Cmd+A then Cmd+V replaces the whole text; the keys carry no Control once they are up, so
  // a plain "v" then types a letter.
  press(kVirtualKeyA);
  press(kVirtualKeyV);
  EXPECT_TRUE(poll_until([&] { return text(entry, ax::attr::value) == "PASTED"; }, seconds(5)))
      << "value: " << text(entry, ax::attr::value).value_or("(none)");
  std::shared_ptr<EventSource> source = keyboard->create_event_source(EventSourceState::hid_system);
  for (bool down : {true, false}) {
    keyboard->post(EventTap::hid, keyboard->create_keyboard_event(source, kVirtualKeyV, down));
  }
  EXPECT_TRUE(poll_until([&] { return text(entry, ax::attr::value) == "PASTEDv"; }, seconds(5)))
      << "value: " << text(entry, ax::attr::value).value_or("(none)");
}

// Both ways to the front: without a window manager (raise and input focus), then with one
// (the _NET_ACTIVE_WINDOW request).
TEST_F(DesktopTest, WorkspaceFollowsTheFrontApplication) {
  std::shared_ptr<Workspace> workspace = make_ewmh_workspace();
  EXPECT_EQ(workspace->own_pid(), static_cast<int32_t>(getpid()));
  ASSERT_EQ(app_->command("focus entry"), "ok");

  std::shared_ptr<RunningApplication> front;
  ASSERT_TRUE(poll_until([&] {
    front = workspace->frontmost_application();
    return front && front->process_identifier() == app_->pid();
  }));
  EXPECT_EQ(front->bundle_identifier(), "QuillboxTestApp");
  EXPECT_EQ(front->localized_name(), "QuillboxTestApp");
  EXPECT_TRUE(front->is_active());
  EXPECT_FALSE(front->is_terminated());

  TestApp other(640, 400);
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.command("focus entry"), "ok");
  EXPECT_TRUE(poll_until([&] {
    auto f = workspace->frontmost_application();
    return f && f->process_identifier() == other.pid();
  }));
  EXPECT_FALSE(front->is_active());

  const auto bring_back = [&](const char* how) {
    SCOPED_TRACE(how);
    std::shared_ptr<RunningApplication> first = workspace->running_application(app_->pid());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->process_identifier(), app_->pid());
    EXPECT_TRUE(first->activate_with_options(activate_ignoring_other_apps));
    EXPECT_TRUE(poll_until([&] {
      auto f = workspace->frontmost_application();
      return f && f->process_identifier() == app_->pid();
    }));
    EXPECT_TRUE(first->is_active());
    // The accessibility side agrees: its window is active and its entry focused.
    const Ref app = application();
    EXPECT_TRUE(poll_until([&] {
      return ax::boolean_value(copy(app, ax::attr::frontmost)) == std::optional<bool>(true);
    }));
  };
  bring_back("no window manager");

  // A window manager: matchbox, on this display, until the end of the test.
  WindowManager wm("matchbox");
  const bool managed = wm.run();
  if (managed) {
    ASSERT_EQ(other.command("focus entry"), "ok");
    EXPECT_TRUE(poll_until([&] {
      auto f = workspace->frontmost_application();
      return f && f->process_identifier() == other.pid();
    }));
    bring_back("window manager");
  }
  wm.stop();
  EXPECT_TRUE(managed) << "the window manager did not start";

  // A process that is not running has no application; one that quit is terminated.
  const pid_t other_pid = other.pid();
  std::shared_ptr<RunningApplication> second = workspace->running_application(other_pid);
  ASSERT_NE(second, nullptr);
  other.stop();
  EXPECT_TRUE(second->is_terminated());
  EXPECT_EQ(workspace->running_application(other_pid), nullptr);
}

TEST_F(DesktopTest, AnApplicationThatDoesNotAnswerFailsWithinTheTimeout) {
  const Ref entry = focus("entry", "AXTextField");
  ASSERT_EQ(ax::type_id(entry), ax::TypeId::element);
  const Ref app = application();
  ASSERT_EQ(access_->set_messaging_timeout(app, 0.25f), AxError::success);
  ASSERT_EQ(access_->set_messaging_timeout(entry, 0.25f), AxError::success);

  // Each request below needs an answer of the application: the focus is asked every time, and
  // nothing else asked here was read before (the role was, and is answered as it was kept).
  ASSERT_EQ(kill(app_->pid(), SIGSTOP), 0);
  struct Case {
    const Ref* element;
    std::string_view attribute;
  };
  for (const Case& c :
       {Case{&app, ax::attr::focused_ui_element}, Case{&entry, ax::attr::position},
        Case{&entry, ax::attr::value}, Case{&entry, ax::attr::selected_text_range}}) {
    SCOPED_TRACE(std::string(c.attribute));
    const Clock::time_point start = Clock::now();
    AxError error = AxError::success;
    const Ref value = copy(*c.element, c.attribute, &error);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_EQ(error, AxError::cannot_complete);
    EXPECT_EQ(value, nullptr);
    // A D-Bus call's own default would wait 25 s; this one gives up after its 0.25 s.
    EXPECT_LT(took, seconds(3)) << took.count() << " ms";
    std::printf("%s of a stopped application failed after %lld ms\n",
                std::string(c.attribute).c_str(), static_cast<long long>(took.count()));
  }
  ASSERT_EQ(kill(app_->pid(), SIGCONT), 0);
  // It answers again once it runs.
  EXPECT_TRUE(poll_until([&] { return text(entry, ax::attr::role) == "AXTextField"; }));
}

// What one caret pass asks, in its order: the front application, its focused element, the
// element's role, selection and value, and the rectangle of the insertion point.
struct PassView {
  std::optional<int32_t> front_pid;
  std::optional<std::string> role;
  bool editable = false;  // it answers an editable ancestor
  std::optional<ax::Range> selection;
  std::optional<std::string> value;
  std::optional<ax::Rect> caret;
  bool operator==(const PassView&) const = default;
};

std::string describe(const PassView& v) {
  std::ostringstream out;
  out << "front " << (v.front_pid ? std::to_string(*v.front_pid) : "-") << ", role "
      << v.role.value_or("-") << (v.editable ? " (editable)" : "") << ", selection "
      << (v.selection
              ? std::to_string(v.selection->location) + "+" + std::to_string(v.selection->length)
              : "-")
      << ", value " << (v.value ? "'" + v.value->substr(0, 40) + "'" : "-") << ", caret ";
  if (v.caret) {
    out << v.caret->x << "," << v.caret->y << " " << v.caret->width << "x" << v.caret->height;
  } else {
    out << "-";
  }
  return out.str();
}

PassView pass_view(Platform& platform, pid_t pid) {
  PassView view;
  (void)platform.accessibility->is_process_trusted();  // a pass begins with it
  if (auto front = platform.workspace->frontmost_application()) {
    view.front_pid = front->process_identifier();
  }
  ax::Accessibility& access = *platform.accessibility;
  const Ref app = access.create_application(pid);
  (void)access.set_messaging_timeout(app, 1.0f);
  Ref focused;
  if (access.copy_attribute_value(app, ax::attr::focused_ui_element, focused) != AxError::success) {
    return view;
  }
  Ref value;
  if (access.copy_attribute_value(focused, ax::attr::role, value) == AxError::success) {
    view.role = ax::string_utf8(value);
  }
  value.reset();
  view.editable =
      access.copy_attribute_value(focused, ax::attr::editable_ancestor, value) == AxError::success;
  value.reset();
  if (access.copy_attribute_value(focused, ax::attr::selected_text_range, value) ==
      AxError::success) {
    view.selection = ax::range_value(value);
  }
  value.reset();
  if (access.copy_attribute_value(focused, ax::attr::value, value) == AxError::success) {
    view.value = ax::string_utf8(value);
  }
  if (view.selection) {
    Ref rect;
    const Ref range = access.create_value(ax::Range{view.selection->location, 0});
    if (access.copy_parameterized_attribute_value(focused, ax::attr::bounds_for_range, range,
                                                  rect) == AxError::success) {
      view.caret = ax::rect_value(rect);
    }
  }
  return view;
}

// The method calls that reach one process's AT-SPI application on the accessibility bus, as a
// monitor of the bus sees them (the bus copies every message that matches its rule to it).
class BusMonitor {
 public:
  explicit BusMonitor(pid_t pid) {
    a11y_ = open_accessibility_bus();
    if (a11y_ == nullptr) return;
    app_ = application_of(pid);
    if (app_.empty()) return;
    monitor_ = open_accessibility_bus();
    if (monitor_ == nullptr) return;
    filter_.start(monitor_,
                  [this](GDBusMessage* message, bool incoming) { return seen(message, incoming); });
    const std::string rule = "type='method_call',destination='" + app_ + "'";
    const gchar* rules[] = {rule.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) {
      g_variant_unref(reply);
      ready_ = true;
    }
  }
  ~BusMonitor() {
    filter_.stop();
    for (GDBusConnection* c : {monitor_, a11y_}) {
      if (c == nullptr) continue;
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  }
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  bool ready() const { return ready_; }

  // Another client connects to the accessibility bus and leaves again, as each assistive tool's
  // connection does.
  static void client_comes_and_goes() {
    if (GDBusConnection* c = open_accessibility_bus()) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  }

  // An event of an accessible object of this process, as the program's own windows send when
  // they are shown or hidden, from a connection of this process.
  void own_event() {
    g_dbus_connection_emit_signal(
        a11y_, nullptr, "/org/a11y/atspi/accessible/1", "org.a11y.atspi.Event.Object",
        "StateChanged",
        g_variant_new("(siiva{sv})", "showing", 1, 0, g_variant_new_int32(0), nullptr), nullptr);
    g_dbus_connection_flush_sync(a11y_, nullptr, nullptr);
  }

  // The calls the application received since the last count (their methods), up to a ping sent
  // now from another connection: the bus routed everything sent before that ping before it.
  std::vector<std::string> calls_until_now() {
    GVariant* pong = g_dbus_connection_call_sync(
        a11y_, app_.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (pong != nullptr) g_variant_unref(pong);
    std::vector<std::string> calls;
    poll_until([&] {
      std::lock_guard lock(mutex_);
      const auto ping = std::find(seen_.begin(), seen_.end(), "Ping");
      if (ping == seen_.end()) return false;
      calls.assign(seen_.begin(), ping);
      seen_.erase(seen_.begin(), ping + 1);
      return true;
    });
    return calls;
  }

 private:
  static GDBusConnection* open_accessibility_bus() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(session);
    if (reply == nullptr) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
    return c;
  }

  // The unique bus name of the process's application, as the registry lists it.
  std::string application_of(pid_t pid) {
    GVariant* children = g_dbus_connection_call_sync(
        a11y_, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
        "org.a11y.atspi.Accessible", "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (children == nullptr) return "";
    std::string found;
    GVariantIter* iter = nullptr;
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(children, "(a(so))", &iter);
    while (found.empty() && g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
      GVariant* owner = g_dbus_connection_call_sync(
          a11y_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new("(s)", bus), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (owner == nullptr) continue;
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (static_cast<pid_t>(owner_pid) == pid) found = bus;
    }
    g_variant_iter_free(iter);
    g_variant_unref(children);
    return found;
  }

  // Runs on the monitor connection's worker: records each call and keeps it from GDBus, which
  // must not answer a message a monitor only watches.
  GDBusMessage* seen(GDBusMessage* message, bool incoming) {
    if (!incoming) return message;
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const gchar* member = g_dbus_message_get_member(message);
      std::lock_guard lock(mutex_);
      seen_.emplace_back(member != nullptr ? member : "");
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* a11y_ = nullptr;
  GDBusConnection* monitor_ = nullptr;
  std::string app_;
  bool ready_ = false;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  ConnectionFilter filter_;
};

// A wait for changes (Platform::changes) on a thread of its own, begun at a count.
class ChangeWaiter {
 public:
  ChangeWaiter(Changes& changes, uint64_t seen)
      : changes_(changes), thread_([this, seen] {
          changes_.wait_while(seen);
          std::lock_guard lock(mutex_);
          returned_ = true;
          done_.notify_all();
        }) {}
  ~ChangeWaiter() {
    if (!returned_within(milliseconds(0))) changes_.notify();
    thread_.join();
  }
  bool returned_within(Clock::duration d) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, d, [&] { return returned_; });
  }

 private:
  Changes& changes_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool returned_ = false;
  std::thread thread_;
};

// A pass of kept answers leaves the count; a wait begun then lasts while nothing changes.
// (The application may still tell of late changes, its bounds, a last drawing: each ends a
// wait, and the pass after it asks again.) Tries until a wait has lasted 300 ms, or `limit`;
// that wait, or none.
std::unique_ptr<ChangeWaiter> lasting_wait(Platform& kept, pid_t pid, Clock::duration limit) {
  std::unique_ptr<ChangeWaiter> waiter;
  const bool lasts = poll_until(
      [&] {
        waiter.reset();
        const uint64_t seen = kept.changes->count();
        (void)pass_view(kept, pid);
        if (kept.changes->count() != seen) return false;
        waiter = std::make_unique<ChangeWaiter>(*kept.changes, seen);
        return !waiter->returned_within(milliseconds(300));
      },
      limit, milliseconds(50));
  if (!lasts) waiter.reset();
  return waiter;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& each : list) out += (out.empty() ? "" : " ") + each;
  return out;
}

// The adapters of the program keep what they learnt between passes. After each change in the
// application, the next pass that begins once the application has shown the change (it told of
// it and drew it: "settle") answers what adapters that keep nothing read at that moment. While
// nothing changes, a pass asks the application nothing, and under a window manager it leaves the
// count of changes as it was: a wait for changes then lasts until the next change. With no
// window manager and under one.
class KeptAnswers : public DesktopTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(KeptAnswers, FollowEveryChangeAtTheNextPass) {
  WindowManager manager(GetParam());
  ASSERT_TRUE(manager.run()) << "the window manager did not start";
  Platform kept = make_linux_desktop_platform(nullptr);
  const auto truth = [&] {
    Platform fresh = make_linux_desktop_platform(nullptr);
    return pass_view(fresh, app_->pid());
  };
  // Asked of the kept adapters only: a monitor of the bus counts what reaches the application.
  std::unique_ptr<BusMonitor> monitor;
  const bool managed = GetParam() != "none";
  // Begun once passes ask nothing; the next change ends it.
  std::unique_ptr<ChangeWaiter> waiter;
  const auto wait_for_the_next_change = [&] {
    waiter = lasting_wait(kept, app_->pid(), seconds(5));
    EXPECT_TRUE(waiter) << "no wait for changes lasted while nothing changed";
  };
  const auto next_pass_sees = [&](const std::string& what) {
    SCOPED_TRACE(what);
    PassView now = pass_view(kept, app_->pid());
    const PassView expected = truth();
    // The notices of a change the application has shown (its events, its drawing) reach this
    // process a moment after it: a pass that begins that moment sees the change. A notice that
    // is not followed is never made up for: nothing is asked again while nothing is told.
    if (now != expected) {
      poll_until([&] { return (now = pass_view(kept, app_->pid())) == expected; }, seconds(2),
                 milliseconds(10));
    }
    EXPECT_EQ(now, expected) << "kept:  " << describe(now) << "\nfresh: " << describe(expected);
    // Nothing changed: the passes after answer the same.
    for (int i = 0; i < 3; ++i) {
      const PassView again = pass_view(kept, app_->pid());
      EXPECT_EQ(again, expected) << "kept:  " << describe(again);
    }
    // With a window manager the front window's drawings are counted, and once the application
    // has done its own work (it may lay out and draw a while longer), passes ask it nothing
    // (without one, the application is asked for its focus every pass).
    if (monitor && GetParam() != "none") {
      std::string asked;
      const bool quiet = poll_until(
          [&] {
            (void)monitor->calls_until_now();
            for (int i = 0; i < 3; ++i) (void)pass_view(kept, app_->pid());
            asked = joined(monitor->calls_until_now());
            return asked.empty();
          },
          seconds(5), milliseconds(100));
      EXPECT_TRUE(quiet) << "asked in passes while nothing changed: " << asked;
      wait_for_the_next_change();
    }
    if (!managed) {
      // Without a window manager nothing tells of the input focus: every pass asks for it.
      const uint64_t before = kept.changes->count();
      (void)pass_view(kept, app_->pid());
      EXPECT_NE(kept.changes->count(), before);
    }
    return now;
  };
  const auto change = [&](const std::string& command) {
    ASSERT_EQ(app_->command(command), "ok") << command;
    ASSERT_EQ(app_->command("settle"), "ok") << command;
    if (waiter) {
      EXPECT_TRUE(waiter->returned_within(seconds(5))) << "no change seen after " << command;
      waiter.reset();
    }
  };
  // With the caret blinking (a drawing every 600 ms), passes at the program's rhythm ask the
  // application nothing: a blink is drawn inside the caret's place.
  // (A caret put anew starts blinking.)
  const auto blinking_asks_nothing = [&](const std::string& widget, int caret) {
    SCOPED_TRACE("caret blinking in the " + widget);
    if (GetParam() == "none") return;
    ASSERT_EQ(app_->command("blink 1"), "ok");
    change("caret " + widget + " " + std::to_string(caret - 1));
    change("caret " + widget + " " + std::to_string(caret));
    std::string asked;
    const bool quiet = poll_until(
        [&] {
          (void)pass_view(kept, app_->pid());
          (void)monitor->calls_until_now();
          for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(milliseconds(150));
            (void)pass_view(kept, app_->pid());
          }
          asked = joined(monitor->calls_until_now());
          return asked.empty();
        },
        seconds(6), milliseconds(10));
    EXPECT_TRUE(quiet) << "asked in passes while the caret blinked: " << asked;
    // Nor do the blinks end a wait for changes.
    wait_for_the_next_change();
    ASSERT_TRUE(waiter);
    EXPECT_FALSE(waiter->returned_within(milliseconds(1500))) << "a blink ended the wait";
    ASSERT_EQ(app_->command("blink 0"), "ok");
  };

  change("focus entry");
  ASSERT_TRUE(poll_until([&] { return truth().front_pid == app_->pid(); }));
  ASSERT_TRUE(poll_until([&] { return pass_view(kept, app_->pid()).role == "AXTextField"; }));
  // GTK stops blinking its caret after a while; until then each blink is a drawing.
  ASSERT_EQ(app_->command("blink 0"), "ok");
  (void)next_pass_sees("settled");
  monitor = std::make_unique<BusMonitor>(app_->pid());
  ASSERT_TRUE(monitor->ready()) << "no monitor of the accessibility bus";
  (void)next_pass_sees("watched");
  if (GetParam() != "none") {
    // Other clients of the bus come and go: nothing the application shows changed, and once
    // the application itself is still, passes ask it nothing.
    std::string asked;
    const bool quiet = poll_until(
        [&] {
          (void)monitor->calls_until_now();
          BusMonitor::client_comes_and_goes();
          std::this_thread::sleep_for(milliseconds(200));
          for (int i = 0; i < 3; ++i) (void)pass_view(kept, app_->pid());
          asked = joined(monitor->calls_until_now());
          return asked.empty();
        },
        seconds(5), milliseconds(100));
    EXPECT_TRUE(quiet) << "asked after a client came and went: " << asked;

    // This process's own accessible objects tell of a change: once a pass has learnt whose
    // connection sends them, they end no wait and the passes after ask the application nothing.
    const uint64_t before = kept.changes->count();
    monitor->own_event();
    ASSERT_TRUE(poll_until([&] { return kept.changes->count() != before; }))
        << "the event did not reach the adapters";
    // (Tried until one round holds: the application may still draw or tell of a late change.)
    std::string ended;
    const bool kept_waiting = poll_until(
        [&] {
          std::unique_ptr<ChangeWaiter> own_wait = lasting_wait(kept, app_->pid(), seconds(5));
          if (!own_wait) {
            ended = "no wait for changes lasted while nothing changed";
            return false;
          }
          (void)monitor->calls_until_now();
          monitor->own_event();
          if (own_wait->returned_within(milliseconds(500))) {
            ended = "an event of this process's own ended the wait";
            return false;
          }
          for (int i = 0; i < 3; ++i) (void)pass_view(kept, app_->pid());
          const std::string asked = joined(monitor->calls_until_now());
          ended = asked.empty() ? "" : "asked after an event of this process: " + asked;
          return asked.empty();
        },
        seconds(10), milliseconds(100));
    EXPECT_TRUE(kept_waiting) << ended;
  }

  change("caret entry 3");
  // The monitor sees what a pass after a change asks: it is not blind.
  (void)monitor->calls_until_now();
  EXPECT_EQ(pass_view(kept, app_->pid()).selection, (ax::Range{3, 0}));
  EXPECT_NE(joined(monitor->calls_until_now()), "");
  EXPECT_EQ(next_pass_sees("caret moved").selection, (ax::Range{3, 0}));
  blinking_asks_nothing("entry", 3);

  change("insert entry XYZ");
  const PassView typed = next_pass_sees("text typed");
  EXPECT_EQ(typed.value, "helXYZlo \xF0\x9F\x98\x80 world");
  EXPECT_EQ(typed.selection, (ax::Range{6, 0}));

  // The entry hides its text: a password field, whose text is not read any more.
  change("visibility entry 0");
  const PassView hidden = next_pass_sees("text hidden");
  EXPECT_EQ(hidden.role, "AXTextField");
  EXPECT_EQ(hidden.value, std::nullopt);
  change("visibility entry 1");
  EXPECT_EQ(next_pass_sees("text shown").value, typed.value);

  // Another field takes the focus.
  change("focus view");
  EXPECT_EQ(next_pass_sees("field switched").role, "AXTextArea");
  change("caret view 14");
  const PassView before_move = next_pass_sees("caret in the view");
  ASSERT_TRUE(before_move.caret);
  EXPECT_TRUE(before_move.editable);
  blinking_asks_nothing("view", 14);

  change("editable view 0");
  EXPECT_FALSE(next_pass_sees("view read-only").editable);
  change("editable view 1");
  EXPECT_TRUE(next_pass_sees("view editable").editable);

  // The window moves: every rectangle follows it.
  const std::optional<ax::Rect> where = widget_rect(*app_, "view");
  ASSERT_TRUE(where);
  change("move 300 260");
  ASSERT_TRUE(poll_until([&] {
    const std::optional<ax::Rect> now = widget_rect(*app_, "view");
    return now && now->x != where->x;
  }));
  const PassView moved = next_pass_sees("window moved");
  ASSERT_TRUE(moved.caret);
  const std::optional<ax::Rect> now = widget_rect(*app_, "view");
  EXPECT_NEAR(moved.caret->x - before_move.caret->x, now->x - where->x, 1);

  // A long wrapped paragraph, the caret in its middle; its lines are laid out while it settles.
  change("fill view 5000");
  const PassView filled = next_pass_sees("paragraph");
  EXPECT_EQ(filled.selection, (ax::Range{2500, 0}));

  // The view scrolls under a caret that stays: no event tells, the window draws.
  ASSERT_TRUE(filled.caret);
  change("scroll view 40");
  ASSERT_TRUE(poll_until([&] {
    const PassView fresh = truth();
    return fresh.caret && fresh.caret->y != filled.caret->y;
  }));
  change("settle");
  const PassView scrolled = next_pass_sees("view scrolled");
  ASSERT_TRUE(scrolled.caret);
  EXPECT_NE(scrolled.caret->y, filled.caret->y);

  // The start of the text grows and is laid out anew: the lines below it move down.
  change("enlarge view 2000");
  const PassView enlarged = next_pass_sees("text enlarged");
  ASSERT_TRUE(enlarged.caret);
  EXPECT_NE(enlarged.caret->y, scrolled.caret->y);

  // The application quits: the next pass finds no focused element.
  monitor.reset();
  const pid_t pid = app_->pid();
  app_->stop();
  if (waiter) {
    EXPECT_TRUE(waiter->returned_within(seconds(5))) << "no change seen when the application quit";
    waiter.reset();
  }
  PassView gone;
  poll_until([&] { return !(gone = pass_view(kept, pid)).role; }, seconds(2), milliseconds(10));
  EXPECT_EQ(gone.role, std::nullopt) << describe(gone);
  EXPECT_EQ(gone.caret, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Managers, KeptAnswers, ::testing::Values("none", "openbox"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// The accessibility bus of this session goes away while passes are kept: the wait for changes
// ends, and the passes after it find the field gone.
TEST_F(DesktopTest, ALostAccessibilityBusEndsAWaitForChanges) {
  WindowManager manager("openbox");
  ASSERT_TRUE(manager.run()) << "the window manager did not start";
  Platform kept = make_linux_desktop_platform(nullptr);
  ASSERT_EQ(app_->command("blink 0"), "ok");
  ASSERT_EQ(app_->command("focus entry"), "ok");
  ASSERT_TRUE(poll_until([&] { return pass_view(kept, app_->pid()).role == "AXTextField"; }));
  std::unique_ptr<ChangeWaiter> waiter = lasting_wait(kept, app_->pid(), seconds(10));
  ASSERT_TRUE(waiter) << "no wait for changes lasted while nothing changed";
  // The bus daemon of this session (its address lies in the session's runtime directory).
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  ASSERT_EQ(shell("pkill -KILL -f '[a]ccessibility.conf.*" + std::string(runtime) + "/'"), 0);
  EXPECT_TRUE(waiter->returned_within(seconds(5))) << "the lost bus ended no wait";
  waiter.reset();
  // Untrusted, or trusted again on a bus the session started anew, where the application (whose
  // bridge spoke to the lost one) is not: either way its field is gone.
  EXPECT_TRUE(poll_until([&] { return !pass_view(kept, app_->pid()).role; }, seconds(5)));
  // Until the session's bus launcher has seen its bus end, it still gives out the lost bus's
  // address (on the root window too), and an application started then joins no bus: the test
  // ends once a new adapter finds a bus and its registry again, started anew by the session.
  EXPECT_TRUE(
      poll_until([] { return make_atspi_accessibility()->is_process_trusted(); }, seconds(20)))
      << "the session did not start an accessibility bus anew";
}

TEST(DesktopAccessibility, ElementsOfOtherKindsAndMissingApplications) {
  std::shared_ptr<ax::Accessibility> access = make_atspi_accessibility();
  ASSERT_TRUE(poll_until([&] { return access->is_process_trusted(); }, seconds(20)));
  Ref value;
  // A value is not an element.
  const Ref range = access->create_value(ax::Range{0, 1});
  EXPECT_EQ(access->copy_attribute_value(range, ax::attr::role, value), AxError::illegal_argument);
  EXPECT_EQ(access->set_messaging_timeout(range, 1), AxError::illegal_argument);
  // A process with no accessible application.
  const Ref app = access->create_application(999999);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(access->set_messaging_timeout(app, -1), AxError::illegal_argument);
  EXPECT_EQ(access->set_messaging_timeout(app, 0), AxError::success);
  EXPECT_EQ(access->copy_attribute_value(app, ax::attr::focused_ui_element, value),
            AxError::cannot_complete);
  EXPECT_EQ(value, nullptr);
  // Full accessibility cannot reach a process that has no application on the bus; nothing else
  // can be set, and there are no text markers.
  const Ref yes = access->create_boolean(true);
  EXPECT_EQ(access->set_attribute_value(app, ax::attr::manual_accessibility, yes),
            AxError::cannot_complete);
  EXPECT_EQ(access->set_attribute_value(app, ax::attr::enhanced_user_interface, yes),
            AxError::attribute_unsupported);
  EXPECT_FALSE(access->lookup_end_marker_function());
}

}  // namespace
}  // namespace quillbox::platform::linux_os
