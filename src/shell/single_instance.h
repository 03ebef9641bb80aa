// The single-instance component's socket.
//
// The running instance listens on a Unix socket in a folder only its user can reach, named
// from the application identifier, and holds an exclusive lock on a lock file beside it for
// its whole life. A new start first tries to hand its arguments over; when nobody answers and
// the lock is free, whatever socket file is left there is stale (its instance died) and the
// new start takes its place.
//
// Wire format, one message per connection:
//   start → running:  "QBSI", a 4-byte big-endian length, then that many bytes of JSON
//                     {"args": [texts], "cwd": text}
//   running → start:  "QBOK" once the arguments have been taken.
// The running side serves every connection at once (up to kMaxConnections of them; more wait
// in the listen queue until one ends), accepts only peers of its own uid (SO_PEERCRED), reads at
// most kMaxMessage bytes of JSON and gives each connection kConnectionTimeout from its accept to
// send its request, and as long again to take the answer once its arguments were taken;
// anything else is dropped without an answer, so a client that sends half a message holds up
// nobody but itself. The starting side checks the running side's uid the same way, and refuses
// arguments whose JSON is larger than kMaxMessage with an error that names the limit.
//
// A restart into a new program keeps the instance: the socket and the lock stay open across the
// execution and the new program takes them over (take_inherited_instance()), so a start in
// between waits in the socket's queue and is answered by the new program; nobody else can
// become the instance meanwhile.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/result.h"

namespace quillbox::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

inline constexpr size_t kMaxMessage = 1024 * 1024;
inline constexpr std::chrono::milliseconds kConnectionTimeout{1000};
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};
inline constexpr size_t kMaxConnections = 64;

// "<identifier>.sock" with every character outside [A-Za-z0-9._-] replaced by "_".
std::string socket_name_for(std::string_view identifier);

// The request bytes for `start`, and their reading (nothing when they are not a valid request).
std::string encode_second_start(const SecondStart& start);
std::optional<SecondStart> decode_second_start_body(std::string_view json);

// The reading of a request from the bytes received so far on one connection.
struct RequestReading {
  enum class State {
    incomplete,  // a valid beginning: more bytes are needed
    complete,    // exactly one whole, valid request: `start` holds it
    malformed,   // not a request (wrong magic, unreadable body, bytes after the body)
    too_large,   // the length says more than kMaxMessage
  };
  State state = State::incomplete;
  std::optional<SecondStart> start;
};
RequestReading read_request(std::string_view received);

class SingleInstance {
 public:
  struct HandedOver {};  // another instance runs and took the arguments
  // Another instance runs (or holds the lock) but did not take the arguments: they are over
  // the limit, it does not answer, or another user serves the socket. `why` says which.
  struct NotTaken {
    std::string why;
  };

  // Becomes the running instance (listening, not yet accepting: see start()), or hands
  // `self` to the instance that runs. The instance a restart handed over
  // (take_inherited_instance()) is taken when it is this one's. An error when this start can
  // become no instance (a folder that is not private, a socket path too long).
  using Acquired = std::variant<std::unique_ptr<SingleInstance>, HandedOver, NotTaken>;
  static Result<Acquired> acquire(const std::filesystem::path& dir, std::string_view identifier,
                                  const SecondStart& self);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the accepting thread; `on_second_start` runs on it for each valid request, before
  // the answer is sent, and must return quickly.
  void start(std::function<void(SecondStart)> on_second_start);
  // Stops accepting, closes the socket and removes its file when it is still this instance's,
  // and releases the lock. Safe to call more than once.
  void stop();
  // Claims the socket again after stop(), or serves again after hand_to_next_program() (a
  // restart that failed).
  Result<void> reclaim();

  // For the execution of the next program in this process: stops serving (the connections
  // accepted so far are served to their end; new ones wait in the socket's queue), keeps the
  // socket and the lock, and lets both descriptors survive the execution. Answers the
  // environment entry ("NAME=value") that tells the next program about them; reclaim() serves
  // again when the execution failed.
  Result<std::string> hand_to_next_program();

  const std::filesystem::path& socket_path() const { return socket_path_; }
  // The uid a connecting peer must have; getuid() unless a test changes it.
  void set_expected_uid(uid_t uid) { expected_uid_ = uid; }
  // Connections refused or dropped since start (wrong uid, malformed, oversized, too slow).
  int refused_count() const { return refused_.load(); }

  explicit SingleInstance(std::filesystem::path dir, std::string name);

 private:
  enum class Claim { Claimed, Busy };
  Result<Claim> claim();
  // Takes the socket and lock a restart handed over, when they are this instance's.
  bool adopt_inherited();
  void serve();
  void end_serving(char how);

  std::filesystem::path dir_;
  std::filesystem::path socket_path_;
  std::filesystem::path lock_path_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::atomic<uid_t> expected_uid_;
  std::atomic<int> refused_{0};
  std::function<void(SecondStart)> on_second_start_;
  std::thread thread_;
};

// The environment variable through which a restart hands the instance to the next program.
inline constexpr std::string_view kInheritedInstanceVariable = "QUILLBOX_INSTANCE_FDS";

// In a program a restart executed: takes kInheritedInstanceVariable out of the environment and
// keeps the descriptors it names for acquire(). Called once, before the program starts any
// thread. Descriptors that are not an instance's socket and lock are closed.
void take_inherited_instance();
// Closes what take_inherited_instance() kept and acquire() did not take (an application
// without the single-instance component), so that no lock is held for nothing.
void drop_inherited_instance();

// Connects to the socket at `path` and hands `start` over. Answers true when the running
// instance took it, false when nobody listens there (no socket, or a stale one).
Result<bool> hand_over(const std::filesystem::path& path, const SecondStart& start,
                       std::chrono::milliseconds timeout = kHandOverTimeout);

}  // namespace quillbox::shell
