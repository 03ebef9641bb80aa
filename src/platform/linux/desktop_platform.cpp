#include "platform/linux/desktop_platform.h"

#include <utility>

#include "platform/linux/linux_platform.h"

namespace quillbox::platform::linux_os {

Platform make_linux_desktop_platform(std::shared_ptr<Clipboard> clipboard) {
  Platform platform = make_linux_platform();
  // The workspace's X events tell the Accessibility adapter when the front window moved.
  auto windows = std::make_shared<WindowEvents>();
  platform.accessibility = make_atspi_accessibility(windows);
  platform.workspace = make_ewmh_workspace(windows);
  platform.keyboard = make_xtest_keyboard();
  if (clipboard) platform.clipboard = std::move(clipboard);
  return platform;
}

}  // namespace quillbox::platform::linux_os
