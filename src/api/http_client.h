// The one HTTP client of the process, the request builder and the send-and-read operation.
//
// Every request to the backend is built by api_request: the backend origin `API_BASE` (the build
// setting config::API_BASE; tests point it elsewhere through api/testing.h) followed
// by a path, then the program's headers in this order: "X-Quillbox-Device", "X-Quillbox-Version"
// and, only when a token is given, "Authorization: Bearer <token>", then "Accept: */*" (and
// "Content-Type: application/json" for a request with a JSON body). Requests are sent over the
// one shared client (libcurl; TLS through OpenSSL with the system's certificate store), made on
// first use, which keeps connections for the next request (one per request that runs at the
// same time; see http_client.cpp): a 10-second connect timeout, HTTP/1.1 (no header-compression
// table ever holds the token), no redirects followed (a 3xx is an error reply, so a token never
// travels to another host), only http and https, the user's proxy settings as libcurl reads them
// from the environment (no_proxy included; without a no_proxy loopback addresses bypass the proxy).
// Behind a proxy's tunnel the status and headers read are the backend's, never the proxy's.
//
// The token is never written anywhere: the client has no verbose or debug output, and errors
// of the client are dropped (every failure to reach the backend is the offline error).
//
// All calls block the calling task; they run as tasks on the shell's async runtime, several at
// a time, and share the client safely.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"

namespace quillbox::api {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds JSON_TIME_LIMIT{20000};

enum class Method { Get, Post };

// A request from api_request. A problem found while building it (a URL that does not parse, a
// header value HTTP cannot carry) travels with it and is reported when it is sent.
struct ApiRequest {
  Method method = Method::Get;
  std::string url;                   // the parsed and normalised URL
  std::vector<std::string> headers;  // "Name: value" lines, in order
  std::optional<std::string> body;   // a JSON body, sent with Content-Type application/json
  // The total time of the whole exchange; none means no limit (only the connect timeout).
  std::optional<std::chrono::milliseconds> time_limit;
  // The time allowed until the reply head has arrived, for a request without a total limit.
  std::optional<std::chrono::milliseconds> head_time_limit;
  bool build_failed = false;

  // Attaches a JSON body (its text as it is) with its Content-Type.
  void set_json_body(std::string text);
};

// The reply of a successful request: status in 200..299, body null when it could not be read
// or is not JSON.
struct ApiResponse {
  uint16_t status = 0;
  nlohmann::json body;
};

// A reply as received: its status and its whole body, or no body when reading it failed.
struct ReceivedReply {
  uint16_t status = 0;
  std::optional<std::string> body;
};

struct HttpClient;
// The shared client, made by the first caller; callers arriving meanwhile wait for it. A
// client that cannot be made stops the process ("http client").
HttpClient& init_http_client();

// A value for a request URL's query ("?code=" + encode_query_value(code)): every byte but ASCII
// letters, digits and "!'()*-._~" percent-encoded, so no value can change the URL's shape.
std::string encode_query_value(std::string_view value);

// Builds a request: the URL text API_BASE + path, parsed; then the program's headers.
ApiRequest api_request(Method method, std::string_view path, std::string_view device_id,
                       const std::optional<std::string>& token);

// Sends the request with a total time limit of 20 seconds unless it carries another, and reads
// the whole reply. Any failure to get a reply head is the offline error; a status outside
// 200..299 gives read_api_error of the reply.
ApiResult<ApiResponse> send_json(ApiRequest request);

// The error of a reply whose status is not 2xx: the body decoded as UTF-8 (U+FFFD for
// ill-formed bytes), "error"."message" and "error"."code" when they are texts, each defaulted
// on its own to the trouble message and "trouble". Never fails.
ApiError read_api_error(const ReceivedReply& reply);

// The lower-level exchange used by send_json, the sign-out and the chat stream.
struct Exchange {
  enum class End {
    Complete,  // the whole reply was received
    Stopped,   // the body sink asked to stop reading
    Failed,    // the request or the reply broke off (see head_received)
  };
  End end = End::Failed;
  bool head_received = false;  // a final (non-1xx) status line and its headers arrived
  uint16_t status = 0;
};

// Called once the final reply head has arrived, with its status; answer false to stop at once.
using HeadSink = std::function<bool(uint16_t status)>;
// Called with each piece of the body as it arrives; answer false to stop reading.
using BodySink = std::function<bool(std::string_view chunk)>;
// Asked about once a second while the exchange runs, also while nothing arrives; answer false to
// end it (End::Stopped).
using KeepGoing = std::function<bool()>;

// Sends the request and hands the reply to the sinks as it arrives. A request that failed to
// build is not sent (End::Failed, no head).
Exchange perform(const ApiRequest& request, const HeadSink& on_head, const BodySink& on_body,
                 const KeepGoing& keep_going = nullptr);

}  // namespace quillbox::api
