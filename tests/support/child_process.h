// A program the test runs as a child process: a helper program (xdotool, a window manager), the
// program under test, an application of the desktop. Every wait on it has a bound, and nothing
// it started outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillbox::testing {

// The bound of a read or of a wait for the end, when the caller names none.
inline constexpr std::chrono::milliseconds kChildWait{10000};

// Where one of the child's standard streams goes.
struct Stream {
  enum class Kind { inherit, null, pipe, file };
  Kind kind = Kind::inherit;
  std::filesystem::path path = {};  // a file's
  bool append = false;              // a file's: written at its end rather than emptied first

  static Stream inherit() { return {}; }                    // the test's own
  static Stream null() { return {Kind::null, {}, false}; }  // /dev/null
  static Stream pipe() { return {Kind::pipe, {}, false}; }  // to and from the test
  // Created when missing.
  static Stream file(std::filesystem::path path, bool append = false) {
    return {Kind::file, std::move(path), append};
  }
};

struct ChildOptions {
  // Entries of the environment set (a value) or removed (none); the rest is the test's own.
  // (Each member has an initializer, so that designated initializers may leave any out.)
  std::map<std::string, std::optional<std::string>> env = {};
  Stream in = {};
  Stream out = {};
  Stream err = {};
  // A process group of its own, which signal() and the end reach as a whole: what the child
  // starts in turn ends with it.
  bool own_group = false;
};

// A process of this machine, as /proc tells of it.
struct ProcessEntry {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', 'D', …; 'Z': ended, not reaped yet
  pid_t parent = 0;
  pid_t group = 0;
};
std::vector<ProcessEntry> processes();

class ChildProcess {
 public:
  enum class Pipe { out, err };

  // Starts `argv` (argv[0] looked up in PATH when it holds no slash). The child has nothing open
  // but its three standard streams.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether the program was found and executed.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes to its standard input (a pipe); false when not all of it went (the child ended).
  bool write(std::string_view text);
  // Closes its standard input: the child reads the end of it.
  void close_input();

  // The next line of its standard output (a pipe), without the line feed; none when no whole
  // line came within `limit` or the output ended before one.
  std::optional<std::string> read_line(std::chrono::steady_clock::duration limit = kChildWait);
  // What is left of a pipe's output: all of it up to its end, or what came within `limit`
  // (zero: what is there now).
  std::string read_all(Pipe pipe = Pipe::out,
                       std::chrono::steady_clock::duration limit = kChildWait);

  // Its exit status once it has ended (128 + n when a signal n ended it); none while it still
  // runs after `limit`. Its pipes are read meanwhile, so a child that writes much still ends.
  std::optional<int> wait_exit(std::chrono::steady_clock::duration limit = kChildWait);
  bool running() { return started() && !wait_exit(std::chrono::steady_clock::duration::zero()); }
  // The signal that ended it, once it has ended; none when it exited.
  std::optional<int> end_signal() const { return end_signal_; }

  // Sends `sig` to the child, or with own_group to every process of its group; false when none
  // was reached.
  bool signal(int sig);
  // Ends the child: SIGTERM, up to `grace` for it to end, then SIGKILL; with own_group whatever
  // is left of its group is killed too. Then it is reaped and its pipes closed. The destructor
  // does this.
  void stop(std::chrono::steady_clock::duration grace = kChildWait);

 private:
  // Reads what the open pipes have, waiting at most `wait_ms` for some; whether anything came.
  bool pump(int wait_ms);
  void drain();  // reads what the open pipes have now
  bool ended();  // whether it has ended, recording its status (it stays unreaped until stop)

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  std::optional<int> status_;
  std::optional<int> end_signal_;
  int in_ = -1;
  int fds_[2] = {-1, -1};  // the read ends of its standard output and error
  std::string buffers_[2];
};

}  // namespace quillbox::testing
