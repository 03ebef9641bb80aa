// The desktop adapters in a Wayland session with Xwayland (sway or mutter, headless:
// tests/support/with-compositor.sh), beside the GTK 3 test application (desktop_test_app.cpp)
// drawn by the compositor itself (GDK_BACKEND=wayland) and through Xwayland (GDK_BACKEND=x11).
// While a client of the compositor's own has the focus, the window manager names no active
// window, and AT-SPI gives its positions relative to its window.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "platform/linux/desktop_platform.h"
#include "poll_until.h"

namespace quillbox::platform::linux_os {
namespace {

using quillbox::testing::ChildProcess;
using quillbox::testing::poll_until;
using quillbox::testing::Stream;
using std::chrono::seconds;

// The test application on the display `backend` names, its accessibility bridge on.
class Editor {
 public:
  explicit Editor(const std::string& backend)
      : child_({QB_DESKTOP_TEST_APP},
               {.env = {{"NO_AT_BRIDGE", std::nullopt}, {"GDK_BACKEND", backend}},
                .in = Stream::pipe(),
                .out = Stream::pipe()}) {
    const std::optional<std::string> ready = child_.read_line(seconds(20));
    ready_ = ready && ready->rfind("ready ", 0) == 0;
  }
  ~Editor() {
    if (!child_.started()) return;
    (void)child_.write("quit\n");
    if (!child_.wait_exit(seconds(5))) child_.signal(SIGKILL);
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return child_.pid(); }
  std::optional<std::string> command(const std::string& line) {
    if (!child_.write(line + "\n")) return std::nullopt;
    return child_.read_line(seconds(10));
  }

 private:
  ChildProcess child_;
  bool ready_ = false;
};

class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr)
        << "runs in a Wayland session (tests/support/with-compositor.sh)";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the session has no Xwayland";
    // Connected (and listening for the focus events) before the editor starts.
    ASSERT_TRUE(
        poll_until([&] { return platform_.accessibility->is_process_trusted(); }, seconds(20)))
        << "the AT-SPI registry does not answer";
  }

  // Waits until the workspace's front application is `pid`'s; that application.
  std::shared_ptr<RunningApplication> front_of(pid_t pid) {
    std::shared_ptr<RunningApplication> front;
    poll_until([&] {
      front = platform_.workspace->frontmost_application();
      return front && front->process_identifier() == pid;
    });
    return front && front->process_identifier() == pid ? front : nullptr;
  }

  // The focused element's value, asked of `pid`'s application element.
  std::optional<std::string> focused_value(pid_t pid) {
    ax::Ref app = platform_.accessibility->create_application(pid);
    std::optional<std::string> value;
    poll_until([&] {
      ax::Ref element;
      if (platform_.accessibility->copy_attribute_value(app, ax::attr::focused_ui_element,
                                                        element) != ax::AxError::success) {
        return false;
      }
      ax::Ref text;
      if (platform_.accessibility->copy_attribute_value(element, ax::attr::value, text) !=
          ax::AxError::success) {
        return false;
      }
      value = ax::string_utf8(text);
      return value.has_value();
    });
    return value;
  }

  Platform platform_ = make_linux_desktop_platform(nullptr);
};

TEST_F(WaylandSession, ANativeEditorWithTheFocusIsInFrontWithItsFieldAndNoScreenPositions) {
  Editor editor("wayland");
  ASSERT_TRUE(editor.ready()) << "the editor did not show its window";
  ASSERT_EQ(editor.command("focus view"), "ok");
  const std::shared_ptr<RunningApplication> front = front_of(editor.pid());
  ASSERT_NE(front, nullptr) << "the editor never came to the front";
  EXPECT_FALSE(front->on_this_screen());
  EXPECT_TRUE(front->is_active());
  EXPECT_FALSE(front->is_terminated());
  // Nothing here can bring it forward: the request is refused rather than sent nowhere.
  EXPECT_FALSE(front->activate_with_options(activate_ignoring_other_apps));
  const std::shared_ptr<RunningApplication> by_pid =
      platform_.workspace->running_application(editor.pid());
  ASSERT_NE(by_pid, nullptr);
  EXPECT_FALSE(by_pid->on_this_screen());
  // The focused field is read as usual.
  EXPECT_EQ(focused_value(editor.pid()), "first line\nsecond line");

  // Once it has quit, it is no longer in front.
  editor.command("quit");
  EXPECT_TRUE(poll_until([&] {
    const std::shared_ptr<RunningApplication> now = platform_.workspace->frontmost_application();
    return !now || now->process_identifier() != editor.pid();
  }));
}

TEST_F(WaylandSession, AnXwaylandEditorWithTheFocusHasScreenPositions) {
  Editor editor("x11");
  ASSERT_TRUE(editor.ready()) << "the editor did not show its window";
  ASSERT_EQ(editor.command("focus entry"), "ok");
  const std::shared_ptr<RunningApplication> front = front_of(editor.pid());
  ASSERT_NE(front, nullptr) << "the editor never came to the front";
  EXPECT_TRUE(front->on_this_screen());
  EXPECT_EQ(focused_value(editor.pid()), "hello \xF0\x9F\x98\x80 world");
}

}  // namespace
}  // namespace quillbox::platform::linux_os
