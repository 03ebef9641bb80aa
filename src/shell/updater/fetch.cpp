/*
 * Wraps libcurl for the updater. check_fetch_url parses an address with curl's URL parser and
 * allows only https, or http to a loopback host. fetch repeats that check, sets up one easy handle
 * with redirect, proxy, TLS, timeout and size options, and collects the body into a Sink through
 * on_body. curl_global_init runs once per process through call_once, before any URL handle is
 * made. Each curl object is held by a unique_ptr whose deleter calls the matching cleanup, so
 * early returns release it.
 */
#include "shell/updater/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quillbox::shell::update {

namespace {

constexpr long kMaxRedirects = 5;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Gives an empty string when the part is absent or cannot be read, so a missing scheme or host
// never matches.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

struct Sink {
  CURL* easy = nullptr;
  std::string body;
  size_t limit = 0;
  bool over = false;
  // Set on the first call so the announced length is looked at only once.
  bool sized = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (!sink->sized) {
    // Room for the announced length at once, so a large body is not copied as it grows.
    sink->sized = true;
    curl_off_t announced = -1;
    // Announced is -1 when unknown. Reserving only within the limit keeps an inflated announced
    // length from forcing a large allocation.
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<size_t>(announced) <= sink->limit) {
      sink->body.reserve(static_cast<size_t>(announced));
    }
  }
  // Checked before appending; returning fewer bytes than given makes curl abort, and fetch reads
  // `over` to report the limit rather than a write error.
  if (sink->body.size() + n > sink->limit) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

Result<void> check_fetch_url(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return make_error("out of memory");
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return make_error("`" + text + "` is not a URL");
  }
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (scheme == "https") return ok();
  if (scheme == "http" && is_loopback_host(url_part(parsed.get(), CURLUPART_HOST))) return ok();
  return make_error("`" + text + "` is not an https:// address");
}

Result<FetchReply> fetch(std::string_view url, std::string_view accept, const FetchLimits& limits) {
  if (Result<void> allowed = check_fetch_url(url); !allowed) return allowed.error();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return make_error("the HTTP client could not be made");
  CURL* c = easy.get();

  const std::string target(url);
  const std::string accept_header = "Accept: " + std::string(accept);
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, accept_header.c_str()));
  Sink sink;
  sink.easy = c;
  sink.limit = limits.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  // Restricts the first request to http and https as well as redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Redirects may only lead to https, so a loopback http start cannot be sent on to plain http
  // elsewhere.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Keeps curl from using signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  if (limits.low_speed_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  }
  // Lets curl refuse a body whose announced size is already over the limit before any of it
  // arrives.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode done = curl_easy_perform(c);
  // Both ways of exceeding the limit give the caller's too_large text.
  if (sink.over || done == CURLE_FILESIZE_EXCEEDED) return make_error(limits.too_large);
  if (done != CURLE_OK) {
    return make_error(error_text[0] != '\0' ? std::string(error_text)
                                            : std::string(curl_easy_strerror(done)));
  }
  FetchReply reply;
  // Read only after a complete transfer; any HTTP status, including errors, is returned as a
  // reply.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace quillbox::shell::update
