/*
 * Restarts the process into a program by execve and, when an install has kept the previous
 * program, leaves a detached watcher that puts the previous program back unless the new one
 * confirms its start. exec_program prepares every string and pointer first, opens a close-on-exec
 * pipe and forks twice; the grandchild runs watch() on the read end, while the caller clears
 * close-on-exec on the write end, names its number in the start variable and executes the new
 * program. That program calls take_start_confirmation() once, before it starts threads, and
 * confirm_start() once setup has succeeded; the single byte this writes makes the watcher delete
 * the kept program. When the pipe closes first or the timeout passes, the watcher renames the kept
 * program back and executes it. When the caller's own execve fails, it writes the cancel byte so
 * that the watcher ends and the restore is left to exec_program.
 */
#include "shell/updater/start_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/updater/install.h"

extern char** environ;

namespace quillbox::shell::update {

namespace {

// The read end's number in the watcher.
constexpr int kWatchFd = 3;
// The only bytes the watcher acts on: started ends it after unlinking the kept program, cancelled
// ends it leaving everything in place; any other byte is read and ignored.
constexpr char kStarted = 'k';
constexpr char kCancelled = 'c';

// The write end kept by take_start_confirmation, or -1 when there is none or it has been used;
// confirm_start swaps it for -1 so that only one call writes.
std::atomic<int> g_start_fd{-1};

// The pointers point into `texts`, which must outlive them and not grow or shrink meanwhile; the
// trailing null is the terminator execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string failure_line(std::string_view why) {
  return "Quillbox: could not install update: " + std::string(why) + "\n";
}

// Everything the watcher uses, made before the fork: after it only system calls run.
struct Watch {
  // Points into a string of exec_program that lives until its execve, and so through the fork.
  const char* program;
  const char* kept;
  char* const* argv;
  char* const* envp;  // without the variable
  // The caller's pid, which execve keeps: the new program runs under it, so the watcher kills the
  // new program by this number.
  pid_t new_program;
  std::chrono::milliseconds timeout;
  std::string ended;
  std::string too_late;
  std::string not_restored;
  std::string not_started;
};

// Loops over partial writes and retries on EINTR; any other error or a zero-byte write drops the
// rest of the line, as the watcher has nowhere else to report it.
void say(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int64_t now_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // A monotonic clock, so that changing the wall clock neither shortens nor stretches the start
  // timeout.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The watcher: async-signal-safe calls only, as it is forked from a process with threads.
[[noreturn]] void watch(int read_fd, int write_fd, const Watch& w) {
  ::close(write_fd);
  // The read end is moved to a fixed number so that the close_range below, which closes every
  // descriptor above it, keeps it; close-on-exec pipe ends inherited from other threads are closed
  // with the rest.
  if (read_fd != kWatchFd) {
    ::dup2(read_fd, kWatchFd);
    ::close(read_fd);
  }
  ::close_range(kWatchFd + 1, ~0U, 0);

  const int64_t deadline = now_ms() + w.timeout.count();
  // Stays the ended reason unless the timeout is reached; a read error also leaves the loop with
  // this reason.
  const std::string* why = &w.ended;
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      why = &w.too_late;
      break;
    }
    struct pollfd p {
      kWatchFd, POLLIN, 0
    };
    // Waits at most the time still left, so a retry after EINTR or after an ignored byte does not
    // restart the full timeout.
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      why = &w.too_late;
      break;
    }
    char byte = 0;
    // Reads 0 once every write end is closed; the watcher closed its own copy and the intermediate
    // child has exited, so that happens when the new program ends.
    const ssize_t n = ::read(kWatchFd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && byte == kStarted) {
      ::unlink(w.kept);
      ::_exit(0);
    }
    if (n == 1 && byte == kCancelled) ::_exit(0);
    if (n == 1) continue;
    break;  // closed: the new program has ended
  }
  // After the pipe closed the new program is already gone; only on timeout is it still running and
  // must be killed before its file is replaced.
  if (why == &w.too_late) ::kill(w.new_program, SIGKILL);
  ::close(kWatchFd);
  // Renaming the kept file over the program path brings the previous program back in one step.
  if (::rename(w.kept, w.program) != 0) {
    say(w.not_restored);
    ::_exit(1);
  }
  // The previous program then runs in the watcher's process, a child of init, not under the
  // original pid; it gets the environment without the handed entries.
  say(*why);
  ::execve(w.program, w.argv, w.envp);
  say(w.not_started);
  ::_exit(127);
}

}  // namespace

Result<void> exec_program(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<ReplacedProgram>& replaced,
                          std::chrono::milliseconds start_timeout,
                          const std::vector<std::string>& handed) {
  // Copied because execve needs mutable char pointers.
  std::vector<std::string> arg_texts = args;
  std::vector<char*> argv = pointers(arg_texts);
  const std::string variable = std::string(kStartFdVariable) + "=";
  std::vector<std::string> env_texts;
  // The variable is dropped so that a stale descriptor number is never passed on, and any entry
  // whose name a handed entry sets is dropped too: with handed "LANG=C", an inherited
  // "LANG=en_US.UTF-8" is left out.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(variable)) continue;
    const bool replaced_by_handed = std::any_of(handed.begin(), handed.end(), [&](const auto& h) {
      const size_t name_end = h.find('=');
      // Compares only the names: find returns npos when there is no '=', and substr then takes the
      // whole text.
      return entry.substr(0, entry.find('=')) == std::string_view(h).substr(0, name_end);
    });
    if (!replaced_by_handed) env_texts.emplace_back(entry);
  }
  // The watcher starts a previous program again without what was handed to the new one.
  std::vector<std::string> plain_texts = env_texts;
  std::vector<char*> plain_env = pointers(plain_texts);
  env_texts.insert(env_texts.end(), handed.begin(), handed.end());

  // Puts the previous program back first, then reports both the start error and any restore error
  // in one message.
  const auto failed = [&](std::string why) -> Result<void> {
    if (replaced) {
      if (Result<void> back = restore_previous(*replaced); !back) {
        why += "; " + back.error().message;
      }
    }
    return make_error("cannot restart: " + why);
  };

  // Without a kept program there is nothing to restore, so the program is executed with no watcher
  // and a failure is returned as it is.
  if (!replaced || replaced->kept.empty()) {
    std::vector<char*> env = pointers(env_texts);
    // Buffered stdio output would be lost by execve and written twice after fork.
    std::fflush(nullptr);
    ::execve(program.c_str(), argv.data(), env.data());
    return make_error(std::string("cannot restart: ") + std::strerror(errno));
  }

  int fds[2];
  // Close-on-exec on both ends keeps the pipe out of every program run from here; only the write
  // end is opened up later, just before the caller's execve.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return failed(std::string("cannot watch the new program's start: ") + std::strerror(errno));
  }
  const std::string kept = replaced->kept.string();
  // Rounded up to whole seconds for the message: 1500 ms gives "2", 2000 ms gives "2".
  const std::string seconds = std::to_string((start_timeout.count() + 999) / 1000);
  // Built before the fork because the watcher must not allocate; every message is already
  // formatted here.
  Watch w{program.c_str(),
          kept.c_str(),
          argv.data(),
          plain_env.data(),
          ::getpid(),
          start_timeout,
          failure_line("the new program ended before it had started; the previous program "
                       "is back"),
          failure_line("the new program had not started after " + seconds +
                       " s; the previous program is back"),
          failure_line("the new program did not start, and the previous program could not "
                       "be put back from " +
                       kept),
          failure_line("the previous program is back but could not be started")};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return failed(std::string("cannot watch the new program's start: ") + std::strerror(err));
  }
  if (child == 0) {
    // The intermediate child exits at once and is reaped below, so the orphaned grandchild is
    // reparented and never stays a zombie of the new program.
    if (::fork() != 0) ::_exit(0);  // the watcher is the grandchild; init adopts it
    watch(fds[0], fds[1], w);
  }
  // Reaps the intermediate child, retrying when a signal interrupts the wait.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);

  // The write end (and only it) goes over to the new program.
  ::fcntl(fds[1], F_SETFD, 0);
  env_texts.push_back(variable + std::to_string(fds[1]));
  // The pointers are taken again here because push_back can move the strings pointed into by the
  // earlier vectors.
  std::vector<char*> env = pointers(env_texts);
  ::execve(program.c_str(), argv.data(), env.data());
  // Saved before write and close, which can change errno.
  const int err = errno;

  // Still the previous program: the watcher ends, and the previous program goes back.
  const char cancel = kCancelled;
  (void)!::write(fds[1], &cancel, 1);
  ::close(fds[1]);
  // The watcher ends on the cancel byte, so the restore here is the only one.
  return failed(std::strerror(err));
}

// Called when the caller can no longer go on, so it never returns: a failure of the plain start
// below is reported and the process ends.
void start_previous_again(std::string_view why, const std::string& program,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& handed) {
  const std::string line = failure_line(why);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // No kept program and no timeout are passed, so exec_program executes directly with no watcher
  // and returns only if execve fails.
  Result<void> again = exec_program(program, args, std::nullopt, {}, handed);
  const std::string last = failure_line("the previous program could not be started: " +
                                        (again ? std::string() : again.error().message));
  (void)!::write(STDERR_FILENO, last.data(), last.size());
  ::_exit(1);
}

void take_start_confirmation() {
  const char* value = std::getenv(std::string(kStartFdVariable).c_str());
  if (value == nullptr) return;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  // Accepts only a whole decimal number above standard error and below 1 << 20, so that trailing
  // text, an empty value or a standard stream is refused.
  const bool number = end != value && *end == '\0' && fd > STDERR_FILENO && fd < 1 << 20;
  ::unsetenv(std::string(kStartFdVariable).c_str());
  if (!number) return;
  struct stat st {};
  // Only a pipe is used, so that a number naming some other open file is never written to.
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  g_start_fd.store(static_cast<int>(fd));
}

void confirm_start() {
  const int fd = g_start_fd.exchange(-1);
  if (fd < 0) return;
  const char started = kStarted;
  // Retries only on EINTR; a failed write still closes the pipe, which the watcher takes as the
  // program having ended.
  while (::write(fd, &started, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace quillbox::shell::update
