#include "api/http_client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <utility>

#include "api/limits.h"
#include "api/testing.h"
#include "api/text.h"
#include "config/brand.h"
#include "config/compiled_config.h"
#include "main/panic.h"

namespace quillbox::api {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Origin and limits in force

namespace {

struct Overrides {
  std::mutex mu;
  std::optional<std::string> base;
  testing::TimeLimits limits;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

}  // namespace

namespace detail {

std::string api_base() {
  std::lock_guard lock(overrides().mu);
  return overrides().base.value_or(std::string(config::API_BASE));
}

std::chrono::milliseconds json_time_limit() {
  std::lock_guard lock(overrides().mu);
  return overrides().limits.json;
}

std::chrono::milliseconds sign_out_time_limit() {
  std::lock_guard lock(overrides().mu);
  return overrides().limits.sign_out;
}

}  // namespace detail

namespace testing {

void set_api_base(std::optional<std::string> origin) {
  std::lock_guard lock(overrides().mu);
  overrides().base = std::move(origin);
}

void set_time_limits(TimeLimits limits) {
  std::lock_guard lock(overrides().mu);
  overrides().limits = limits;
}

}  // namespace testing

// ---------------------------------------------------------------------------------------------
// The shared client

// libcurl's shared state: the DNS cache and the TLS session cache of every request (made safe
// for concurrent use by the lock callbacks), and a pool of idle easy handles, each keeping its
// open connections for the next request. Connections themselves are not shared between
// handles: libcurl does not support that across threads.
struct HttpClient {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<CURL*> idle;
};

namespace {

constexpr size_t kMaxIdleHandles = 8;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* client) {
  static_cast<HttpClient*>(client)->locks[static_cast<size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* client) {
  static_cast<HttpClient*>(client)->locks[static_cast<size_t>(data)].unlock();
}

HttpClient* make_client() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  auto* client = new HttpClient;  // lives until the process ends
  client->share = curl_share_init();
  if (!client->share) return nullptr;
  bool ok =
      curl_share_setopt(client->share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
      curl_share_setopt(client->share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
      curl_share_setopt(client->share, CURLSHOPT_USERDATA, client) == CURLSHE_OK &&
      curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  return ok ? client : nullptr;
}

CURL* take_handle(HttpClient& client) {
  {
    std::lock_guard lock(client.pool_mu);
    if (!client.idle.empty()) {
      CURL* handle = client.idle.back();
      client.idle.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void give_back(HttpClient& client, CURL* handle) {
  curl_easy_reset(handle);  // keeps its live connections and caches
  {
    std::lock_guard lock(client.pool_mu);
    if (client.idle.size() < kMaxIdleHandles) {
      client.idle.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

// A header value HTTP can carry: no control character other than a tab.
bool header_value_ok(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

HttpClient& init_http_client() {
  static HttpClient* client = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    client = make_client();
    if (!client) panic("http client");
  });
  return *client;
}

// ---------------------------------------------------------------------------------------------
// Requests

void ApiRequest::set_json_body(std::string text) { body = std::move(text); }

ApiRequest api_request(Method method, std::string_view path, std::string_view device_id,
                       const std::optional<std::string>& token) {
  init_http_client();
  ApiRequest request;
  request.method = method;

  std::string text = detail::api_base();
  text.append(path);
  CURLU* url = curl_url();
  char* normalised = nullptr;
  if (url && text.find('\0') == std::string::npos &&
      curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &normalised, 0) == CURLUE_OK) {
    request.url = normalised;
  } else {
    request.build_failed = true;
  }
  curl_free(normalised);
  curl_url_cleanup(url);

  if (!header_value_ok(device_id) || (token && !header_value_ok(*token))) {
    request.build_failed = true;
    return request;
  }
  request.headers.push_back("X-Quillbox-Device: " + std::string(device_id));
  request.headers.push_back("X-Quillbox-Version: " + std::string(config::VERSION));
  if (token) request.headers.push_back("Authorization: Bearer " + *token);
  return request;
}

namespace {

struct Transfer {
  const HeadSink* on_head = nullptr;
  const BodySink* on_body = nullptr;
  uint16_t status = 0;
  bool head = false;
  bool stopped = false;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t->head) return length;  // trailers after a chunked body
  std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 200 OK": a new status line (after interim 1xx replies too).
    size_t space = line.find(' ');
    uint16_t status = 0;
    for (size_t i = space + 1; space != std::string_view::npos && i < line.size() && i < space + 4;
         ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = static_cast<uint16_t>(status * 10 + (line[i] - '0'));
    }
    t->status = status;
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    t->head = true;
    if (t->on_head && *t->on_head && !(*t->on_head)(t->status)) {
      t->stopped = true;
      return 0;
    }
  }
  return length;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length == 0 || !t->on_body || !*t->on_body) return length;
  if (!(*t->on_body)(std::string_view(data, length))) {
    t->stopped = true;
    return 0;  // libcurl ends the transfer
  }
  return length;
}

}  // namespace

Exchange perform(const ApiRequest& request, const HeadSink& on_head, const BodySink& on_body) {
  Exchange result;
  if (request.build_failed) return result;
  HttpClient& client = init_http_client();
  CURL* handle = take_handle(client);
  if (!handle) return result;

  curl_slist* headers = nullptr;
  bool headers_ok = true;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next)
      headers_ok = false;
    else
      headers = next;
  };
  for (const std::string& line : request.headers) add(line);
  add("Accept: */*");  // after the program's headers (libcurl would put its own first)
  if (request.body)
    add("Content-Type: application/json");
  else if (request.method == Method::Post)
    add("Content-Type:");  // libcurl would add a form type
  add("Expect:");          // no "100-continue" round trip for larger bodies

  Transfer transfer;
  transfer.on_head = &on_head;
  transfer.on_body = &on_body;
  const long time_limit = request.time_limit ? static_cast<long>(request.time_limit->count()) : 0L;

  curl_easy_setopt(handle, CURLOPT_SHARE, client.share);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(CONNECT_TIMEOUT.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, time_limit);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Proxies come from the environment as usual, but loopback addresses never go through one.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (request.method == Method::Post) {
    static const char kEmpty[] = "";
    const char* data = request.body ? request.body->data() : kEmpty;
    const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = headers_ok ? curl_easy_perform(handle) : CURLE_OUT_OF_MEMORY;
  curl_slist_free_all(headers);
  give_back(client, handle);

  result.head_received = transfer.head;
  result.status = transfer.head ? transfer.status : 0;
  if (code == CURLE_OK)
    result.end = Exchange::End::Complete;
  else if (transfer.stopped)
    result.end = Exchange::End::Stopped;
  else
    result.end = Exchange::End::Failed;
  return result;
}

ApiResult<ApiResponse> send_json(ApiRequest request) {
  if (!request.time_limit) request.time_limit = detail::json_time_limit();
  std::string body;
  Exchange exchange = perform(request, nullptr, [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  if (!exchange.head_received) return offline_error();
  const bool body_read = exchange.end == Exchange::End::Complete;
  if (exchange.status >= 200 && exchange.status <= 299) {
    Json value = body_read ? Json::parse(body, nullptr, /*allow_exceptions=*/false) : Json();
    if (value.is_discarded()) value = nullptr;
    return ApiResponse{exchange.status, std::move(value)};
  }
  return read_api_error(
      ReceivedReply{exchange.status, body_read ? std::optional(std::move(body)) : std::nullopt});
}

ApiError read_api_error(const ReceivedReply& reply) {
  const std::string text = reply.body ? utf8_lossy(*reply.body) : std::string();
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  ApiError error = trouble_error();
  if (!value.is_object()) return error;
  auto inner = value.find("error");
  if (inner == value.end() || !inner->is_object()) return error;
  if (auto m = inner->find("message"); m != inner->end() && m->is_string()) {
    error.message = m->get<std::string>();
  }
  if (auto c = inner->find("code"); c != inner->end() && c->is_string()) {
    error.code = c->get<std::string>();
  }
  return error;
}

}  // namespace quillbox::api
