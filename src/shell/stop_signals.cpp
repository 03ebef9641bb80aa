/*
 * Turns SIGTERM, SIGINT and SIGHUP into one byte on a pipe that the program's own loop reads. The
 * handler and watch_stop_signals() share only two atomics: the write end of the pipe and the first
 * signal number seen. watch_stop_signals() must have run before a signal can reach the handler.
 * Until then, the three keep whatever action they had.
 */
#include "shell/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace quillbox::shell {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_received{0};
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler uses it");

// Signal context: only async-signal-safe calls.
void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  // Only the first stop signal wins this exchange. Any later one, arriving before the default
  // actions are back, does nothing here, so the pipe gets at most one byte in the process's life.
  if (g_received.compare_exchange_strong(none, signal_number)) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int s : kStopSignals) {
      struct sigaction current {};
      // One that was ignored at start was never given this handler: it stays ignored.
      if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == &on_stop_signal) {
        sigaction(s, &fallback, nullptr);
      }
    }
    const char byte = static_cast<char>(signal_number);
    const int fd = g_write_fd.load();
    // A single byte is written once into an empty pipe, so the non-blocking write has room. Its
    // result is discarded on purpose, since nothing can be done about a failure in signal context.
    if (fd >= 0) (void)!write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

Result<int> watch_stop_signals() {
  static std::once_flag once;
  static int read_fd = -1;
  static std::string failure;
  std::call_once(once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      failure = std::string("cannot make the pipe for stop signals: ") + std::strerror(errno);
      return;
    }
    read_fd = fds[0];
    g_write_fd.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Blocking all three while the handler runs keeps a second stop signal from interrupting it
    // halfway through putting the defaults back.
    for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int s : kStopSignals) {
      struct sigaction before {};
      // A signal ignored at start (for example under nohup) is left ignored and never gets the
      // handler.
      if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
      sigaction(s, &action, nullptr);
    }
  });
  // call_once does not retry after a failure. Every later call therefore answers the same saved
  // error text.
  if (read_fd < 0) return make_error(failure);
  return read_fd;
}

int stop_signal_received() { return g_received.load(); }

std::string stop_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

}  // namespace quillbox::shell
