/*
 * A test TLS front: the constructor makes a P-256 key and a self-signed certificate, writes a
 * trust file (system bundle plus that certificate) into a temporary folder, binds a loopback
 * listener on a port the kernel picks and starts the accept thread. `accept_loop` starts one relay
 * thread per client. Each relay completes the handshake, opens its own plain connection to the
 * backend port and copies bytes both ways. Every open socket is listed in `connections_` under
 * `mu_`, so `stop()` can shut them all down before joining the threads.
 */
#include "tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillbox::api {

namespace {

constexpr const char* kSystemCertificates = "/etc/ssl/certs/ca-certificates.crt";

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
// before BIO_free.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for the address 127.0.0.1, valid from an hour ago for a day.
X509* make_certificate(EVP_PKEY* key) {
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The IP subjectAltName is what a client matches when it connects to 127.0.0.1. CA:TRUE lets the
  // certificate stand in the trust file as its own root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext keeps its own copy, so the local extension is freed on each pass.
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

bool write_all_fd(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. Partial sends
    // loop; a zero or negative result fails.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct TlsFront::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

TlsFront::TlsFront(uint16_t backend_port)
    : tls_(std::make_unique<Tls>()), backend_port_(backend_port) {
  // mkdtemp fills in the XXXXXX in place. On any early return `listen_fd_` stays -1, so `ok()` is
  // false.
  char pattern[] = "/tmp/qb-tls-front.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = key ? make_certificate(key) : nullptr;
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!key || !cert || !tls_->ctx || SSL_CTX_use_certificate(tls_->ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, key) != 1) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return;
  }
  {
    std::ifstream system(kSystemCertificates);
    std::stringstream trusted;
    trusted << system.rdbuf() << pem_of(cert);
    std::ofstream(dir_ / "trusted.pem") << trusted.str();
  }
  // The SSL_CTX holds its own references to the certificate and key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0 so the kernel picks one; getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TlsFront::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsFront::stop() {
  // The exchange makes a second call, such as the destructor's after an explicit stop, do nothing.
  if (stopping_.exchange(true)) return;
  // shutdown wakes the blocked accept4, which then fails and sees `stopping_`.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    // Relays are joined outside `mu_`, because each relay takes `mu_` on its way out.
    relays.swap(relays_);
  }
  for (std::thread& t : relays) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TlsFront::accept_loop() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // A client accepted as stopping begins is closed rather than given a relay.
    if (stopping_) {
      ::close(client);
      return;
    }
    connections_.push_back(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

// One client connection: the handshake, then bytes both ways until either side ends.
void TlsFront::relay(int client) {
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, client);
  int backend = -1;
  // On a failed handshake `backend` stays -1, so the loop is skipped and only cleanup runs.
  // Resumed sessions also count as handshakes.
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(backend_port_);
    ::setsockopt(backend, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(backend);
      backend = -1;
    }
  }
  {
    std::lock_guard lock(mu_);
    // The client socket was listed by `accept_loop`. The backend one is listed here so `stop()`
    // can shut it down too.
    if (backend >= 0) connections_.push_back(backend);
  }
  char buffer[16384];
  // The 200 ms poll timeout makes `stopping_` be rechecked even when both sides are idle.
  while (backend >= 0 && !stopping_) {
    // Bytes TLS has already decrypted are handed on before waiting for more.
    if (SSL_pending(ssl) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      if (::poll(fds, 2, 200) < 0) break;
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
        // A closed backend (a reply with "Connection: close") ends the relay, closing the client
        // side too.
        if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
      }
      if (fds[0].revents == 0) continue;
    }
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      const int error = SSL_get_error(ssl, n);
      // WANT_READ or WANT_WRITE means no application bytes were ready yet (an incomplete record,
      // say), so the loop goes back to waiting.
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      break;
    }
    if (!write_all_fd(backend, buffer, static_cast<size_t>(n))) break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  // Each descriptor is removed from `connections_` before it is closed, under the lock, so
  // `stop()` never shuts down a reused descriptor number.
  std::lock_guard lock(mu_);
  for (int fd : {client, backend}) {
    if (fd < 0) continue;
    std::erase(connections_, fd);
    ::close(fd);
  }
}

}  // namespace quillbox::api
