// HTTP GET for the updater, through libcurl with the system's certificate trust.
//
// Only two kinds of address are fetched: https:// (any host, certificate and host name
// verified, TLS 1.2 or later), and http:// on a loopback host (localhost, 127.0.0.0/8, [::1]),
// which is what a local test server uses. Redirects are followed (at most 5), to https://
// only. Proxies named in the environment are used, except for loopback hosts. A reply body is
// held in memory up to a limit; a larger one ends the transfer with an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillbox::shell::update {

struct FetchLimits {
  size_t max_body_bytes = 1 << 20;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{0};  // 0: none
  // A transfer slower than this many bytes per second for `low_speed_time` is given up.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // The error text when the body exceeds the limit.
  std::string too_large = "the reply is too large";
};

struct FetchReply {
  long status = 0;
  std::string body;
};

// Whether the updater may fetch this address (see the file comment); the error names it.
Result<void> check_fetch_url(std::string_view url);

// GET with the request header "Accept: <accept>". Any status is a reply; the error is for a
// transfer that failed (no connection, TLS, timeout, a body over the limit).
Result<FetchReply> fetch(std::string_view url, std::string_view accept, const FetchLimits& limits);

}  // namespace quillbox::shell::update
