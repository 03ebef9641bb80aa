// A small HTTP/1.1 server on 127.0.0.1 for the development backend.
//
// It listens on the loopback address only, accepts connections on its own thread and serves
// each connection on a thread of its own (a streamed reply holds up nobody else). Each
// connection carries one request: every reply says "Connection: close". A request is read
// whole (head and a Content-Length body) before the handler sees it; a head larger than 64 KiB
// or a body larger than 1 MiB is refused, and a peer that sends nothing for 10 seconds is
// dropped.
//
// stop() (also run by the destructor) closes the listening socket, wakes every Response::sleep,
// shuts every connection down and waits for all connection threads, so it is bounded in time
// as long as handlers wait only through Response::sleep and give up when a write fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quillbox::devbackend {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target up to "?"
  std::string query;   // target after "?" (empty when there is none)
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The value of the first "key=value" pair of the query with that key, percent-decoded.
  std::optional<std::string> query_value(std::string_view key) const;
};

class Response {
 public:
  struct Shared;
  Response(int fd, std::shared_ptr<Shared> shared) : fd_(fd), shared_(std::move(shared)) {}

  // A whole reply with its Content-Length. False when the peer is gone.
  bool send(int status, std::string_view content_type, std::string_view body);
  // A streamed reply: the head ("Transfer-Encoding: chunked"), then each piece as one chunk,
  // then the last chunk. False when the peer is gone or the server is stopping.
  bool start_stream(int status, std::string_view content_type);
  bool write_chunk(std::string_view bytes);
  bool end_stream();
  // Waits; false when the server is stopping.
  bool sleep(std::chrono::milliseconds duration);

  bool started() const { return started_; }
  int status() const { return status_; }  // the status sent, 0 before anything was sent

 private:
  bool write(std::string_view bytes);

  int fd_;
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
  int status_ = 0;
};

using Handler = std::function<void(const Request& request, Response& response)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1:<port> (0 picks a free port) and starts serving.
  static Result<std::unique_ptr<HttpServer>> listen(uint16_t port, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // Idempotent; see the file comment.
  void stop();

 private:
  HttpServer(int listen_fd, int wake_fd, uint16_t port, Handler handler);
  void accept_loop();

  int listen_fd_;
  int wake_fd_;
  uint16_t port_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<Response::Shared> shared_;
  std::thread acceptor_;
  bool stopped_ = false;
};

}  // namespace quillbox::devbackend
