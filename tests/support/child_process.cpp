/*
 * Spawns a test's child processes with posix_spawnp. Each standard stream is either inherited,
 * sent to /dev/null or a file, or piped back to the test. Process state is read from /proc.
 * ChildProcess keeps the test's pipe ends, buffers what pump() reads from stdout and stderr, and
 * records the exit status. ended() observes an exit without reaping, so the process id stays
 * reserved until stop() signals, reaps and closes everything.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "poll_until.h"

// The calling process's environment, walked to build the child's.
extern char** environ;

namespace quillbox::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Starts from the parent's environment minus every name in env, then adds each name that has a
// value. For example, with PATH set in the parent and env {PATH: "/bin", HOME: nullopt}, the child
// gets PATH=/bin and no HOME.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!env.contains(std::string(entry.substr(0, entry.find('='))))) out.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers point into texts, which must stay alive and unchanged until posix_spawnp returns;
// the trailing null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Returns 0 once the deadline has passed, so poll checks once without waiting; for example, 2.3 ms
// left gives 3.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: a wait of less than a millisecond is not a poll that returns at once.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Sets the descriptor to -1, so a second call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether a process of group `group` has not ended yet (a zombie has).
bool group_has_live_member(pid_t group) {
  const std::vector<ProcessEntry> all = processes();
  return std::any_of(all.begin(), all.end(),
                     [&](const ProcessEntry& p) { return p.group == group && p.state != 'Z'; });
}

}  // namespace

// Entries that are not processes, or that vanish mid-walk, fail to read and are skipped. A failing
// directory iteration ends the list early instead of throwing.
std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> out;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (name) state ppid pgrp …, the name in parentheses being any text.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    ProcessEntry p;
    std::istringstream head(stat.substr(0, name_end));
    std::istringstream rest(stat.substr(name_end + 1));
    if (head >> p.pid && rest >> p.state >> p.parent >> p.group) out.push_back(p);
  }
  return out;
}

// With an empty argv nothing is spawned.
ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options)
    : own_group_(options.own_group) {
  if (argv.empty()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The ends the child keeps, closed here once it has them.
  std::vector<int> child_ends;
  const Stream* streams[3] = {&options.in, &options.out, &options.err};
  for (int fd = 0; fd < 3; ++fd) {
    const Stream& s = *streams[fd];
    const int write_flags = O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
    switch (s.kind) {
      case Stream::Kind::inherit:
        break;
      case Stream::Kind::null:
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
        break;
      case Stream::Kind::file:
        posix_spawn_file_actions_addopen(&actions, fd, s.path.c_str(),
                                         fd == 0 ? O_RDONLY : write_flags, 0600);
        break;
      case Stream::Kind::pipe: {
        int ends[2];
        // A failed pipe2 leaves that stream inherited. O_CLOEXEC keeps both ends out of the child,
        // except the copy dup2 places on fd.
        if (::pipe2(ends, O_CLOEXEC) != 0) break;
        // For stdin the child reads ends[0] and the test writes ends[1]; for stdout and stderr it
        // is the reverse.
        const int child_end = fd == 0 ? ends[0] : ends[1];
        const int own_end = fd == 0 ? ends[1] : ends[0];
        posix_spawn_file_actions_adddup2(&actions, child_end, fd);
        child_ends.push_back(child_end);
        (fd == 0 ? in_ : fds_[fd - 1]) = own_end;
        break;
      }
    }
  }
  // Closes every other descriptor in the child, so no pipe end of the test leaks into it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group_) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a new group whose id is its pid, which signal() and stop()
    // address as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<std::string> env = environment(options.env);
  std::vector<char*> envp = pointers(env);
  std::vector<char*> args = pointers(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data()) == 0) {
    pid_ = pid;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copies of the child's ends lets the test see end of file on output and
  // EPIPE on input once the child is gone.
  for (int fd : child_ends) ::close(fd);
  if (pid_ <= 0) {
    close_fd(in_);
    close_fd(fds_[0]);
    close_fd(fds_[1]);
  }
}

bool ChildProcess::write(std::string_view text) {
  if (in_ < 0) return false;
  // A child that has ended makes the write fail with EPIPE rather than end the test by SIGPIPE.
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Blocking SIGPIPE, rather than ignoring it, keeps a pending signal collectable below without
  // changing the process's handler.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  bool written = true;
  while (!text.empty()) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // A failed write leaves a SIGPIPE pending on this thread. It is taken with a zero timeout before
  // the mask is restored; otherwise it would be delivered then.
  if (!written && errno == EPIPE) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written;
}

void ChildProcess::close_input() { close_fd(in_); }

// Waits up to wait_ms for either open output pipe and appends one read from each ready pipe. A
// pipe is closed at end of file or on a read error. Returns whether any bytes arrived.
bool ChildProcess::pump(int wait_ms) {
  pollfd polled[2];
  int which[2];
  nfds_t count = 0;
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0) continue;
    polled[count] = {fds_[i], POLLIN, 0};
    which[count++] = i;
  }
  if (count == 0) return false;
  if (::poll(polled, count, wait_ms) <= 0) return false;
  bool got = false;
  for (nfds_t k = 0; k < count; ++k) {
    // revents also carries POLLHUP, so a pipe whose writer is gone gets one read, which finds its
    // end.
    if (polled[k].revents == 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fds_[which[k]], chunk, sizeof chunk);
    if (n > 0) {
      buffers_[which[k]].append(chunk, static_cast<size_t>(n));
      got = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fds_[which[k]]);  // the end of that output
    }
  }
  return got;
}

// Reads only stdout and returns the line without its newline. A partial line left when the pipe
// closes or time runs out stays buffered.
std::optional<std::string> ChildProcess::read_line(Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string& text = buffers_[0];
  for (;;) {
    if (const size_t nl = text.find('\n'); nl != std::string::npos) {
      std::string line = text.substr(0, nl);
      text.erase(0, nl + 1);
      return line;
    }
    if (fds_[0] < 0 || Clock::now() >= deadline) return std::nullopt;
    pump(milliseconds_until(deadline));
  }
}

std::string ChildProcess::read_all(Pipe pipe, Clock::duration limit) {
  const int i = pipe == Pipe::out ? 0 : 1;
  const Clock::time_point deadline = Clock::now() + limit;
  while (fds_[i] >= 0 && Clock::now() < deadline) pump(milliseconds_until(deadline));
  drain();
  return std::exchange(buffers_[i], std::string());
}

// Bounded to four rounds, so a child that keeps writing cannot hold up the caller.
void ChildProcess::drain() {
  // Bounded: a pipe holds no more than a few reads' worth, and a child that goes on writing
  // does not hold up the caller.
  for (int round = 0; round < 4 && pump(0); ++round) {
  }
}

bool ChildProcess::ended() {
  if (status_ || !started()) return true;
  // WNOWAIT: the child stays a zombie until stop(), so that neither its process id nor its
  // group's can be another process's when they are signalled.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_) {
    return false;
  }
  // A child killed by a signal gets 128 plus its number, shell style; for example, SIGKILL (9)
  // gives 137.
  if (info.si_code != CLD_EXITED) end_signal_ = info.si_status;
  status_ = end_signal_ ? 128 + *end_signal_ : info.si_status;
  return true;
}

std::optional<int> ChildProcess::wait_exit(Clock::duration limit) {
  if (!started()) return std::nullopt;
  // Draining on each check lets a child blocked on a full pipe keep writing and reach its exit.
  poll_until(
      [&] {
        drain();
        return ended();
      },
      limit);
  if (status_) drain();  // what it wrote just before it ended
  return status_;
}

bool ChildProcess::signal(int sig) {
  if (!started() || reaped_) return false;
  // With its own group, the whole group is signalled, including any process the child started.
  return ::kill(own_group_ ? -pid_ : pid_, sig) == 0;
}

void ChildProcess::stop(Clock::duration grace) {
  if (started() && !reaped_) {
    // A zero limit means one check, so a child that has already ended is not signalled.
    if (!wait_exit(Clock::duration::zero())) {
      signal(SIGTERM);
      if (!wait_exit(grace)) signal(SIGKILL);
    }
    if (own_group_) {
      // What is left of its group, until it is gone: signals reach a process some time before
      // it has ended.
      ::kill(-pid_, SIGKILL);
      poll_until([&] { return !group_has_live_member(pid_); }, kChildWait);
    }
    int raw = 0;
    // Reaps the child, retrying when interrupted; a status already recorded by ended() is kept.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    if (!status_) {
      if (WIFSIGNALED(raw)) end_signal_ = WTERMSIG(raw);
      status_ = end_signal_ ? 128 + *end_signal_ : WEXITSTATUS(raw);
    }
    reaped_ = true;
  }
  // Descriptors are closed even for an unstarted or already reaped child.
  close_fd(in_);
  close_fd(fds_[0]);
  close_fd(fds_[1]);
}

}  // namespace quillbox::testing
