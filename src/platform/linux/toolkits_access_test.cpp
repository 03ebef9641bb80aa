// The accessibility adapter against applications of other toolkits from Debian, started the
// ordinary way: Chromium (none of its own accessibility switches), which joins the accessibility
// bus with the session's switch on and exposes its page's text fields once full accessibility is
// asked for its application; a Qt 5 editor, whose blinking caret must not count as a change.
// Also the desktop session they start in, as far as their bridges depend on it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/linux/desktop_platform.h"
#include "platform/utf16.h"
#include "poll_until.h"
#include "window_manager.h"

namespace quillbox::platform::linux_os {
namespace {

using ax::AxError;
using ax::Ref;
using quillbox::testing::ChildOptions;
using quillbox::testing::ChildProcess;
using quillbox::testing::poll_until;
using quillbox::testing::Stream;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A boolean of org.a11y.Status on the session bus; absent when it cannot be read.
std::optional<bool> session_status(const char* name) {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  g_object_unref(session);
  if (reply == nullptr) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::optional<bool> value;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) value = g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return value;
}

// The accessibility bus's address, as org.a11y.Bus answers it on the session bus.
std::optional<std::string> accessibility_bus_address() {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(session);
  if (reply == nullptr) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::optional<std::string> value(address);
  g_variant_unref(reply);
  return value;
}

// A connection of the test's own to the display.
class XConnection {
 public:
  XConnection() : c_(xcb_connect(nullptr, nullptr)) {}
  ~XConnection() { xcb_disconnect(c_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

  // The value of `window`'s property `name` of `type` (all of it, as bytes); none when unset.
  std::optional<std::string> property(xcb_window_t window, const char* name, xcb_atom_t type) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (atom == nullptr) return std::nullopt;
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, atom->atom, type, 0, 4096), nullptr);
    std::free(atom);
    std::optional<std::string> value;
    if (p != nullptr && p->type == type) {
      value.emplace(static_cast<const char*>(xcb_get_property_value(p)),
                    static_cast<std::size_t>(xcb_get_property_value_length(p)));
    }
    std::free(p);
    return value;
  }

  // A 32-bit value of `window`'s property `name` of `type`.
  std::optional<uint32_t> cardinal(xcb_window_t window, const char* name, xcb_atom_t type) {
    const std::optional<std::string> bytes = property(window, name, type);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    uint32_t value = 0;
    std::memcpy(&value, bytes->data(), 4);
    return value;
  }

 private:
  xcb_connection_t* c_;
};

// Counts the drawings of one window (X DAMAGE, every rectangle reported; the rectangles of one
// drawing come together and count once), on a thread of its own from its start to its end.
class Drawings {
 public:
  explicit Drawings(xcb_window_t window) {
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(x_.get(), &xcb_damage_id);
    if (!x_.ok() || damage == nullptr || damage->present == 0) return;
    std::free(xcb_damage_query_version_reply(x_.get(), xcb_damage_query_version(x_.get(), 1, 1),
                                             nullptr));
    const uint8_t notify = damage->first_event + XCB_DAMAGE_NOTIFY;
    const xcb_damage_damage_t id = xcb_generate_id(x_.get());
    if (xcb_request_check(x_.get(), xcb_damage_create_checked(
                                        x_.get(), id, window,
                                        XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES)) != nullptr) {
      return;
    }
    watching_ = true;
    thread_ = std::thread([this, notify] {
      pollfd p{xcb_get_file_descriptor(x_.get()), POLLIN, 0};
      while (!stop_.load() && x_.ok()) {
        (void)poll(&p, 1, 50);
        while (xcb_generic_event_t* event = xcb_poll_for_event(x_.get())) {
          if ((event->response_type & 0x7F) == notify) {
            const auto* e = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
            if ((e->level & 0x80) == 0) count_.fetch_add(1);  // the drawing's last rectangle
          }
          std::free(event);
        }
      }
    });
  }
  ~Drawings() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  Drawings(const Drawings&) = delete;
  Drawings& operator=(const Drawings&) = delete;

  bool watching() const { return watching_; }
  uint64_t count() const { return count_.load(); }

 private:
  XConnection x_;
  bool watching_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

// A program in its own process group (what it starts ends with it), its output thrown away, its
// accessibility bridge on.
const ChildOptions kQuietGroup{.env = {{"NO_AT_BRIDGE", std::nullopt}},
                               .out = Stream::null(),
                               .err = Stream::null(),
                               .own_group = true};

// Chromium on a page whose `body` has a field that takes the focus.
std::vector<std::string> chromium_on_page(const std::filesystem::path& dir,
                                          const std::string& body) {
  const std::filesystem::path page = dir / "page.html";
  std::ofstream(page) << "<html><body>" << body << "</body></html>";
  std::vector<std::string> args = {"chromium", "--no-first-run", "--no-default-browser-check",
                                   "--password-store=basic", "--disable-gpu"};
  if (geteuid() == 0) args.emplace_back("--no-sandbox");  // Chromium refuses root otherwise
  args.push_back("--user-data-dir=" + (dir / "profile").string());
  args.push_back("file://" + page.string());
  return args;
}

bool installed(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A directory of the test's own, removed with it: tests of other runs on this machine may be
// under way at the same time, and Chromium hands its page to a browser that runs on the same
// profile (on whichever display that is) and ends.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / name).string() + ".XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;  // what a program still writes there may race the removal
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Waits until the application's focused element has `role` and `text` (with an empty `role`:
// `text`, and an editable ancestor whatever its role); what it had last.
struct Focused {
  bool found = false;
  std::optional<std::string> role;
  std::optional<std::string> text;
  bool editable_ancestor = false;
  int error = 0;
};

std::optional<std::string> string_of(ax::Accessibility& access, const Ref& element,
                                     std::string_view attribute) {
  Ref value;
  if (access.copy_attribute_value(element, attribute, value) != AxError::success) {
    return std::nullopt;
  }
  const auto* text = dynamic_cast<const ax::String*>(value.get());
  if (text == nullptr) return std::nullopt;
  return utf16_to_utf8(text->utf16());
}

Focused wait_for_focused(ax::Accessibility& access, const Ref& app, const std::string& role,
                         const std::string& text) {
  Focused last;
  last.found = poll_until(
      [&] {
        Ref focused;
        const AxError error =
            access.copy_attribute_value(app, ax::attr::focused_ui_element, focused);
        last.error = static_cast<int>(error);
        if (error != AxError::success) return false;
        last.role = string_of(access, focused, ax::attr::role);
        last.text = string_of(access, focused, ax::attr::value);
        Ref ancestor;
        last.editable_ancestor = access.copy_attribute_value(focused, ax::attr::editable_ancestor,
                                                             ancestor) == AxError::success;
        if (role.empty()) return last.editable_ancestor && last.text == text;
        return last.role == role && last.text == text;
      },
      seconds(45));
  return last;
}

// A field of a page in Chromium, and what the focused element answers once exposed.
struct ChromiumField {
  std::string name;
  std::string body;
  std::string role;  // empty: any role, editable by its editable ancestor
  std::string text;
};

void PrintTo(const ChromiumField& field, std::ostream* out) { *out << field.name; }

class ChromiumFields : public ::testing::TestWithParam<ChromiumField> {};

TEST_P(ChromiumFields, AreExposedOnceFullAccessibilityIsAskedForTheirApplication) {
  if (!installed("chromium")) GTEST_SKIP() << "chromium is not installed";
  const ChromiumField& field = GetParam();
  const ScratchDir dir("qb-chromium-" + field.name);
  ASSERT_FALSE(dir.path().empty());
  std::shared_ptr<ax::Accessibility> access = make_atspi_accessibility();
  ASSERT_TRUE(poll_until([&] { return access->is_process_trusted(); }, seconds(20)));
  // The session's switch is on, the screen reader's never touched.
  EXPECT_EQ(session_status("IsEnabled"), std::optional<bool>(true));
  EXPECT_EQ(session_status("ScreenReaderEnabled"), std::optional<bool>(false));

  ChildProcess chromium(chromium_on_page(dir.path(), field.body), kQuietGroup);
  ASSERT_GT(chromium.pid(), 0);
  Ref app = access->create_application(chromium.pid());
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(access->set_messaging_timeout(app, 2.0f), AxError::success);
  // Asked while Chromium is still starting, before it joined the bus: asked again once it has.
  EXPECT_NE(access->set_attribute_value(app, ax::attr::manual_accessibility,
                                        access->create_boolean(true)),
            AxError::success);
  const Focused focused = wait_for_focused(*access, app, field.role, field.text);
  EXPECT_TRUE(focused.found) << "focused role " << focused.role.value_or("-") << ", text "
                             << focused.text.value_or("-") << ", editable ancestor "
                             << focused.editable_ancestor;
}

INSTANTIATE_TEST_SUITE_P(
    Chromium, ChromiumFields,
    ::testing::Values(ChromiumField{"textarea",
                                    "<textarea autofocus cols=40 rows=4>hello chromium</textarea>",
                                    "AXTextArea", "hello chromium"},
                      ChromiumField{"contenteditable",
                                    "<div id=e contenteditable>hello editable</div>"
                                    "<script>document.getElementById('e').focus()</script>",
                                    "", "hello editable"}),
    [](const ::testing::TestParamInfo<ChromiumField>& info) { return info.param.name; });

// The session keeps what a client left on the root window after it has gone, as a desktop's X
// server does while its session lasts. The accessibility bus's launcher sets the bus's address
// there (AT_SPI_BUS) when it starts the bus, and leaves the display at once; Qt 5's bridge joins
// the bus only when it finds that address as its application starts.
TEST(DesktopSession, KeepsTheAccessibilityBusAddressOnTheRootWindow) {
  std::shared_ptr<ax::Accessibility> access = make_atspi_accessibility();
  ASSERT_TRUE(poll_until([&] { return access->is_process_trusted(); }, seconds(20)));
  const std::optional<std::string> address = accessibility_bus_address();
  ASSERT_TRUE(address.has_value());
  XConnection x;
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x.property(x.root(), "AT_SPI_BUS", XCB_ATOM_STRING), address);
}

// A Qt 5 editor from Debian (FeatherPad) under a window manager, its caret blinking in its text:
// the caret is found, and once passes keep their answers, a wait for changes lasts through the
// blinks (each one a drawing around the caret, over the line's height).
TEST(OtherToolkits, AQtEditorsCaretIsFoundAndItsBlinksEndNoWaitForChanges) {
  if (!installed("featherpad")) GTEST_SKIP() << "featherpad is not installed";
  quillbox::testing::WindowManager manager("openbox");
  ASSERT_TRUE(manager.run()) << "the window manager did not start";
  const ScratchDir dir("qb-qt");
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() / "note.txt") << "hello qt\n";
  Platform platform = make_linux_desktop_platform(nullptr);
  ax::Accessibility& access = *platform.accessibility;
  ASSERT_TRUE(poll_until([&] { return access.is_process_trusted(); }, seconds(20)));
  XConnection x;
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(x.property(x.root(), "AT_SPI_BUS", XCB_ATOM_STRING), accessibility_bus_address())
      << "Qt's bridge finds the accessibility bus by the root window's address";
  ChildProcess editor({"featherpad", "--standalone", (dir.path() / "note.txt").string()},
                      kQuietGroup);
  ASSERT_GT(editor.pid(), 0);
  const Ref app = access.create_application(editor.pid());
  ASSERT_EQ(access.set_messaging_timeout(app, 2.0f), AxError::success);
  const Focused focused = wait_for_focused(access, app, "AXTextArea", "hello qt\n");
  ASSERT_TRUE(focused.found) << "focused role " << focused.role.value_or("-") << ", text "
                             << focused.text.value_or("-") << ", error " << focused.error;

  // One pass of the caret loop: the front application, its focused field, the caret's place.
  std::optional<ax::Rect> caret;
  const auto pass = [&] {
    caret.reset();
    (void)access.is_process_trusted();
    const auto front = platform.workspace->frontmost_application();
    if (!front || front->process_identifier() != editor.pid()) return;
    Ref element;
    if (access.copy_attribute_value(app, ax::attr::focused_ui_element, element) !=
        AxError::success) {
      return;
    }
    Ref range = access.create_value(ax::Range{0, 0});
    Ref rect;
    if (access.copy_parameterized_attribute_value(element, ax::attr::bounds_for_range, range,
                                                  rect) == AxError::success) {
      caret = ax::rect_value(rect);
    }
  };
  ASSERT_TRUE(poll_until([&] {
    pass();
    return caret.has_value();
  })) << "no caret found in the editor";

  // The editor's window, the active one, whose drawings are its caret's blinks once it has
  // finished starting.
  xcb_window_t window = XCB_NONE;
  ASSERT_TRUE(poll_until([&] {
    window = x.cardinal(x.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW).value_or(XCB_NONE);
    return window != XCB_NONE && x.cardinal(window, "_NET_WM_PID", XCB_ATOM_CARDINAL) ==
                                     static_cast<uint32_t>(editor.pid());
  })) << "the editor's window is not the active one";
  const Drawings drawings(window);
  ASSERT_TRUE(drawings.watching());

  // Waits begun after a pass of kept answers, until one lasts through four drawings of the
  // window: Qt draws its caret anew at each blink, and any other drawing would end the wait.
  // The editor may still draw its status bar and tell of late changes a while after it starts;
  // such a wait ends, and the next begins after the next pass of kept answers.
  constexpr uint64_t kBlinks = 4;
  const Clock::time_point end = Clock::now() + seconds(30);
  int waits = 0;
  bool lasted = false;
  uint64_t most_drawn = 0;  // in one wait
  while (!lasted && Clock::now() < end) {
    const uint64_t seen = platform.changes->count();
    pass();
    if (platform.changes->count() != seen) {
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    ++waits;
    const uint64_t drawn = drawings.count();
    auto wait = std::async(std::launch::async, [&] { platform.changes->wait_while(seen); });
    bool ended = false;
    while (!(ended = wait.wait_for(milliseconds(20)) == std::future_status::ready) &&
           drawings.count() < drawn + kBlinks && Clock::now() < end) {
    }
    const uint64_t drawn_now = drawings.count() - drawn;
    most_drawn = std::max(most_drawn, drawn_now);
    lasted = !ended && drawn_now >= kBlinks;
    if (!ended) platform.changes->notify();
  }
  EXPECT_TRUE(lasted) << waits << " waits for changes, each ended before " << kBlinks
                      << " drawings of the editor's window (at most " << most_drawn << " in one)";
}

}  // namespace
}  // namespace quillbox::platform::linux_os
