/*
 * Serves the application's URL scheme inside WebKit from the context's asset function. serve
 * checks that the request URL is of the app origin, decodes its path, asks the asset function for
 * the bytes and hands them to finish, which builds the response with the extension's content type
 * and the context's content security policy. The context given to register_app_scheme is the only
 * state, read on every request.
 */
#include "shell/gtk/app_scheme.h"

#include <libsoup/soup.h>

#include <array>
#include <optional>
#include <utility>

namespace quillbox::shell::gtk {

namespace {

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// Searched in order by suffix, the first match wins; extensions must stay lower-case, since only
// the path side is folded.
constexpr std::array<TypeByExtension, 15> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
}};

constexpr std::string_view kFallbackType = "application/octet-stream";

// Folds the ASCII capitals of text only, so "Logo.PNG" matches ".png".
bool ends_with_ascii_lower(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The asset path a request names: its path with percent escapes decoded. Nothing for a path
// that does not decode to a plain one (an escaped "/" or NUL, a malformed escape).
std::optional<std::string> decoded_path(const char* raw) {
  // A path that does not start with "/", or a null one, names no asset.
  if (raw == nullptr || raw[0] != '/') return std::nullopt;
  char* decoded = g_uri_unescape_string(raw, "/");
  if (decoded == nullptr) return std::nullopt;
  std::string path(decoded);
  g_free(decoded);
  return path;
}

void finish(WebKitURISchemeRequest* request, const Context& context, guint status,
            const char* reason, std::string body, std::string_view type) {
  const gssize length = static_cast<gssize>(body.size());
  // The body moves to the heap so that the GBytes can point at its characters without a copy; the
  // free function deletes it when the last reference to the bytes goes.
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The memory stream keeps its own reference to the bytes.
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  if (!context.content_security_policy.empty()) {
    soup_message_headers_replace(headers, "Content-Security-Policy",
                                 context.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const Context& context = *static_cast<const Context*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> path;
  // A URL outside the app origin, or a path that does not decode, leaves path empty and so ends in
  // the 404 below, as does an asset function that is unset or answers nothing.
  if (uri != nullptr && is_app_url(uri))
    path = decoded_path(webkit_uri_scheme_request_get_path(request));
  std::optional<std::string> bytes;
  if (path && context.asset) bytes = context.asset(*path);
  if (!bytes) {
    finish(request, context, 404, "Not Found", "Not Found", "text/plain; charset=utf-8");
    return;
  }
  // The content type comes from the decoded path, so an escaped extension such as "%2Ejs" still
  // counts as ".js".
  finish(request, context, 200, "OK", std::move(*bytes), content_type_for(*path));
}

}  // namespace

std::string app_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  std::string url(kAppOrigin);
  url += '/';
  url += page;
  return url;
}

bool is_app_url(std::string_view url) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return url.substr(0, prefix.size()) == prefix;
}

std::string content_type_for(std::string_view path) {
  for (const TypeByExtension& t : kTypes) {
    if (ends_with_ascii_lower(path, t.extension)) return std::string(t.type);
  }
  return std::string(kFallbackType);
}

void register_app_scheme(WebKitWebContext* web_context, const Context* context) {
  const std::string scheme(kAppScheme);
  // The const_cast only fits the callback's gpointer; serve reads the context through a const
  // reference, and the null destroy function leaves it unowned.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve,
                                         const_cast<Context*>(context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quillbox::shell::gtk
