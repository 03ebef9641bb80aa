// The notices of change: the polled kind that never waits, and the desktop's, whose waits end
// at a notice from any thread or from a watched descriptor.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "platform/changes.h"
#include "platform/linux/desktop_platform.h"

namespace quillbox::platform::linux_os {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PolledChanges, EveryCountDiffersAndAWaitEndsAtOnce) {
  const std::shared_ptr<Changes> changes = make_polled_changes();
  const uint64_t first = changes->count();
  EXPECT_NE(changes->count(), first);
  auto wait = std::async(std::launch::async, [&] { changes->wait_while(changes->count()); });
  EXPECT_EQ(wait.wait_for(seconds(10)), std::future_status::ready);
}

// A wait on its own thread, begun at the count as it is now.
std::future<void> begin_wait(DesktopChanges& changes) {
  const uint64_t seen = changes.count();
  return std::async(std::launch::async, [&changes, seen] { changes.wait_while(seen); });
}

bool lasts(std::future<void>& wait) {
  return wait.wait_for(milliseconds(300)) == std::future_status::timeout;
}
bool ended(std::future<void>& wait) {
  return wait.wait_for(seconds(10)) == std::future_status::ready;
}

TEST(DesktopChanges, AWaitEndsAtOnceWhenTheCountMovedBefore) {
  DesktopChanges changes;
  const uint64_t seen = changes.count();
  changes.asked();
  auto wait = std::async(std::launch::async, [&] { changes.wait_while(seen); });
  EXPECT_TRUE(ended(wait));
}

TEST(DesktopChanges, ANoticeFromAnotherThreadEndsAWait) {
  DesktopChanges changes;
  auto wait = begin_wait(changes);
  EXPECT_TRUE(lasts(wait));
  changes.notify();
  EXPECT_TRUE(ended(wait));
}

// A source that reads what came on its socket: "blink" changes nothing, "change" is a notice.
struct SocketSource {
  int ends[2] = {-1, -1};
  SocketSource() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketSource() {
    for (int fd : ends) {
      if (fd >= 0) close(fd);
    }
  }
  void send(const std::string& word) const {
    ASSERT_EQ(write(ends[1], word.data(), word.size()), static_cast<ssize_t>(word.size()));
  }
};

TEST(DesktopChanges, WhatComesThroughADescriptorEndsAWaitOnlyWhenItIsAChange) {
  DesktopChanges changes;
  SocketSource socket;
  std::atomic<int> taken_in{0};
  changes.add_source([&](short revents) -> std::optional<DesktopChanges::Watch> {
    if ((revents & POLLIN) != 0) {
      char buffer[64];
      const ssize_t n = read(socket.ends[0], buffer, sizeof buffer);
      if (n > 0) {
        ++taken_in;
        if (std::string(buffer, static_cast<std::size_t>(n)).find("change") != std::string::npos) {
          changes.notify();
        }
      }
    }
    return DesktopChanges::Watch{socket.ends[0], POLLIN};
  });
  auto wait = begin_wait(changes);
  socket.send("blink");
  EXPECT_TRUE(lasts(wait));
  EXPECT_EQ(taken_in.load(), 1);
  socket.send("change");
  EXPECT_TRUE(ended(wait));
  EXPECT_EQ(taken_in.load(), 2);
}

TEST(DesktopChanges, AHangUpOfAWatchedDescriptorReachesItsSource) {
  DesktopChanges changes;
  SocketSource socket;
  changes.add_source([&](short revents) -> std::optional<DesktopChanges::Watch> {
    if ((revents & (POLLHUP | POLLERR)) != 0) changes.notify();
    return DesktopChanges::Watch{socket.ends[0], 0};  // only a hang-up or an error
  });
  auto wait = begin_wait(changes);
  socket.send("data that nobody reads");
  EXPECT_TRUE(lasts(wait));
  close(socket.ends[1]);
  socket.ends[1] = -1;
  EXPECT_TRUE(ended(wait));
}

}  // namespace
}  // namespace quillbox::platform::linux_os
