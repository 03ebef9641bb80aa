/*
 * Starts the URL-opening program as a child process without a shell, reaps it on a detached
 * thread, and decides which link schemes a page may open by itself.
 */
#include "shell/opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/url.h"

extern char** environ;

namespace quillbox::shell {

Result<void> SpawnOpener::open_url(const std::string& url) {
  if (url.empty()) return make_error("no URL to open");
  // A URL that begins with '-' would be read as an option. The error text is cut at the first NUL.
  if (url.find('\0') != std::string::npos || url[0] == '-') {
    return make_error("not a URL: " + url.substr(0, url.find('\0')));
  }
  std::string program = program_;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default dispositions, whatever this thread had.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return make_error("could not start " + program_ + ": " + std::strerror(rc));
  }
  // The thread waits only for this child and retries when a signal interrupts waitpid, so the
  // child never stays a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

bool is_openable_link(std::string_view url) {
  if (!is_absolute_url(url)) return false;
  const size_t colon = url.find(':');
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

Result<void> MissingOpener::open_url(const std::string&) {
  return make_error("the opener component is not part of this application");
}

}  // namespace quillbox::shell
