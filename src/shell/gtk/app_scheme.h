// The application's own URL scheme: every page and every file a page loads comes from the
// embedded asset table, at "quillbox-app://localhost/<path>".
//
// A request answers the table's bytes for exactly its path, with the content type of the
// file's extension and the content security policy of the context as a response header; a
// path the table lacks (also "/") is a 404. The scheme is registered as secure (the pages are
// a secure context and may load the web-font service over HTTPS) and as CORS-enabled (so that
// fetch() works on it); its one origin is "quillbox-app://localhost".
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace quillbox::shell::gtk {

inline constexpr std::string_view kAppScheme = "quillbox-app";
inline constexpr std::string_view kAppOrigin = "quillbox-app://localhost";

// "quillbox-app://localhost/chat.html" for the window page "chat.html" (or "/chat.html").
std::string app_url(std::string_view page);

// True for a URL of the application's origin: the scheme, the host "localhost", no port, no
// user information.
bool is_app_url(std::string_view url);

// The content type served for a path, by its extension; text types carry "charset=utf-8".
std::string content_type_for(std::string_view path);

// Registers the scheme on `web_context`, serving `context`'s assets. `context` outlives the
// web context.
void register_app_scheme(WebKitWebContext* web_context, const Context* context);

}  // namespace quillbox::shell::gtk
