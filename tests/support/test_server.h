// A scripted HTTP/1.1 server on 127.0.0.1 for network tests.
//
// The server binds an ephemeral port on the loopback address only, accepts connections on its
// own thread and serves each connection on a thread of its own, so a reply that never ends
// does not hold up any other connection. Tests script the replies per request and read back
// every request exactly as it arrived.
//
//   quillbox::test::TestServer server;
//   server.on("GET", "/v1/me", Reply::json(200, R"({"email":"a@b"})"));
//   server.enqueue("GET", "/v1/link/poll", Reply(202));  // once, before the sticky reply
//   server.on("POST", "/v1/chat", Reply(200).chunked().body("data: {}\n").pause(50ms)
//                                     .body("data: [DONE]\n"));
//   … run the client against server.origin() ("http://127.0.0.1:<port>") …
//   auto requests = server.requests();  // request line, headers and body bytes, in order
//
// Choosing the reply of a request, first match wins:
//   1. the oldest reply queued with enqueue(method, path, …) for that route (used once);
//   2. the reply set with on(method, path, …) for that route (used for every request);
//   3. the oldest reply queued with enqueue(reply) for any request (used once);
//   4. the default reply: 404 with an empty body (set_default changes it).
// A route's path matches the request's path without its query; a route path that contains
// "?" must equal the whole request target instead. The method is compared exactly.
//
// A Reply is a list of steps carried out in order: the head (status line and headers), body
// pieces, pauses, waits on a Gate, a cut (the connection closes at once, mid-body if the
// announced length was not reached), a reset (the same, with a TCP reset instead of a clean
// close) and a hang (nothing more is sent until the server stops).
// Body framing:
//   - content length (default): "Content-Length" is the sum of the pieces unless
//     content_length(n) announces another number; each piece is a raw write;
//   - chunked(): "Transfer-Encoding: chunked", each piece one chunk, the last chunk after the
//     final step (not after a cut or a hang);
//   - close_delimited(): no length at all, "Connection: close", the body ends when the
//     server closes the connection after the last step.
// The connection is kept open for the next request after a complete reply with a length or
// chunks, and closed after close-delimited, raw, cut or hung replies, and after any reply to a
// request that asked for "Connection: close" (or was HTTP/1.0).
//
// Every request is recorded once it has been read whole (head and body), before its reply
// starts. A request with "Expect: 100-continue" is answered "100 Continue" before its body is
// read (the interim reply is not recorded).
//
// Stopping: stop() (also run by the destructor) closes the listening socket, wakes every
// pause, wait and hang, shuts every connection down and joins all threads. It is bounded in
// time as long as custom handlers wait only through Responder::sleep / wait and stop when a
// write answers false. The server never listens on anything but 127.0.0.1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillbox::test {

struct Header {
  std::string name;   // as sent
  std::string value;  // without the surrounding blanks
};

// One request exactly as received.
struct RecordedRequest {
  std::string head;          // request line and header lines up to and including the blank line
  std::string request_line;  // "GET /v1/me HTTP/1.1", without the line end
  std::string method;
  std::string target;  // path and query as sent
  std::string version;
  std::vector<Header> headers;  // in the order received
  std::string body;             // body bytes (de-chunked when the request was chunked)
  std::string raw_body;         // body bytes as on the wire
  size_t connection = 0;        // 1 for the server's first connection, 2 for the next, …

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
  // Header names in the order received.
  std::vector<std::string> header_names() const;
  std::string path() const;   // target up to "?"
  std::string query() const;  // target after "?" (empty when there is none)
};

// A one-way latch that a reply can wait on (Reply::wait): the test opens it when the next
// part of a reply is to be sent. Copies share the latch.
class Gate {
 public:
  Gate();
  void open();
  bool is_open() const;

 private:
  friend class TestServer;
  friend class Responder;
  struct State;
  std::shared_ptr<State> state_;
};

// What a handler writes to. All waits end early when the server stops.
class Responder {
 public:
  // Writes the bytes as they are; false when the peer is gone or the server is stopping.
  bool write(std::string_view bytes);
  // Sleeps; false when the server is stopping.
  bool sleep(std::chrono::milliseconds duration);
  // Waits until the gate is opened; false when the server is stopping.
  bool wait(const Gate& gate);
  // Waits until the server stops.
  void hang();
  // Relays bytes both ways between this connection and `peer` (a connected socket the caller
  // owns) until either side ends or the server stops; false when the server stopped.
  bool relay(int peer);
  // Ends the connection with a reset (RST) instead of a clean close once the handler returns.
  void reset();
  // Closes the connection once the handler returns (the default for custom handlers).
  void close() { keep_alive_ = false; }
  // Keeps the connection for the next request once the handler returns. Only for handlers
  // that wrote a complete reply with a length or chunks.
  void keep_alive() { keep_alive_ = true; }
  bool stopping() const;

  struct Shared;
  Responder(int fd, std::shared_ptr<Shared> shared) : fd_(fd), shared_(std::move(shared)) {}
  bool keeps_alive() const { return keep_alive_ && !broken_; }

 private:
  int fd_;
  std::shared_ptr<Shared> shared_;
  bool keep_alive_ = false;
  bool broken_ = false;
};

using Handler = std::function<void(const RecordedRequest& request, Responder& out)>;

// Plays a tunnelling proxy: a "CONNECT 127.0.0.1:<port> HTTP/1.1" request is answered
// "HTTP/1.1 200 Connection established" and the connection is then relayed to that port, so
// the client talks through it to another test server. Other methods and targets that are not on
// 127.0.0.1 are answered 403. Install it with set_default (or on("CONNECT", target, …)).
Handler connect_tunnel();

class Reply {
 public:
  explicit Reply(int status = 200);
  // A reply with "Content-Type: application/json" and that body.
  static Reply json(int status, std::string body);
  // Nothing at all is sent until the server stops.
  static Reply never();
  // These bytes, exactly, and then the connection closes (no head is made).
  static Reply raw(std::string bytes);

  Reply& header(std::string name, std::string value);
  Reply& chunked();
  Reply& close_delimited();
  // Announces this Content-Length whatever the pieces add up to.
  Reply& content_length(size_t length);
  // Waits this long before the head is sent.
  Reply& delay_head(std::chrono::milliseconds duration);
  Reply& body(std::string bytes);  // one piece
  Reply& pause(std::chrono::milliseconds duration);
  Reply& wait(Gate gate);
  Reply& cut();
  Reply& reset();
  Reply& hang();

  // Carries the steps out (used by the server; handlers may run a Reply themselves).
  void run(Responder& out) const;
  operator Handler() const;  // NOLINT(google-explicit-constructor)

 private:
  enum class Framing { Length, Chunked, Close, Raw, Never };
  struct Step {
    enum Kind { Piece, Pause, Wait, Cut, Reset, Hang } kind;
    std::string bytes;
    std::chrono::milliseconds duration{0};
    std::optional<Gate> gate;
  };
  int status_;
  Framing framing_ = Framing::Length;
  std::vector<Header> headers_;
  std::optional<size_t> content_length_;
  std::chrono::milliseconds head_delay_{0};
  std::vector<Step> steps_;
};

class TestServer {
 public:
  TestServer();  // binds 127.0.0.1 on an ephemeral port and starts serving
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"

  void on(std::string method, std::string path, Handler handler);
  void enqueue(std::string method, std::string path, Handler handler);
  void enqueue(Handler handler);
  void set_default(Handler handler);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least `count` requests have been recorded; false on timeout.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `predicate` holds for the requests recorded so far; it is checked at once and
  // after every new request, with the server's lock held (it must not call the server).
  bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
                  std::chrono::milliseconds timeout) const;
  size_t connection_count() const;  // connections accepted so far

  // Idempotent; see the file comment.
  void stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    std::optional<Handler> sticky;
    std::vector<Handler> queue;
  };
  struct Connection;

  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  Handler pick(const RecordedRequest& request);

  std::shared_ptr<Responder::Shared> shared_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<Route> routes_;
  std::vector<Handler> any_queue_;
  Handler default_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  size_t accepted_ = 0;
  bool stopped_ = false;
};

// A loopback port that is bound but never listens, so every connection to it is refused. The
// port stays reserved (nobody else can take it) for the life of the object.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port whose connections never complete: it listens with no room in its accept
// queue and fills that queue itself, so the handshake of any further connection is never
// answered (for connect timeouts). Released at destruction.
class StalledPort {
 public:
  StalledPort();
  ~StalledPort();
  StalledPort(const StalledPort&) = delete;
  StalledPort& operator=(const StalledPort&) = delete;
  uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

}  // namespace quillbox::test
