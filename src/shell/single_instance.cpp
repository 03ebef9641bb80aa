/*
 * Keeps one running instance per directory and identifier. A lock file held with flock marks the
 * owner, and a Unix socket beside it receives the arguments and working directory of later starts.
 * acquire() first adopts a lock and socket passed across an exec through an environment variable,
 * then tries to hand the start over to a running instance, then claims the lock and binds,
 * retrying while a lock holder is not listening yet. Once held, start() runs serve() on its own
 * thread, which polls a wake pipe, the listening socket and the open connections, reads one
 * length-prefixed JSON request per connection, calls the callback and sends a four-byte answer.
 * stop() and hand_to_next_program() end that thread through the wake pipe, and reclaim() serves
 * again afterwards. take_inherited_instance() has to run before acquire() for the adoption to
 * happen.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "shell/paths.h"

namespace quillbox::shell {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A request is these four bytes, a big-endian 32-bit body length and the JSON body; the server
// replies with kAnswer only after passing the request to its callback.
constexpr char kRequestMagic[4] = {'Q', 'B', 'S', 'I'};
constexpr char kAnswer[4] = {'Q', 'B', 'O', 'K'};
constexpr size_t kHeaderSize = 8;  // the magic and the length

// What the wake pipe of the serving thread says.
constexpr char kWakeStop = 's';   // end now
constexpr char kWakeDrain = 'd';  // accept no more; end once the accepted connections have

// Must be called straight after the failing call, before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

// Owns one descriptor and closes it when destroyed unless release() hands it on, so every early
// error return in claim() closes what it opened.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Milliseconds left, 0 once the deadline has passed, capped at 60000 so the int cast cannot
// overflow; 2.5 s left gives 2500. Callers loop, so the cap only splits a long wait.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 60000));
}

// True once poll reports any event on fd, which includes hangup and error, leaving the following
// recv or send to report those. False on timeout, a passed deadline or a poll error; EINTR retries
// with the remaining time recomputed.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    int r = poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Each recv is non-blocking after a poll, so a wakeup with no data (EAGAIN) just polls again; the
// deadline covers all n bytes together.
bool read_exact(int fd, char* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t r = recv(fd, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return false;  // the peer closed early: a half message
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

// MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE; a send of 0 bytes simply
// loops.
bool write_all(int fd, const char* data, size_t n, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < n) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    ssize_t r = send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

// The uid the kernel recorded for the peer process; nullopt if the option fails or returns a short
// structure.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
}

// The path must fit together with its terminating NUL, so a sun_path of N bytes holds at most N-1
// characters.
Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) {
    return make_error("the single-instance socket path is too long: " + p);
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Sets or clears only FD_CLOEXEC, keeping the other descriptor flags; false if either fcntl fails.
bool set_close_on_exec(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)) == 0;
}

// The socket and the lock a restart handed to this program, until acquire() takes them.
struct Inherited {
  int lock_fd = -1;
  int listen_fd = -1;
};
// g_inherited is filled by take_inherited_instance() and emptied by whichever of
// drop_inherited_instance() or adopt_inherited() runs first; exchanging under the mutex means only
// one of them closes or keeps the pair.
std::mutex g_inherited_mutex;
std::optional<Inherited> g_inherited;

// Accepts only whole decimal text: "7" gives 7, while "7x", "" or "-1" fail; 0 to 2 are refused,
// so the standard streams are never taken.
std::optional<int> descriptor_number(std::string_view text) {
  int fd = -1;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (err != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) {
    return std::nullopt;
  }
  return fd;
}

}  // namespace

// Expects the variable as "lock:listen", for example "5:6", and removes it from the environment so
// later child processes do not see it. Any malformed value or descriptor of the wrong kind makes
// it return without taking anything.
void take_inherited_instance() {
  const std::string name(kInheritedInstanceVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return;
  const std::string text = value;
  ::unsetenv(name.c_str());
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  const std::optional<int> lock_fd = descriptor_number(std::string_view(text).substr(0, colon));
  const std::optional<int> listen_fd = descriptor_number(std::string_view(text).substr(colon + 1));
  if (!lock_fd || !listen_fd || *lock_fd == *listen_fd) return;
  // Only a regular file and a listening socket are taken; a descriptor of any other kind is
  // not this program's to close.
  struct stat lock_st {};
  struct stat listen_st {};
  int listening = 0;
  socklen_t len = sizeof listening;
  if (fstat(*lock_fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode) ||
      fstat(*listen_fd, &listen_st) != 0 || !S_ISSOCK(listen_st.st_mode) ||
      getsockopt(*listen_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    return;
  }
  // hand_to_next_program() cleared close-on-exec so the pair would survive exec; setting it again
  // keeps them out of other programs this one runs.
  set_close_on_exec(*lock_fd, true);
  set_close_on_exec(*listen_fd, true);
  std::lock_guard lock(g_inherited_mutex);
  g_inherited = Inherited{*lock_fd, *listen_fd};
}

// Closes an inherited pair nobody adopted; once adopt_inherited() has taken it, this does nothing.
void drop_inherited_instance() {
  std::optional<Inherited> taken;
  {
    std::lock_guard lock(g_inherited_mutex);
    taken = std::exchange(g_inherited, std::nullopt);
  }
  if (!taken) return;
  close(taken->listen_fd);
  close(taken->lock_fd);
}

// A name that reduces to nothing or a dot entry falls back to "app", so an empty identifier gives
// "app.sock".
std::string socket_name_for(std::string_view identifier) {
  std::string name = plain_file_name(identifier);
  if (name.empty() || name == "." || name == "..") name = "app";
  return name + ".sock";
}

// error_handler_t::replace turns invalid UTF-8 in the arguments or directory into replacement
// characters instead of throwing. The length is the body size cut to 32 bits; hand_over() rejects
// bodies over kMaxMessage before sending.
std::string encode_second_start(const SecondStart& start) {
  Json body = {{"args", start.args}, {"cwd", start.cwd}};
  std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out(kRequestMagic, 4);
  const auto n = static_cast<uint32_t>(text.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out += text;
  return out;
}

// Parses without exceptions; one non-string argument rejects the whole request, while extra keys
// are ignored.
std::optional<SecondStart> decode_second_start_body(std::string_view json) {
  Json body = Json::parse(json, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto args = body.find("args");
  auto cwd = body.find("cwd");
  if (args == body.end() || !args->is_array() || cwd == body.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  SecondStart out;
  for (const Json& a : *args) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

// Works on a buffer that may hold only a prefix: "QB" alone still matches the magic and waits, a
// wrong byte fails at once. Length bytes 00 00 01 00 mean 256, so 264 bytes complete the request;
// 265 are malformed, because a connection carries one request only.
RequestReading read_request(std::string_view received) {
  RequestReading out;
  const size_t magic = std::min<size_t>(received.size(), sizeof kRequestMagic);
  if (received.substr(0, magic) != std::string_view(kRequestMagic, magic)) {
    out.state = RequestReading::State::malformed;
    return out;
  }
  // While bytes are still missing, out is returned without a state being set here.
  if (received.size() < kHeaderSize) return out;
  const uint32_t n = (uint32_t{static_cast<unsigned char>(received[4])} << 24) |
                     (uint32_t{static_cast<unsigned char>(received[5])} << 16) |
                     (uint32_t{static_cast<unsigned char>(received[6])} << 8) |
                     uint32_t{static_cast<unsigned char>(received[7])};
  if (n > kMaxMessage) {
    out.state = RequestReading::State::too_large;
    return out;
  }
  if (received.size() < kHeaderSize + n) return out;
  if (received.size() > kHeaderSize + n) {
    out.state = RequestReading::State::malformed;
    return out;
  }
  out.start = decode_second_start_body(received.substr(kHeaderSize));
  out.state = out.start ? RequestReading::State::complete : RequestReading::State::malformed;
  return out;
}

// False means nothing listens there (no file, or refused), so the caller may claim; any other
// failure is an error. The peer's uid is checked before any argument is sent.
Result<bool> hand_over(const std::filesystem::path& path, const SecondStart& start,
                       std::chrono::milliseconds timeout) {
  auto addr = address_of(path);
  if (!addr) return addr.error();
  // Made before connecting: the running instance's time for the connection is for the transfer.
  const std::string request = encode_second_start(start);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return make_error("cannot make a socket: " + errno_text());
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    return make_error("cannot reach the running instance at " + path.string() + ": " +
                      errno_text());
  }
  auto uid = peer_uid(fd.get());
  if (!uid || *uid != getuid()) {
    return make_error("the single-instance socket " + path.string() +
                      " is served by another user; refusing to hand over the arguments");
  }
  const auto deadline = Clock::now() + timeout;
  // The size check comes after connecting, so an oversized start is refused only once a running
  // instance is known to exist.
  if (request.size() - kHeaderSize > kMaxMessage) {
    return make_error("the arguments of this start take " +
                      std::to_string(request.size() - kHeaderSize) +
                      " bytes; the running instance accepts at most 1 MiB (" +
                      std::to_string(kMaxMessage) + " bytes)");
  }
  if (!write_all(fd.get(), request.data(), request.size(), deadline)) {
    return make_error("the running instance did not take the arguments");
  }
  // The server answers only after its callback has taken the start, so true means the arguments
  // were passed on.
  char answer[4];
  if (!read_exact(fd.get(), answer, 4, deadline) || std::memcmp(answer, kAnswer, 4) != 0) {
    return make_error("the running instance did not answer");
  }
  return true;
}

// expected_uid_ is this process's uid, which serve() compares with every peer.
SingleInstance::SingleInstance(std::filesystem::path dir, std::string name)
    : dir_(std::move(dir)), expected_uid_(getuid()) {
  socket_path_ = dir_ / name;
  lock_path_ = dir_ / (name + ".lock");
}

SingleInstance::~SingleInstance() { stop(); }

// Returns Busy while another process holds the flock; the lock lasts as long as lock_fd_ stays
// open. O_NOFOLLOW refuses a symbolic link at the lock path.
Result<SingleInstance::Claim> SingleInstance::claim() {
  Fd lock(open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    return make_error("cannot open " + lock_path_.string() + ": " + errno_text());
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Claim::Busy;
    return make_error("cannot lock " + lock_path_.string() + ": " + errno_text());
  }
  // We hold the lock: no instance is alive, so a socket file here is stale.
  struct stat st {};
  // lstat does not follow a link; anything at the path that is not a socket is refused rather than
  // deleted.
  if (lstat(socket_path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return make_error(socket_path_.string() + " exists and is not a socket");
    }
    if (unlink(socket_path_.c_str()) != 0 && errno != ENOENT) {
      return make_error("cannot remove the stale socket " + socket_path_.string() + ": " +
                        errno_text());
    }
  }
  auto addr = address_of(socket_path_);
  if (!addr) return addr.error();
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return make_error("cannot make a socket: " + errno_text());
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return make_error("cannot bind " + socket_path_.string() + ": " + errno_text());
  }
  // The folder is private already; the socket itself is for this user only as well.
  if (chmod(socket_path_.c_str(), 0600) != 0 || listen(fd.get(), SOMAXCONN) != 0 ||
      lstat(socket_path_.c_str(), &st) != 0) {
    std::string why = errno_text();
    unlink(socket_path_.c_str());
    return make_error("cannot listen on " + socket_path_.string() + ": " + why);
  }
  // The device and inode let stop() remove this socket file and no later one.
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  listen_fd_ = fd.release();
  lock_fd_ = lock.release();
  return Claim::Claimed;
}

// Takes the inherited pair only if the lock is the file at lock_path_ and the socket is bound to
// socket_path_ and still present there; otherwise it closes both and returns false so acquire()
// goes the usual way. g_inherited is emptied either way.
bool SingleInstance::adopt_inherited() {
  std::optional<Inherited> taken;
  {
    std::lock_guard lock(g_inherited_mutex);
    taken = std::exchange(g_inherited, std::nullopt);
  }
  if (!taken) return false;
  // The lock file at this instance's path, and a socket bound to this instance's path that is
  // still the file there.
  struct stat held {};
  struct stat at_path {};
  struct stat socket_file {};
  sockaddr_un bound{};
  socklen_t bound_len = sizeof bound;
  const bool same_lock = fstat(taken->lock_fd, &held) == 0 &&
                         lstat(lock_path_.c_str(), &at_path) == 0 && S_ISREG(at_path.st_mode) &&
                         held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino;
  const bool same_socket =
      getsockname(taken->listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0 &&
      bound.sun_family == AF_UNIX && bound_len > offsetof(sockaddr_un, sun_path) &&
      std::string_view(bound.sun_path, strnlen(bound.sun_path, sizeof bound.sun_path)) ==
          socket_path_.native() &&
      lstat(socket_path_.c_str(), &socket_file) == 0 && S_ISSOCK(socket_file.st_mode);
  if (!same_lock || !same_socket) {
    close(taken->listen_fd);
    close(taken->lock_fd);
    return false;
  }
  listen_fd_ = taken->listen_fd;
  lock_fd_ = taken->lock_fd;
  socket_dev_ = socket_file.st_dev;
  socket_ino_ = socket_file.st_ino;
  return true;
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::filesystem::path& dir,
                                                         std::string_view identifier,
                                                         const SecondStart& self) {
  Result<void> private_dir = ensure_private_dir(dir);
  if (!private_dir) return private_dir.error();
  auto instance = std::make_unique<SingleInstance>(dir, socket_name_for(identifier));
  // Checking the path length first makes a too-long path an error result instead of a NotTaken
  // from hand_over().
  if (Result<sockaddr_un> addr = address_of(instance->socket_path_); !addr) return addr.error();
  // Executed by a restart: this program is the instance already.
  if (instance->adopt_inherited()) return Acquired(std::move(instance));
  // An instance that holds the lock but does not listen yet is starting up: try again for a
  // moment before giving up.
  const auto give_up = Clock::now() + kHandOverTimeout;
  // A hand-over error, such as a socket served by another user or a silent instance, ends as
  // NotTaken with its message, not as an error. Busy retries every 20 ms until kHandOverTimeout
  // has passed.
  for (;;) {
    Result<bool> handed = hand_over(instance->socket_path_, self);
    if (!handed) return Acquired(NotTaken{handed.error().message});
    if (*handed) return Acquired(HandedOver{});
    Result<Claim> claimed = instance->claim();
    if (!claimed) return claimed.error();
    if (*claimed == Claim::Claimed) return Acquired(std::move(instance));
    if (Clock::now() >= give_up) {
      return Acquired(NotTaken{"another instance holds " + instance->lock_path_.string() +
                               " but does not answer"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Does nothing while a thread runs or when no socket is held; if pipe2 fails no thread starts. The
// callback runs on the serving thread.
void SingleInstance::start(std::function<void(SecondStart)> on_second_start) {
  if (thread_.joinable() || listen_fd_ < 0) return;
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) return;
  on_second_start_ = std::move(on_second_start);
  thread_ = std::thread([this] { serve(); });
}

namespace {

// One connection of the running side, from its accept to its end.
struct Connection {
  // The deadline starts at accept plus kConnectionTimeout for reading and is reset when the answer
  // becomes due.
  int fd = -1;
  Clock::time_point deadline;
  std::string received;
  size_t answered = 0;  // bytes of the answer sent; the answer is due once the request is read
  bool answering = false;
};

}  // namespace

void SingleInstance::serve() {
  std::vector<Connection> connections;
  // A refused drop counts a connection that ended without a valid request; after an erase the
  // indexes after i shift down.
  auto drop = [&](size_t i, bool refused) {
    if (refused) ++refused_;
    close(connections[i].fd);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
  };
  std::vector<pollfd> fds;
  bool draining = false;
  for (;;) {
    // Connections past their deadline end without an answer.
    const auto now = Clock::now();
    // Backwards so erasing keeps the lower indexes; a connection timing out while answering is not
    // counted as refused.
    for (size_t i = connections.size(); i-- > 0;) {
      if (connections[i].deadline <= now) drop(i, !connections[i].answering);
    }
    if (draining && connections.empty()) break;
    fds.clear();
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    // At the connection limit, new peers wait in the listen queue until a slot is free; so do
    // those that arrive while the instance is being handed to the next program.
    const bool accepting = !draining && connections.size() < kMaxConnections;
    // A descriptor of -1 makes poll skip the entry while keeping the layout: 0 is the pipe, 1 the
    // listener, i+2 connection i.
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    // With no connections poll blocks until an event; otherwise it waits for the earliest
    // deadline, at least 1 ms, and an overdue connection is dropped at the top of the loop.
    int timeout = -1;
    for (const Connection& c : connections) {
      fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      const int left = std::max(1, remaining_ms(c.deadline));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    int r = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      char how = kWakeStop;
      // A stop byte, any unknown byte or a failed read ends serving; only kWakeDrain switches to
      // draining, which ends once the last connection is gone.
      if (read(wake_pipe_[0], &how, 1) != 1 || how != kWakeDrain) break;
      draining = true;
      continue;
    }
    // The connections, from the last, so that dropping one keeps the others' indexes.
    for (size_t i = connections.size(); i-- > 0;) {
      const short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      Connection& c = connections[i];
      if (c.answering) {
        ssize_t sent = send(c.fd, kAnswer + c.answered, sizeof kAnswer - c.answered,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) c.answered += static_cast<size_t>(sent);
        if (c.answered == sizeof kAnswer || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
          drop(i, false);
        }
        continue;
      }
      char buf[65536];
      ssize_t got = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        drop(i, true);  // closed early (a half message) or broken
        continue;
      }
      c.received.append(buf, static_cast<size_t>(got));
      // Each read re-checks the whole buffer from its start.
      RequestReading reading = read_request(c.received);
      if (reading.state == RequestReading::State::incomplete) continue;
      if (reading.state != RequestReading::State::complete) {
        drop(i, true);
        continue;
      }
      c.received.clear();
      if (on_second_start_) on_second_start_(std::move(*reading.start));
      // The arguments are taken: the answer is owed, however long reading and taking them took.
      c.answering = true;
      c.deadline = Clock::now() + kConnectionTimeout;
    }
    // The listener is read only when it was polled; an error or hangup on it ends serving.
    if (accepting && (fds[1].revents & POLLIN) != 0) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        auto uid = peer_uid(fd);
        // Peers of another uid are closed without an answer and counted as refused.
        if (!uid || *uid != expected_uid_.load()) {
          ++refused_;
          close(fd);
        } else {
          connections.push_back({fd, Clock::now() + kConnectionTimeout, {}, 0, false});
        }
      }
    } else if (accepting && fds[1].revents != 0) {
      break;  // the socket broke
    }
  }
  for (Connection& c : connections) close(c.fd);
}

// Writes the wake byte, then joins; both pipe ends are closed even without a thread, so a later
// start() can make a new pipe.
void SingleInstance::end_serving(char how) {
  if (thread_.joinable()) {
    ssize_t ignored = write(wake_pipe_[1], &how, 1);
    (void)ignored;
    thread_.join();
  }
  for (int& p : wake_pipe_) {
    if (p >= 0) close(p);
    p = -1;
  }
}

void SingleInstance::stop() {
  // The thread ends first, so serve() no longer polls listen_fd_ when it is closed.
  end_serving(kWakeStop);
  if (listen_fd_ >= 0) {
    struct stat st {};
    // Remove the file only while it is still our socket, never a newer instance's.
    if (lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
        st.st_ino == socket_ino_) {
      unlink(socket_path_.c_str());
    }
    close(listen_fd_);
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

// Draining answers the accepted connections, while new peers wait in the listen queue for the next
// program, which inherits the socket across exec. Returns "NAME=lock:listen" for that program's
// environment; the descriptors stay open here, so reclaim() can serve again if the exec fails.
Result<std::string> SingleInstance::hand_to_next_program() {
  if (listen_fd_ < 0 || lock_fd_ < 0) return make_error("this instance holds no socket");
  end_serving(kWakeDrain);
  if (!set_close_on_exec(lock_fd_, false) || !set_close_on_exec(listen_fd_, false)) {
    const std::string why = errno_text();
    set_close_on_exec(lock_fd_, true);
    set_close_on_exec(listen_fd_, true);
    return make_error("cannot keep the single-instance socket open: " + why);
  }
  return std::string(kInheritedInstanceVariable) + "=" + std::to_string(lock_fd_) + ":" +
         std::to_string(listen_fd_);
}

Result<void> SingleInstance::reclaim() {
  // The descriptors are still held when the next program never started; close-on-exec is restored
  // before serving.
  if (listen_fd_ >= 0) {
    // Still held (handed to a next program that did not start): serve again.
    set_close_on_exec(lock_fd_, true);
    set_close_on_exec(listen_fd_, true);
    if (!thread_.joinable() && on_second_start_) {
      auto cb = on_second_start_;
      start(std::move(cb));
    }
    return ok();
  }
  // After a stop(), nothing is held, so the lock must be won again; Busy means another process
  // claimed it in between.
  Result<Claim> claimed = claim();
  if (!claimed) return claimed.error();
  if (*claimed == Claim::Busy) return make_error("another instance has started meanwhile");
  if (on_second_start_) {
    auto cb = on_second_start_;
    start(std::move(cb));
  }
  return ok();
}

}  // namespace quillbox::shell
