#include "platform/linux/desktop_platform.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/linux_platform.h"

namespace quillbox::platform::linux_os {

DesktopChanges::DesktopChanges() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DesktopChanges::~DesktopChanges() {
  if (wake_ >= 0) ::close(wake_);
}

void DesktopChanges::notify() {
  count_.fetch_add(1);
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void DesktopChanges::add_source(Source source) {
  std::lock_guard lock(mutex_);
  sources_.push_back(std::move(source));
}

void DesktopChanges::wait_while(uint64_t seen) {
  std::vector<Source> sources;
  {
    std::lock_guard lock(mutex_);
    sources = sources_;
  }
  // Without the eventfd nothing could wake the wait: the caller asks again on its rhythm.
  if (wake_ < 0) return;
  std::vector<short> seen_events(sources.size(), 0);
  std::vector<pollfd> fds;
  std::vector<std::size_t> owners;  // the source of each descriptor after the first
  for (;;) {
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    owners.clear();
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const std::optional<Watch> watch = sources[i](std::exchange(seen_events[i], 0));
      if (watch && watch->fd >= 0) {
        fds.push_back(pollfd{watch->fd, watch->events, 0});
        owners.push_back(i);
      }
    }
    if (count_.load() != seen) return;
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t value = 0;
      (void)!::read(wake_, &value, sizeof value);
    }
    for (std::size_t k = 1; k < fds.size(); ++k) seen_events[owners[k - 1]] = fds[k].revents;
  }
}

Platform make_linux_desktop_platform(std::shared_ptr<Clipboard> clipboard) {
  Platform platform = make_linux_platform();
  // The workspace's X events tell the Accessibility adapter when the front window moved.
  auto windows = std::make_shared<WindowEvents>();
  platform.accessibility = make_atspi_accessibility(windows);
  platform.workspace = make_ewmh_workspace(windows);
  platform.changes = std::shared_ptr<Changes>(windows, &windows->changes);
  platform.keyboard = make_xtest_keyboard();
  if (clipboard) platform.clipboard = std::move(clipboard);
  return platform;
}

}  // namespace quillbox::platform::linux_os
