// A TLS front for a plain-HTTP loopback test server: it listens on 127.0.0.1, completes the TLS
// handshake of each connection with a certificate for 127.0.0.1 made when it starts (a P-256
// key, self-signed), and relays the connection's bytes to and from the server's port, one server
// connection per client connection, so a connection the client keeps is one the server keeps.
//
//   test::TestServer server;
//   api::TlsFront front(server.port());
//   api::testing::set_ca_file(front.ca_file());  // the system's certificates and this one
//   api::testing::ScopedBackend backend(front.origin());  // "https://127.0.0.1:<port>"
//
// stop() (also run by the destructor) closes the listening socket and every connection and joins
// its threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillbox::api {

class TlsFront {
 public:
  explicit TlsFront(uint16_t backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::string origin() const;  // "https://127.0.0.1:<port>"
  // A PEM file with the system's trusted certificates followed by this front's own.
  std::string ca_file() const { return (dir_ / "trusted.pem").string(); }
  size_t handshakes() const { return handshakes_.load(); }
  void stop();

 private:
  struct Tls;
  void accept_loop();
  void relay(int client);

  std::filesystem::path dir_;
  std::unique_ptr<Tls> tls_;
  uint16_t backend_port_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> handshakes_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> connections_;
  std::vector<std::thread> relays_;
};

}  // namespace quillbox::api
