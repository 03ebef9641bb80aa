// The accessibility adapter against applications of other toolkits from Debian, started the
// ordinary way: Chromium (none of its own accessibility switches), which joins the accessibility
// bus with the session's switch on and exposes its page's text fields once full accessibility is
// asked for its application; a Qt 5 editor, whose blinking caret must not count as a change.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

#include "platform/linux/desktop_platform.h"
#include "platform/linux/wait_until.h"
#include "platform/utf16.h"
#include "window_manager.h"

namespace quillbox::platform::linux_os {
namespace {

using ax::AxError;
using ax::Ref;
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

// A program in its own process group, its output thrown away.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      unsetenv("NO_AT_BRIDGE");
      std::vector<const char*> argv;
      for (const std::string& arg : args) argv.push_back(arg.c_str());
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execvp(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    const Clock::time_point end = Clock::now() + seconds(10);
    while (waitpid(pid_, nullptr, WNOHANG) == 0 && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, WNOHANG);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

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

std::filesystem::path fresh_dir(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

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
  last.found = wait_until(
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
  const std::filesystem::path dir = fresh_dir("qb-chromium-" + field.name);
  std::shared_ptr<ax::Accessibility> access = make_atspi_accessibility();
  ASSERT_TRUE(wait_until([&] { return access->is_process_trusted(); }, seconds(20)));
  // The session's switch is on, the screen reader's never touched.
  EXPECT_EQ(session_status("IsEnabled"), std::optional<bool>(true));
  EXPECT_EQ(session_status("ScreenReaderEnabled"), std::optional<bool>(false));

  Child chromium(chromium_on_page(dir, field.body));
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
  std::filesystem::remove_all(dir);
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

// A Qt 5 editor from Debian (FeatherPad) under a window manager, its caret blinking in its text:
// the caret is found, and once passes keep their answers, a wait for changes lasts through the
// blinks (each one a drawing around the caret, over the line's height).
TEST(OtherToolkits, AQtEditorsCaretIsFoundAndItsBlinksEndNoWaitForChanges) {
  if (!installed("featherpad")) GTEST_SKIP() << "featherpad is not installed";
  quillbox::testing::WindowManager manager("openbox");
  ASSERT_TRUE(manager.run([] { return true; })) << "the window manager did not start";
  const std::filesystem::path dir = fresh_dir("qb-qt");
  std::ofstream(dir / "note.txt") << "hello qt\n";
  Platform platform = make_linux_desktop_platform(nullptr);
  ax::Accessibility& access = *platform.accessibility;
  ASSERT_TRUE(wait_until([&] { return access.is_process_trusted(); }, seconds(20)));
  Child editor({"featherpad", "--standalone", (dir / "note.txt").string()});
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
  ASSERT_TRUE(wait_until([&] {
    pass();
    return caret.has_value();
  })) << "no caret found in the editor";

  // Waits begun after a pass of kept answers, until one lasts 2 s: four blinks at Qt's rhythm.
  // (The editor may still draw its status bar and tell of late changes a while after it starts.)
  std::string ended;
  const bool lasted = wait_until(
      [&] {
        const uint64_t seen = platform.changes->count();
        pass();
        if (platform.changes->count() != seen) return false;
        auto wait = std::async(std::launch::async, [&] { platform.changes->wait_while(seen); });
        const bool lasts = wait.wait_for(seconds(2)) == std::future_status::timeout;
        if (lasts) platform.changes->notify();
        return lasts;
      },
      seconds(30), milliseconds(100));
  EXPECT_TRUE(lasted) << "every wait for changes ended while the caret only blinked";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillbox::platform::linux_os
