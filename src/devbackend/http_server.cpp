/*
 * Serves HTTP/1.1 on the loopback address, one request per connection. accept_loop takes each
 * connection on the acceptor thread, records it in the Shared state and hands it to a detached
 * thread running serve_connection. That thread reads the whole request with read_request, runs the
 * handler and sends a refusal or a 500 when nothing was sent; it then closes the socket and
 * removes the connection from Shared. Response writes straight to the socket and checks Shared, so
 * streamed chunks and sleeps end once stop() sets the stopping flag. stop() wakes the acceptor
 * through the eventfd, joins it, shuts down every open connection and waits until the count of
 * running connection threads reaches zero.
 */
#include "devbackend/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "common/http_text.h"

namespace quillbox::devbackend {

namespace {

// Checked before each further read of the head, so the refusal comes once more than 64 KiB arrived
// with no blank line yet.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
// Set as both the receive and the send timeout of each connection; a recv or send that waits this
// long fails, which receive_more and Response::write treat as the peer being gone.
constexpr timeval kIdleLimit{10, 0};  // a peer that neither sends nor reads for this long

using http_text::iequals;
using http_text::reason_phrase;
using http_text::trim;

// Value of one hexadecimal digit in either case, or -1 when c is not one.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each %XY with two hex digits becomes that byte, so "a%20b" gives "a b"; a % not followed by two
// hex digits, and any other character including '+', is copied unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The server's own refusals, in the backend's error form.
std::string error_body(std::string_view message) {
  // Only the fixed messages of read_request and serve_connection come here, none with a quote or
  // backslash, so they go into the JSON string unescaped.
  return R"({"error":{"code":"invalid","message":")" + std::string(message) + R"("}})";
}

struct ReadOutcome {
  std::optional<Request> request;
  int refusal = 0;  // a status to answer when no request could be read; 0: the peer is gone
  std::string reason;
};

// Appends what one recv returns and retries only when a signal interrupted it; false on end of
// stream, on an error or when the receive timeout expires.
bool receive_more(int fd, std::string& buffer) {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;  // closed, broken or idle too long
  }
}

ReadOutcome read_request(int fd) {
  std::string buffer;
  size_t head_end;
  // Reads until the blank line that ends the head; the same reads may bring part or all of the
  // body, which stays in buffer.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead) return {{}, 431, "request head too large"};
    if (!receive_more(fd, buffer)) return {};
  }
  // The head keeps the CRLF of its last line, so every line in it ends in CRLF; for "GET /
  // HTTP/1.1\r\n\r\n" the head is just the request line and the header loop runs zero times.
  const std::string_view head = std::string_view(buffer).substr(0, head_end + 2);
  size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);

  Request request;
  // The method ends at the first space and the version starts after the last, so for "GET /a?b=1
  // HTTP/1.1" sp1 is 3, sp2 is 10 and the target is "/a?b=1"; a line with a single space makes sp2
  // equal sp1 and is refused.
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 ||
      request_line.substr(sp2 + 1).substr(0, 7) != "HTTP/1.") {
    return {{}, 400, "malformed request line"};
  }
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t question = request.target.find('?');
  // With no '?' the substr to npos makes the whole target the path and query stays empty.
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);

  for (size_t pos = line_end + 2; pos < head.size();) {
    const size_t end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    // One line without a colon, or with an empty name, refuses the whole request.
    if (colon == std::string_view::npos || colon == 0) return {{}, 400, "malformed header"};
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }

  // Any Transfer-Encoding header is refused whatever its value, since the body is read only by
  // Content-Length.
  if (request.header("Transfer-Encoding")) {
    return {{}, 501, "chunked request bodies are not supported"};
  }
  size_t length = 0;
  if (auto text = request.header("Content-Length")) {
    // The whole value must parse as an unsigned number, so "12a" or "-1" gives 400; a request
    // without the header gets an empty body.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (ec != std::errc() || end != text->data() + text->size()) {
      return {{}, 400, "malformed Content-Length"};
    }
    if (length > kMaxBody) return {{}, 413, "request body too large"};
  }
  // Sent only after every check on the head passed, so a client that waits before sending its body
  // is told to go on only when the request will be read.
  if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) < 0) return {};
  }
  // Drops the head and its blank line, keeping any body bytes already received.
  buffer.erase(0, head_end + 4);
  while (buffer.size() < length) {
    if (!receive_more(fd, buffer)) return {};
  }
  // Bytes past Content-Length are discarded, since each connection carries one request.
  buffer.resize(length);
  request.body = std::move(buffer);
  return {std::move(request), 0, {}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // Takes one '&'-separated pair at a time; a pair without '=' matches on its whole text and
    // yields an empty value, so with query "a=1&flag" query_value("flag") is "" and
    // query_value("b") is nullopt.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

struct Response::Shared {
  std::mutex mu;
  std::condition_variable cv;  // signalled when the server stops and when a connection ends
  bool stopping = false;
  std::set<int> open_fds;  // connections being served
  size_t active = 0;       // connection threads still running
};

// Resumes after partial sends until every byte is out; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and the send timeout ends a peer that stops reading.
bool Response::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Response::send(int status, std::string_view content_type, std::string_view body) {
  // Marked started before writing, so serve_connection adds no 500 even when this write fails.
  started_ = true;
  status_ = status;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                     "\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  return write(head) && write(body);
}

// No Content-Length: the body goes out only through write_chunk and end_stream, and the peer
// learns its end from the zero-size chunk.
bool Response::start_stream(int status, std::string_view content_type) {
  started_ = true;
  status_ = status;
  return write("HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
               "\r\nContent-Type: " + std::string(content_type) +
               "\r\nTransfer-Encoding: chunked\r\nCache-Control: no-store\r\nConnection: "
               "close\r\n\r\n");
}

bool Response::write_chunk(std::string_view bytes) {
  {
    std::lock_guard lock(shared_->mu);
    // Checked before each chunk, so a streaming handler is stopped at its next chunk once stop()
    // runs, even while the peer still reads.
    if (shared_->stopping) return false;
  }
  if (bytes.empty()) return true;  // an empty chunk would end the body
  char size[32];
  // The size in hex, then CRLF, the bytes and CRLF: 26 bytes go out as "1a\r\n", the bytes,
  // "\r\n"; 32 chars hold any size_t in hex.
  auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
  (void)ec;
  return write(std::string_view(size, static_cast<size_t>(end - size))) && write("\r\n") &&
         write(bytes) && write("\r\n");
}

bool Response::end_stream() { return write("0\r\n\r\n"); }

bool Response::sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(shared_->mu);
  // Returns early when stop() sets stopping and notifies; a plain timeout leaves stopping false
  // and gives true.
  shared_->cv.wait_for(lock, duration, [&] { return shared_->stopping; });
  return !shared_->stopping;
}

// ---------------------------------------------------------------------------------------------

namespace {

void serve_connection(int fd, std::shared_ptr<Response::Shared> shared,
                      std::shared_ptr<const Handler> handler) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kIdleLimit, sizeof kIdleLimit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kIdleLimit, sizeof kIdleLimit);
  Response response(fd, shared);
  ReadOutcome outcome = read_request(fd);
  // A request read whole goes to the handler, a refusal gets its status, and a peer gone before a
  // full head gets nothing.
  if (outcome.request) {
    try {
      (*handler)(*outcome.request, response);
    } catch (const std::exception&) {
      // Answered below when nothing was sent yet; a reply already under way is cut short.
    }
    if (!response.started()) response.send(500, "application/json", error_body("server error"));
  } else if (outcome.refusal != 0) {
    response.send(outcome.refusal, "application/json", error_body(outcome.reason));
  }
  ::shutdown(fd, SHUT_WR);
  // Erasing and closing under the lock that stop() holds while shutting down open_fds keeps stop
  // from shutting down an fd number that was already closed and reused.
  std::lock_guard lock(shared->mu);
  shared->open_fds.erase(fd);
  ::close(fd);
  // stop() waits for this count to reach zero.
  --shared->active;
  shared->cv.notify_all();
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::listen(uint16_t port, Handler handler) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("cannot make a socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                      std::strerror(err));
  }
  // With port 0 the kernel picked the port; getsockname reads back the one actually bound.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The acceptor polls this eventfd beside the listening socket; stop() writes to it to end the
  // poll.
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return make_error(std::string("cannot make an eventfd: ") + std::strerror(errno));
  }
  return std::unique_ptr<HttpServer>(
      new HttpServer(fd, wake, ntohs(addr.sin_port), std::move(handler)));
}

HttpServer::HttpServer(int listen_fd, int wake_fd, uint16_t port, Handler handler)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      port_(port),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      shared_(std::make_shared<Response::Shared>()) {
  // Started last, once every member the loop reads is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so any event on the eventfd ends the loop without taking another
    // connection.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop keeps listening.
    if (fd < 0) continue;
    {
      // Recorded before the thread starts, so stop() both finds the fd to shut down and waits for
      // this thread.
      std::lock_guard lock(shared_->mu);
      shared_->open_fds.insert(fd);
      ++shared_->active;
    }
    // The thread holds its own references to Shared and the handler, so both stay alive while it
    // runs.
    std::thread(serve_connection, fd, shared_, handler_).detach();
  }
}

void HttpServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(shared_->mu);
    // Set first, so write_chunk and sleep in running handlers start failing and any sleeper wakes.
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Joined before the listening and wake fds are closed, so the loop never polls a closed
  // descriptor.
  acceptor_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  std::unique_lock lock(shared_->mu);
  // Shutting down each connection makes its blocked recv or send return at once; the wait then
  // lasts until every connection thread has closed its socket.
  for (int fd : shared_->open_fds) ::shutdown(fd, SHUT_RDWR);
  shared_->cv.wait(lock, [&] { return shared_->active == 0; });
}

}  // namespace quillbox::devbackend
