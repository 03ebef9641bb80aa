/*
 * A scripted HTTP/1.1 server for tests. An acceptor thread polls the listening socket and an
 * eventfd and starts one thread per accepted connection. Each connection thread reads a request
 * head and body, records the request under the server mutex, picks a handler, and runs it against
 * a Responder bound to the socket. A Reply is a list of steps that run() turns into writes, sleeps
 * and gate waits through that Responder. stop() sets a flag shared by every Responder, wakes the
 * acceptor through the eventfd, shuts sockets down and joins all threads; ClosedPort and
 * StalledPort reserve loopback ports that refuse or never finish connections.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/http_text.h"

namespace quillbox::test {

namespace {

// Limit on bytes buffered while looking for the end of a head or a trailer line; fill_until gives
// up once the buffer has grown past it.
constexpr size_t kMaxHead = 64 * 1024;
// Cap on a declared Content-Length or chunk size, and on bytes buffered while looking for a
// chunk-size line; a larger request ends the connection without being recorded.
constexpr size_t kMaxBody = 256 * 1024 * 1024;

using http_text::iequals;
using http_text::reason_phrase;
using http_text::trim;

// Lower-case hex with no prefix, the form of a chunk-size line: 26 gives "1a".
std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Responder::Shared {
  std::mutex mu;
  std::condition_variable cv;
  // Set once by stop() under mu, after which cv is notified; sleep, hang and stopping() all read
  // it under mu.
  bool stopping = false;
};

// Shared by every copy of a Gate through state_; open only ever goes from false to true.
struct Gate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

Gate::Gate() : state_(std::make_shared<State>()) {}

void Gate::open() {
  {
    std::lock_guard lock(state_->mu);
    state_->open = true;
  }
  // Notifies after the lock is released; Responder::wait also rechecks on its own every 5 ms, so a
  // missed wake only delays it.
  state_->cv.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// Once broken_ is set, every later write fails without touching the socket, and keeps_alive()
// reports false so the connection is not reused.
bool Responder::write(std::string_view bytes) {
  if (broken_ || stopping()) {
    broken_ = true;
    return false;
  }
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The predicate ends the wait early when stop() sets the flag; true means the whole duration
// passed with the server still running.
bool Responder::sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_for(lock, duration, [&] { return shared_->stopping; });
  return !shared_->stopping;
}

bool Responder::wait(const Gate& gate) {
  // The gate and the server stop have separate latches; look at both every few milliseconds.
  while (!stopping()) {
    // Locks only for one 5 ms slice, so the server's stop flag is read between slices; stop is
    // noticed within about 5 ms, and an already open gate returns true at once.
    std::unique_lock lock(gate.state_->mu);
    if (gate.state_->cv.wait_for(lock, std::chrono::milliseconds(5),
                                 [&] { return gate.state_->open; })) {
      return true;
    }
  }
  return false;
}

// Blocks until stop() and marks the connection broken so it is closed rather than kept for another
// request.
void Responder::hang() {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->stopping; });
  broken_ = true;
}

// The 20 ms poll timeout lets the loop recheck the stop flag; true means one side ended while the
// server was still running, false means the server stopped or poll failed.
bool Responder::relay(int peer) {
  char buffer[16384];
  while (!stopping()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {peer, POLLIN, 0}};
    int rc = ::poll(fds, 2, 20);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error events also go to recv, which then returns 0 or -1 and ends the relay.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? fd_ : peer;
      const int to = i == 0 ? peer : fd_;
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) {
        broken_ = true;
        return !stopping();
      }
      // Blocking send loop that forwards all n bytes before reading again, even when send takes
      // only part of them.
      for (ssize_t sent = 0; sent < n;) {
        ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
          broken_ = true;
          return !stopping();
        }
        sent += m;
      }
    }
  }
  // A relayed connection is never reused for another request.
  broken_ = true;
  return false;
}

// Only sets the option: the reset is sent when serve() closes the socket after the handler
// returns, and broken_ stops further writes and reuse.
void Responder::reset() {
  linger hard{1, 0};  // close() then sends a reset and drops what is unsent
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  broken_ = true;
}

bool Responder::stopping() const {
  std::lock_guard lock(shared_->mu);
  return shared_->stopping;
}

// ---------------------------------------------------------------------------------------------

Reply::Reply(int status) : status_(status) {}

Reply Reply::json(int status, std::string body) {
  Reply r(status);
  r.header("Content-Type", "application/json");
  r.body(std::move(body));
  return r;
}

// The status is never used: run() hangs before any head is built.
Reply Reply::never() {
  Reply r(0);
  r.framing_ = Framing::Never;
  return r;
}

// Status 0 is never sent because Raw framing builds no head; run() never calls keep_alive for Raw,
// so the connection closes after the bytes.
Reply Reply::raw(std::string bytes) {
  Reply r(0);
  r.framing_ = Framing::Raw;
  r.body(std::move(bytes));
  return r;
}

// Headers are appended in order with duplicates kept, and nothing checks them against the framing
// header run() adds.
Reply& Reply::header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
  return *this;
}
Reply& Reply::chunked() {
  framing_ = Framing::Chunked;
  return *this;
}
Reply& Reply::close_delimited() {
  framing_ = Framing::Close;
  return *this;
}
Reply& Reply::content_length(size_t length) {
  content_length_ = length;
  return *this;
}
Reply& Reply::delay_head(std::chrono::milliseconds duration) {
  head_delay_ = duration;
  return *this;
}
// Each call adds a separate piece; under chunked framing each piece becomes its own chunk.
Reply& Reply::body(std::string bytes) {
  steps_.push_back({Step::Piece, std::move(bytes), {}, {}});
  return *this;
}
Reply& Reply::pause(std::chrono::milliseconds duration) {
  steps_.push_back({Step::Pause, {}, duration, {}});
  return *this;
}
Reply& Reply::wait(Gate gate) {
  steps_.push_back({Step::Wait, {}, {}, std::move(gate)});
  return *this;
}
Reply& Reply::cut() {
  steps_.push_back({Step::Cut, {}, {}, {}});
  return *this;
}
Reply& Reply::reset() {
  steps_.push_back({Step::Reset, {}, {}, {}});
  return *this;
}
Reply& Reply::hang() {
  steps_.push_back({Step::Hang, {}, {}, {}});
  return *this;
}

// close() first, so every early return leaves the connection to be closed; keep_alive is called
// only when all steps of a length or chunked reply have finished.
void Reply::run(Responder& out) const {
  out.close();
  if (framing_ == Framing::Never) {
    out.hang();
    return;
  }
  // A stop during the delay ends the reply before any byte is sent.
  if (head_delay_.count() > 0 && !out.sleep(head_delay_)) return;
  if (framing_ != Framing::Raw) {
    std::string head =
        "HTTP/1.1 " + std::to_string(status_) + " " + reason_phrase(status_) + "\r\n";
    for (const Header& h : headers_) head += h.name + ": " + h.value + "\r\n";
    if (framing_ == Framing::Length) {
      size_t total = 0;
      // Sums every piece, including those after a Cut, and Pause, Wait and other steps add 0. For
      // example, body("ab").cut().body("cde") announces 5 but sends 2.
      for (const Step& s : steps_) total += s.bytes.size();
      head += "Content-Length: " + std::to_string(content_length_.value_or(total)) + "\r\n";
    } else if (framing_ == Framing::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // Close framing: no length, the body ends when the connection closes after the last step.
      head += "Connection: close\r\n";
    }
    head += "\r\n";
    if (!out.write(head)) return;
  }
  for (const Step& step : steps_) {
    switch (step.kind) {
      case Step::Piece:
        if (framing_ == Framing::Chunked) {
          if (step.bytes.empty()) continue;  // an empty chunk would end the body
          // A 9-byte piece "data: {}\n" is written as "9\r\ndata: {}\n\r\n".
          if (!out.write(hex(step.bytes.size()) + "\r\n" + step.bytes + "\r\n")) return;
        } else if (!out.write(step.bytes)) {
          return;
        }
        break;
      case Step::Pause:
        if (!out.sleep(step.duration)) return;
        break;
      case Step::Wait:
        if (!out.wait(*step.gate)) return;
        break;
      case Step::Cut:
        // Returns without keep_alive, so the connection closes after the handler, mid-body when
        // the announced length exceeds what was sent.
        return;
      case Step::Reset:
        out.reset();
        return;
      case Step::Hang:
        out.hang();
        return;
    }
  }
  // Reached only when every step completed; the zero-size chunk ends the body.
  if (framing_ == Framing::Chunked) {
    if (!out.write("0\r\n\r\n")) return;
    out.keep_alive();
  } else if (framing_ == Framing::Length) {
    out.keep_alive();
  }
}

Reply::operator Handler() const {
  // The lambda holds its own copy, so later changes to this Reply do not reach the handler, and
  // every request it serves runs the same steps.
  Reply copy = *this;
  return [copy](const RecordedRequest&, Responder& out) { copy.run(out); };
}

Handler connect_tunnel() {
  return [](const RecordedRequest& request, Responder& out) {
    // close() first: a tunnelled or refused connection is never reused.
    out.close();
    constexpr std::string_view kLoopback = "127.0.0.1:";
    const std::string& target = request.target;
    unsigned long port = 0;
    if (request.method == "CONNECT" && target.compare(0, kLoopback.size(), kLoopback) == 0) {
      port = std::strtoul(target.c_str() + kLoopback.size(), nullptr, 10);
    }
    // A port of 0 or above 65535 gets no socket, so the check below answers 403.
    int peer = port > 0 && port < 65536 ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A refused connect, for example to a ClosedPort, is answered 403 like a bad target.
    if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (peer >= 0) ::close(peer);
      out.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // The peer is closed here whether or not the 200 could be written or the relay ran.
    if (out.write("HTTP/1.1 200 Connection established\r\n\r\n")) out.relay(peer);
    ::close(peer);
  };
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const Header& h : headers) {
    // Linear scan; the first match wins when a header is repeated.
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const Header& h) { return iequals(h.name, name); }));
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const Header& h : headers) names.push_back(h.name);
  return names;
}

// With no "?" find gives npos and the whole target is returned.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// ---------------------------------------------------------------------------------------------

struct TestServer::Connection {
  int fd = -1;  // guarded by the server's mutex once registered; -1 after close
  // Taken from ++accepted_, so the first connection is 1.
  size_t number = 0;
  std::thread thread;
  // Set by the connection's own thread as its last step; the acceptor reads it to know the thread
  // can be joined.
  std::atomic<bool> finished{false};
};

// Everything the acceptor needs is set up before its thread starts; port 0 below lets the kernel
// choose a free port, read back through getsockname.
TestServer::TestServer() : shared_(std::make_shared<Responder::Shared>()) {
  default_ = Reply(404);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Used only to wake the acceptor's poll from stop().
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: eventfd failed");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() { stop(); }

std::string TestServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// An existing route keeps its queue and gets its sticky handler replaced; new routes are appended,
// and pick scans them in that order.
void TestServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  for (Route& r : routes_) {
    if (r.method == method && r.path == path) {
      r.sticky = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(path), std::move(handler), {}});
}

// Appends to the route's FIFO queue; a route made here has no sticky handler until on() is called
// for it.
void TestServer::enqueue(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  for (Route& r : routes_) {
    if (r.method == method && r.path == path) {
      r.queue.push_back(std::move(handler));
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(path), std::nullopt, {std::move(handler)}});
}

void TestServer::enqueue(Handler handler) {
  std::lock_guard lock(mu_);
  any_queue_.push_back(std::move(handler));
}

void TestServer::set_default(Handler handler) {
  std::lock_guard lock(mu_);
  default_ = std::move(handler);
}

// Returns a snapshot copy taken under the lock.
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t TestServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// recorded_ is notified after each request is stored, so the predicate is rechecked then.
bool TestServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool TestServer::wait_until(
    const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return recorded_.wait_for(lock, timeout, [&] { return predicate(requests_); });
}

// Counts accepted connections, not the ones still open.
size_t TestServer::connection_count() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Routes are scanned in insertion order, and a matching route with an empty queue and no sticky
// handler falls through to later routes. Route "/a?x=1" matches only target "/a?x=1"; route "/a"
// matches both "/a" and "/a?x=1". The handler is copied out and run by serve() after this lock is
// released.
Handler TestServer::pick(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  std::string path = request.path();
  for (Route& r : routes_) {
    bool path_matches =
        r.path.find('?') != std::string::npos ? r.path == request.target : r.path == path;
    if (r.method != request.method || !path_matches) continue;
    if (!r.queue.empty()) {
      Handler h = std::move(r.queue.front());
      r.queue.erase(r.queue.begin());
      return h;
    }
    if (r.sticky) return *r.sticky;
  }
  if (!any_queue_.empty()) {
    Handler h = std::move(any_queue_.front());
    any_queue_.erase(any_queue_.begin());
    return h;
  }
  return default_;
}

void TestServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // Any readiness of the eventfd, or a poll error, ends the loop for good.
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as a client that aborted, is skipped.
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Checked under mu_, so stop() either finds this connection in connections_ or the acceptor
    // drops it here.
    if (stopped_) {
      ::close(fd);
      return;
    }
    // Forget the connections that have ended (their threads have returned).
    for (auto it = connections_.begin(); it != connections_.end();) {
      // finished is the last write a serve() thread makes, so join waits at most for it to return.
      if ((*it)->finished) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->number = ++accepted_;
    // The lambda holds the shared_ptr, keeping the Connection alive while serve() runs.
    connection->thread = std::thread([this, connection] { serve(connection); });
    connections_.push_back(connection);
  }
}

namespace {

// Reads from the socket into `buffer` until it holds at least `size` bytes; false at the end
// of the stream or on an error.
bool fill(int fd, std::string& buffer, size_t size) {
  char chunk[16384];
  // One recv may bring more than asked; the surplus stays in buffer for the next request.
  while (buffer.size() < size) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads until `buffer` holds `needle` at or after `from`; answers its position or npos.
size_t fill_until(int fd, std::string& buffer, std::string_view needle, size_t limit) {
  size_t from = 0;
  for (;;) {
    size_t at = buffer.find(needle, from);
    if (at != std::string::npos) return at;
    // Checked before reading more, so the buffer can pass limit by up to one 16384-byte read.
    if (buffer.size() > limit) return std::string::npos;
    // Restarts the search within the last needle.size()-1 bytes so a needle split across reads is
    // still found: size 10 with "\r\n\r\n" gives from 7.
    from = buffer.size() >= needle.size() ? buffer.size() - needle.size() + 1 : 0;
    // Asking for one byte more than held means one recv.
    if (!fill(fd, buffer, buffer.size() + 1)) return std::string::npos;
  }
}

// Parses the head (request line and headers). False when it is malformed.
bool parse_head(RecordedRequest& request) {
  std::string_view head = request.head;
  // serve() passes a head ending in the blank line, so a line end is always found.
  size_t eol = head.find("\r\n");
  request.request_line = std::string(head.substr(0, eol));
  std::string_view line = request.request_line;
  size_t sp1 = line.find(' ');
  // The target lies between the first and last spaces: "GET /a HTTP/1.1" gives sp1 3 and sp2 6, so
  // the target is "/a"; one space makes sp2 equal sp1 and fails.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(line.substr(sp2 + 1));
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == pos) break;  // the blank line
    std::string_view field = head.substr(pos, end - pos);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.push_back(
        {std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1)))});
    pos = end + 2;
  }
  return true;
}

}  // namespace

void TestServer::serve(std::shared_ptr<Connection> connection) {
  const int fd = connection->fd;
  std::string buffer;
  // One pass per request; buffer carries bytes already read past the current request into the next
  // pass.
  for (;;) {
    size_t end = fill_until(fd, buffer, "\r\n\r\n", kMaxHead);
    if (end == std::string::npos) break;
    RecordedRequest request;
    request.connection = connection->number;
    // The head includes the four bytes of the blank line.
    request.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    // A new Responder per request, so keep_alive_ and broken_ start fresh while the stop flag is
    // shared.
    Responder out(fd, shared_);
    if (!parse_head(request)) {
      out.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    // The interim reply goes out before the body is read, since such a client waits for it before
    // sending the body.
    if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
      if (!out.write("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    bool ok = true;
    auto transfer = request.header("Transfer-Encoding");
    // Transfer-Encoding wins over Content-Length, and only the exact value "chunked", in any case,
    // selects it.
    if (transfer && iequals(*transfer, "chunked")) {
      // Chunk sizes in hex, optional extensions after ";", then the trailer section.
      for (;;) {
        size_t eol = fill_until(fd, buffer, "\r\n", kMaxBody);
        if (eol == std::string::npos) {
          ok = false;
          break;
        }
        // strtoul stops at ";" or any non-hex byte, so extensions are ignored: "1a;x=y" gives 26.
        size_t size = std::strtoul(buffer.substr(0, eol).c_str(), nullptr, 16);
        request.raw_body += buffer.substr(0, eol + 2);
        buffer.erase(0, eol + 2);
        if (size == 0) {
          // Trailer lines are read until an empty one; trailer_end 0 means the blank line is at
          // the front of buffer.
          size_t trailer_end = fill_until(fd, buffer, "\r\n", kMaxHead);
          while (trailer_end != std::string::npos && trailer_end != 0) {
            request.raw_body += buffer.substr(0, trailer_end + 2);
            buffer.erase(0, trailer_end + 2);
            trailer_end = fill_until(fd, buffer, "\r\n", kMaxHead);
          }
          if (trailer_end == std::string::npos)
            ok = false;
          else {
            request.raw_body += "\r\n";
            buffer.erase(0, 2);
          }
          break;
        }
        // size + 2 takes in the line end after the data; those two bytes go to raw_body only.
        if (size > kMaxBody || !fill(fd, buffer, size + 2)) {
          ok = false;
          break;
        }
        request.body += buffer.substr(0, size);
        request.raw_body += buffer.substr(0, size + 2);
        buffer.erase(0, size + 2);
      }
    } else if (auto length = request.header("Content-Length")) {
      // A request with neither header has an empty body.
      size_t size = std::strtoul(length->c_str(), nullptr, 10);
      if (size > kMaxBody || !fill(fd, buffer, size)) {
        ok = false;
      } else {
        request.body = buffer.substr(0, size);
        request.raw_body = request.body;
        buffer.erase(0, size);
      }
    }
    // A body that could not be read whole ends the connection with no record and no reply.
    if (!ok) break;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test sees the request even when its reply hangs.
      requests_.push_back(request);
    }
    recorded_.notify_all();
    Handler handler = pick(request);
    // Runs outside mu_, so a handler may call the server.
    handler(request, out);
    auto connection_header = request.header("Connection");
    bool client_closes = (connection_header && iequals(*connection_header, "close")) ||
                         request.version == "HTTP/1.0";
    // A broken connection, a reply without keep_alive, or a client that asked to close ends the
    // loop.
    if (!out.keeps_alive() || client_closes) break;
  }
  {
    // The fd is closed and cleared under mu_, so stop() never shuts down an fd number after it is
    // closed here.
    std::lock_guard lock(mu_);
    ::close(connection->fd);
    connection->fd = -1;
  }
  // Set last, after the lock is released, so the acceptor joins a thread that has nothing left to
  // do.
  connection->finished = true;
}

// Order matters: shutting sockets down ends blocked reads, the shared flag ends Responder waits,
// and the eventfd wakes the acceptor before it is joined.
void TestServer::stop() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    // A second call returns at once.
    if (stopped_) return;
    stopped_ = true;
    for (auto& c : connections_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    connections = connections_;
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes it readable for the acceptor's poll; the result is
  // ignored.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  // The acceptor has returned: no connection is added any more.
  {
    std::lock_guard lock(mu_);
    // A fresh copy taken after the acceptor has returned; the copy keeps each Connection alive for
    // the joins below.
    connections = connections_;
    for (auto& c : connections_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Joined outside mu_ because each serve() takes mu_ to close its fd.
  for (auto& c : connections) c->thread.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

// Bound to an ephemeral port but never listening, so connects to it are refused while the port
// stays taken.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("closed port: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("closed port: bind failed");
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

StalledPort::StalledPort() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("stalled port: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("stalled port: cannot listen");
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // A backlog of 0 leaves room for one connection; a few more keep the queue full for sure.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking so connect returns at once instead of waiting for a handshake that may never
    // finish.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // Give the handshakes that can complete the moment to do so.
  for (int i = 0; i < 50; ++i) {
    // Waits up to 50 × 10 ms for the first filler to become writable, meaning its handshake
    // completed; with no fillers the fd is -1, which poll ignores, so each pass just sleeps 10 ms.
    pollfd p{fillers_.empty() ? -1 : fillers_[0], POLLOUT, 0};
    if (::poll(&p, 1, 10) > 0) break;
  }
}

StalledPort::~StalledPort() {
  // Closing the fillers and the listener frees the port.
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

std::string StalledPort::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace quillbox::test
