// The shipped Linux adapters other than the credential store: what each unavailable facility
// answers, and that the privacy pane starts no process.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/linux_platform.h"

namespace quillbox::platform::linux_os {
namespace {

TEST(LinuxAccessibility, NeverTrustedAndEveryRequestIsRefused) {
  auto ax = make_unavailable_accessibility();
  EXPECT_FALSE(ax->is_process_trusted());
  EXPECT_FALSE(ax->is_process_trusted_with_options(true));
  const ax::Ref app = ax->create_application(getpid());
  ASSERT_EQ(ax::type_id(app), ax::TypeId::element);
  ax::Ref out;
  EXPECT_EQ(ax->copy_attribute_value(app, ax::attr::focused_ui_element, out),
            ax::AxError::api_disabled);
  const ax::Ref range = ax->create_value(ax::Range{0, 1});
  EXPECT_EQ(ax::range_value(range), (ax::Range{0, 1}));
  EXPECT_EQ(ax->copy_parameterized_attribute_value(app, ax::attr::bounds_for_range, range, out),
            ax::AxError::api_disabled);
  EXPECT_EQ(ax->set_attribute_value(app, ax::attr::frontmost, ax->create_boolean(true)),
            ax::AxError::api_disabled);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(ax->lookup_end_marker_function());
}

TEST(LinuxWorkspace, NoFrontApplicationAndNothingToActivate) {
  auto workspace = make_unavailable_workspace();
  EXPECT_EQ(workspace->frontmost_application(), nullptr);
  EXPECT_EQ(workspace->running_application(getpid()), nullptr);
  EXPECT_EQ(workspace->own_pid(), getpid());
}

TEST(LinuxClipboardAndKeys, Unavailable) {
  EXPECT_EQ(make_unavailable_clipboard()->general_pasteboard(), nullptr);
  auto keyboard = make_unavailable_keyboard();
  auto source = keyboard->create_event_source(EventSourceState::hid_system);
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(keyboard->create_keyboard_event(source, kVirtualKeyV, true), nullptr);
}

// The threads of this process.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// With `open` and `xdg-open` on the search path that would leave a mark, the request answers
// an error, leaves no mark and has started no child process.
TEST(LinuxPrivacy, AnswersUnavailableAndStartsNothing) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qb-privacy-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto mark = dir / "started";
  for (const char* name : {"open", "xdg-open", "openvt"}) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  // Orphans come to this process: a process started through a child that has already ended
  // is a child of ours too.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const int threads_before = thread_count();

  auto answer = make_privacy_settings()->open_accessibility_pane();
  EXPECT_FALSE(answer.ok());
  if (!answer.ok()) {
    EXPECT_FALSE(answer.error().message.empty());
  }
  // Nothing started remains, and nothing is left behind that could start one later.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child process was started";
  EXPECT_EQ(thread_count(), threads_before) << "a thread was left running";
  EXPECT_FALSE(std::filesystem::exists(mark));

  prctl(PR_SET_CHILD_SUBREAPER, 0);
  setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(LinuxPlatform, BundleHasEveryFacility) {
  const Platform p = make_linux_platform();
  EXPECT_NE(p.accessibility, nullptr);
  EXPECT_NE(p.workspace, nullptr);
  EXPECT_NE(p.clipboard, nullptr);
  EXPECT_NE(p.keyboard, nullptr);
  EXPECT_NE(p.credentials, nullptr);
  EXPECT_NE(p.privacy, nullptr);
}

}  // namespace
}  // namespace quillbox::platform::linux_os
