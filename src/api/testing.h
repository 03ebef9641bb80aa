// Test-only settings of the backend client: the origin requests go to, the total time limits of
// send_json and the sign-out, and the certificates trusted. The program never calls these; tests
// point the client at their loopback server and shorten the limits that would otherwise make a test
// wait 20 or 5 seconds (one slow-labelled test keeps the real values).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quillbox::api::testing {

// Requests go to `origin` ("http://127.0.0.1:<port>") instead of API_BASE; none restores it.
void set_api_base(std::optional<std::string> origin);

struct TimeLimits {
  std::chrono::milliseconds json{20000};     // send_json's default
  std::chrono::milliseconds sign_out{5000};  // the sign-out request
};
void set_time_limits(TimeLimits limits);

// Makes every request go through the proxy's tunnel (CONNECT), as https requests always do, so
// that a loopback test can put a tunnelling proxy in front of a plain-http test backend.
void set_proxy_tunnel(bool tunnel);

// Certificates the client trusts instead of the system's (a PEM file), for a loopback TLS server
// of a test or benchmark; none restores the system's store.
void set_ca_file(std::optional<std::string> path);

// Sets the origin (and optionally the limits) for the life of the object, then restores the
// program's values.
class ScopedBackend {
 public:
  explicit ScopedBackend(std::string origin, TimeLimits limits = {}) {
    set_api_base(std::move(origin));
    set_time_limits(limits);
  }
  ~ScopedBackend() {
    set_api_base(std::nullopt);
    set_time_limits({});
  }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;
};

}  // namespace quillbox::api::testing
