#include "api/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "api/limits.h"
#include "api/testing.h"
#include "api/text.h"
#include "app/panic.h"
#include "common/json_read.h"
#include "config/brand.h"
#include "config/compiled_config.h"

namespace quillbox::api {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Origin and limits in force

namespace {

struct Overrides {
  std::mutex mu;
  std::optional<std::string> base;
  testing::TimeLimits limits;
  bool proxy_tunnel = false;
  std::optional<std::string> ca_file;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

bool testing_proxy_tunnel() {
  std::lock_guard lock(overrides().mu);
  return overrides().proxy_tunnel;
}

std::optional<std::string> testing_ca_file() {
  std::lock_guard lock(overrides().mu);
  return overrides().ca_file;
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

void set_proxy_tunnel(bool tunnel) {
  std::lock_guard lock(overrides().mu);
  overrides().proxy_tunnel = tunnel;
}

void set_ca_file(std::optional<std::string> path) {
  std::lock_guard lock(overrides().mu);
  overrides().ca_file = std::move(path);
}

}  // namespace testing

// ---------------------------------------------------------------------------------------------
// The shared client

// Connections are kept between requests. Every request has an easy handle of its own, made for
// it and ended with it: an easy handle used again keeps a pointer to the previous reply's last
// header, freed by then, which a backend's next reply beginning with a folded header line makes
// libcurl read and write (a use after free, seen under AddressSanitizer). What outlives the
// handle is a connection cache: a libcurl share object holding the kept connections
// (CURL_LOCK_DATA_CONNECT), the DNS cache and the TLS sessions, which the next request's handle
// picks up, so that it skips the TCP and TLS handshakes (and the loading of the system's
// certificates that comes with every new TLS connection).
//
// libcurl cannot let two threads use one connection cache at the same time (a shared connection
// cache is not thread-safe in libcurl 7.88, even with lock callbacks). So the client keeps a pool
// of caches and a request has one to itself for the time of its transfer: the one given back
// last (its connection is the freshest), or a new one when every cache is in use, as when a
// chat stream, an account refresh and a sign-in poll overlap. At most kIdleCaches are kept
// while no request uses them; another one given back is ended with its connections. A kept
// connection is closed by libcurl after two minutes unused, and one the backend has closed is
// replaced by a new connection when the next request finds it so.
struct ConnectionCache {
  CURLSH* share = nullptr;
  // libcurl's locks for the share's data; the cache passes between threads, one at a time.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

struct HttpClient {
  std::mutex mu;
  std::vector<ConnectionCache*> idle;  // the last given back at the end
};

namespace {

constexpr size_t kIdleCaches = 4;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* cache) {
  static_cast<ConnectionCache*>(cache)->locks[static_cast<size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* cache) {
  static_cast<ConnectionCache*>(cache)->locks[static_cast<size_t>(data)].unlock();
}

void end_cache(ConnectionCache* cache) {
  if (cache->share) curl_share_cleanup(cache->share);  // closes its connections
  delete cache;
}

ConnectionCache* make_cache() {
  auto* cache = new ConnectionCache;
  cache->share = curl_share_init();
  const bool ok =
      cache->share &&
      curl_share_setopt(cache->share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
      curl_share_setopt(cache->share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
      curl_share_setopt(cache->share, CURLSHOPT_USERDATA, cache) == CURLSHE_OK &&
      curl_share_setopt(cache->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      curl_share_setopt(cache->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(cache->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    end_cache(cache);
    return nullptr;
  }
  return cache;
}

// A connection cache for one transfer, given back when it ends.
class CacheLease {
 public:
  explicit CacheLease(HttpClient& client) : client_(client) {
    {
      std::lock_guard lock(client_.mu);
      if (!client_.idle.empty()) {
        cache_ = client_.idle.back();
        client_.idle.pop_back();
      }
    }
    if (!cache_) cache_ = make_cache();
  }
  ~CacheLease() {
    if (!cache_) return;
    {
      std::lock_guard lock(client_.mu);
      if (client_.idle.size() < kIdleCaches) {
        client_.idle.push_back(cache_);
        return;
      }
    }
    end_cache(cache_);
  }
  CacheLease(const CacheLease&) = delete;
  CacheLease& operator=(const CacheLease&) = delete;

  CURLSH* share() const { return cache_ ? cache_->share : nullptr; }

 private:
  HttpClient& client_;
  ConnectionCache* cache_ = nullptr;
};

HttpClient* make_client() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  // The first cache is made at once, so that a client that cannot share is found here.
  ConnectionCache* first = make_cache();
  if (!first) return nullptr;
  auto* client = new HttpClient;  // lives until the process ends
  client->idle.push_back(first);
  return client;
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

std::string encode_query_value(std::string_view value) {
  // The URL Standard's component percent-encode set: everything but ASCII letters, digits and
  // "!'()*-._~" is written as %XX of its UTF-8 bytes.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       b == '!' || b == '\'' || b == '(' || b == ')' || b == '*' || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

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

using SteadyClock = std::chrono::steady_clock;

// A body sink that stops reading usually does so at the end of what it wants (the chat at its
// "[DONE]" line, just before the body's last chunk): a transfer ended there would close its
// connection. So once the sink has stopped, the rest of the body is read on and dropped while it
// comes at once: at most kDrainBytes more, arriving within kDrainTime. A body that ends within
// those leaves its connection for the next request; any other is cut off there, its connection
// closed (a body still arriving after kDrainTime is cut off when libcurl next reports on the
// transfer, at the latest about a second later).
constexpr size_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{100};

struct Transfer {
  const HeadSink* on_head = nullptr;
  const BodySink* on_body = nullptr;
  const KeepGoing* keep_going = nullptr;
  std::optional<SteadyClock::time_point> head_deadline;
  uint16_t status = 0;
  bool head = false;
  bool stopped = false;
  // Once the body sink has stopped: the rest of the body is dropped until then.
  std::optional<SteadyClock::time_point> drain_deadline;
  size_t drained = 0;
};

// libcurl asks about once a second, and as data moves; a non-zero answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->head && t->head_deadline && SteadyClock::now() >= *t->head_deadline) return 1;
  if (t->drain_deadline) return SteadyClock::now() >= *t->drain_deadline ? 1 : 0;
  if (t->keep_going && *t->keep_going && !(*t->keep_going)()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

// The user's proxy settings are libcurl's reading of the environment (http_proxy, https_proxy,
// all_proxy and no_proxy in either case). Only when the user has no no_proxy of their own are
// loopback addresses kept away from a proxy, as a local development backend needs.
const char* loopback_no_proxy() {
  const char* mine = std::getenv("no_proxy");
  if (!mine) mine = std::getenv("NO_PROXY");
  return mine ? nullptr : "localhost,127.0.0.1,::1";
}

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
  if (t->drain_deadline) {
    t->drained += length;
    const bool over = t->drained > kDrainBytes || SteadyClock::now() >= *t->drain_deadline;
    return over ? 0 : length;  // 0: libcurl ends the transfer
  }
  if (length == 0 || !t->on_body || !*t->on_body) return length;
  if (!(*t->on_body)(std::string_view(data, length))) {
    t->stopped = true;
    t->drain_deadline = SteadyClock::now() + kDrainTime;
  }
  return length;
}

}  // namespace

Exchange perform(const ApiRequest& request, const HeadSink& on_head, const BodySink& on_body,
                 const KeepGoing& keep_going) {
  Exchange result;
  if (request.build_failed) return result;
  const CacheLease cache(init_http_client());
  if (!cache.share()) return result;
  CURL* handle = curl_easy_init();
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
  transfer.keep_going = &keep_going;
  if (request.head_time_limit)
    transfer.head_deadline = SteadyClock::now() + *request.head_time_limit;
  const long time_limit = request.time_limit ? static_cast<long>(request.time_limit->count()) : 0L;

  curl_easy_setopt(handle, CURLOPT_SHARE, cache.share());
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(CONNECT_TIMEOUT.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, time_limit);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  if (const char* no_proxy = loopback_no_proxy())
    curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy);
  // Through a proxy's tunnel the reply head the sinks see is the backend's: the proxy's own
  // "200 Connection established" head is not handed to the header callback.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (testing_proxy_tunnel()) curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
  const std::optional<std::string> ca_file = testing_ca_file();
  if (ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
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
  curl_easy_cleanup(handle);

  result.head_received = transfer.head;
  result.status = transfer.head ? transfer.status : 0;
  if (transfer.stopped)  // also when the rest of the body was read and dropped
    result.end = Exchange::End::Stopped;
  else if (code == CURLE_OK)
    result.end = Exchange::End::Complete;
  else
    result.end = Exchange::End::Failed;
  return result;
}

ApiResult<ApiResponse> send_json(ApiRequest request) {
  if (!request.time_limit) request.time_limit = detail::json_time_limit();
  std::string body;
  size_t bound = detail::kMaxJsonReply;
  bool too_long = false;
  Exchange exchange = perform(
      request,
      [&](uint16_t status) {
        if (status < 200 || status > 299) bound = detail::kMaxErrorBody;
        return true;
      },
      [&](std::string_view chunk) {
        if (chunk.size() > bound - body.size()) {
          too_long = true;  // an unusable reply: stop reading it
          body.clear();
          body.shrink_to_fit();
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!exchange.head_received) return offline_error();
  const bool body_read = exchange.end == Exchange::End::Complete && !too_long;
  if (exchange.status >= 200 && exchange.status <= 299) {
    std::optional<Json> value = body_read ? read_json(body) : std::nullopt;
    return ApiResponse{exchange.status, value ? std::move(*value) : Json()};
  }
  return read_api_error(
      ReceivedReply{exchange.status, body_read ? std::optional(std::move(body)) : std::nullopt});
}

ApiError read_api_error(const ReceivedReply& reply) {
  const std::string text = reply.body ? utf8_lossy(*reply.body) : std::string();
  const Json value = read_json(text).value_or(Json());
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
