/*
 * Serves the development backend over HTTP: a sign-in link flow, account details, sign-out, a chat
 * call that streams a locally rewritten text, and HTML pages for other paths. DevBackend::start
 * opens the server, and handle dispatches every request by path and method. The sign-in flow hands
 * out a code and a link URL, counts polls on that code and, after enough polls, issues a random
 * bearer token. Account, sign-out and chat accept only such tokens. Open links, issued tokens and
 * the origin are shared between requests and guarded by mu_.
 */
#include "devbackend/dev_backend.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace quillbox::devbackend {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// link_start drops the oldest open link once this many are open, so at most 32 codes can be polled
// at a time.
constexpr size_t kMaxOpenLinks = 32;

std::string dump(const Json& value) {
  // The replace handler substitutes invalid UTF-8 instead of throwing, so odd request text cannot
  // abort a response.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void send_error(Response& response, int status, std::string_view code, std::string_view message) {
  response.send(status, kJson, dump({{"error", {{"code", code}, {"message", message}}}}));
}

void send_signed_out(Response& response) {
  send_error(response, 401, "signed_out", "Sign in to use Quillbox.");
}

// Random text from the alphabet, from the system's random source.
std::string random_text(std::string_view alphabet, size_t length) {
  // The static mutex serialises every use of the shared random_device. `alphabet` must not be
  // empty, since its size minus one is the distribution's upper bound.
  static std::mutex mu;
  static std::random_device device;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (size_t i = 0; i < length; ++i) out += alphabet[pick(device)];
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string html_page(std::string_view title, std::string_view text) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         html_escape(title) +
         "</title></head>\n<body style=\"font-family:sans-serif;max-width:36em;margin:4em "
         "auto\">\n<h1>" +
         html_escape(title) + "</h1>\n<p>" + html_escape(text) + "</p>\n</body></html>\n";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The answer in pieces of one word and the blanks after it, so the pieces add up to it.
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// Builds one server-sent event that carries a chat-completion chunk; content chunks pass a null
// finish_reason and the closing chunk passes "stop".
std::string delta_line(const Json& delta, const Json& finish_reason) {
  Json line = {{"choices",
                Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  return "data: " + dump(line) + "\n\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> text_to_rewrite(const Json& messages) {
  // Scans backwards from the last message to the latest user message with string content and takes
  // its text in one of three ways. It takes the text between the opening marker and the last
  // closing triple quote, or the rest after the empty-field prompt. Any other user message is a
  // follow-up, which yields the latest assistant answer before it, or the user message itself if
  // there is none. No usable user message gives nullopt.
  if (!messages.is_array()) return std::nullopt;
  auto text_of = [](const Json& m, std::string_view role) -> std::optional<std::string> {
    if (!m.is_object() || m.value("role", Json()) != role) return std::nullopt;
    auto content = m.find("content");
    if (content == m.end() || !content->is_string()) return std::nullopt;
    return content->get<std::string>();
  };
  for (size_t i = messages.size(); i-- > 0;) {
    std::optional<std::string> user = text_of(messages[i], "user");
    if (!user) continue;
    static constexpr std::string_view kOpen = "Here is my text:\n\"\"\"\n";
    static constexpr std::string_view kEmpty = "My text field is empty. Write this for me: ";
    if (user->starts_with(kOpen)) {
      const size_t close = user->rfind("\n\"\"\"");
      // rfind also finds the "\n\"\"\"" inside kOpen itself, at position 16. Requiring close to be
      // at least kOpen.size() (21) rejects that match, so an unclosed quote falls through to the
      // other cases.
      if (close != std::string::npos && close >= kOpen.size()) {
        return user->substr(kOpen.size(), close - kOpen.size());
      }
    }
    if (user->starts_with(kEmpty)) return user->substr(kEmpty.size());
    // A follow-up instruction rewrites the answer before it.
    for (size_t j = i; j-- > 0;) {
      if (auto answer = text_of(messages[j], "assistant")) return answer;
    }
    return user;
  }
  return std::nullopt;
}

std::string rewrite_text(std::string_view text) {
  // Lines trimmed with their blanks collapsed; runs of empty lines made one.
  std::vector<std::string> lines;
  // For example, "  hello  world\n\n\n i am here" gives the lines "hello world", "" and "i am
  // here", which are joined and capitalised to "Hello world\n\nI am here." The `<=` makes a text
  // ending in '\n' yield a final empty line, which is removed after the loop.
  for (size_t start = 0; start <= text.size();) {
    // find returns npos on the last line, and min turns that into the text's end.
    size_t end = std::min(text.find('\n', start), text.size());
    std::string line;
    for (char c : text.substr(start, end - start)) {
      if (is_blank(c)) {
        if (!line.empty() && line.back() != ' ') line += ' ';
      } else {
        line += c;
      }
    }
    if (!line.empty() && line.back() == ' ') line.pop_back();
    // An empty line is kept only after a non-empty one, so leading empty lines are dropped and a
    // run of empty lines becomes one.
    if (!(line.empty() && (lines.empty() || lines.back().empty()))) lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();

  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  // Capitals at the start of a line or sentence, and for a lone "i".
  bool sentence_start = true;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\n') {
      sentence_start = true;
    } else if (c == '.' || c == '!' || c == '?') {
      // Punctuation starts a sentence only before a space, a newline or the end, so "3.5" does not
      // capitalise what follows the dot.
      sentence_start = i + 1 >= out.size() || out[i + 1] == ' ' || out[i + 1] == '\n';
    } else if (is_alnum(c)) {
      const bool lone_i = c == 'i' && (i == 0 || !is_alnum(out[i - 1])) &&
                          (i + 1 >= out.size() || !is_alnum(out[i + 1]));
      if (sentence_start || lone_i) out[i] = upper(c);
      sentence_start = false;
    } else if (c != ' ' && c != '"' && c != '\'' && c != '(') {
      sentence_start = false;
    }
  }
  // A final letter or digit gets a full stop; a text that ends in other punctuation is left as it
  // is.
  if (!out.empty() && is_alnum(out.back())) out += '.';
  return out;
}

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<DevBackend>> DevBackend::start(uint16_t port, Options options) {
  std::unique_ptr<DevBackend> backend(new DevBackend(options));
  // A request that arrives before the server is stored waits here for the origin.
  std::lock_guard lock(backend->mu_);
  auto server = HttpServer::listen(
      port, [raw = backend.get()](const Request& q, Response& r) { raw->handle(q, r); });
  if (!server) return server.error();
  backend->server_ = std::move(server).value();
  backend->origin_ = backend->server_->origin();
  return backend;
}

// Known paths with the right method go to their handler. The same paths, or anything under
// /v1/link/, with another method get 405. Other /v1/ paths get 404, other GETs get an HTML page,
// and anything else gets 405. on_request then sees every request with the status actually sent.
void DevBackend::handle(const Request& request, Response& response) {
  const std::string& path = request.path;
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (path == "/v1/me" && get) {
    account(request, response);
  } else if (path == "/v1/link/start" && post) {
    link_start(response);
  } else if (path == "/v1/link/poll" && get) {
    link_poll(request, response);
  } else if (path == "/v1/signout" && post) {
    sign_out(request, response);
  } else if (path == "/v1/chat" && post) {
    chat(request, response);
  } else if (path == "/v1/me" || path.starts_with("/v1/link/") || path == "/v1/signout" ||
             path == "/v1/chat") {
    send_error(response, 405, "invalid", "Method not allowed.");
  } else if (path.starts_with("/v1/")) {
    send_error(response, 404, "not_found", "No such call.");
  } else if (get) {
    page(request, response);
  } else {
    send_error(response, 405, "invalid", "Method not allowed.");
  }
  if (options_.on_request) options_.on_request(request, response.status());
}

std::optional<std::string> DevBackend::known_token(const Request& request) {
  static constexpr std::string_view kBearer = "Bearer ";
  std::optional<std::string> auth = request.header("Authorization");
  // Only a header that starts exactly with "Bearer " counts, and only for tokens issued by
  // link_poll and not yet signed out.
  if (!auth || !auth->starts_with(kBearer)) return std::nullopt;
  std::string token = auth->substr(kBearer.size());
  std::lock_guard lock(mu_);
  if (!tokens_.contains(token)) return std::nullopt;
  return token;
}

void DevBackend::account(const Request& request, Response& response) {
  if (!known_token(request)) return send_signed_out(response);
  std::string origin;
  {
    std::lock_guard lock(mu_);
    origin = origin_;
  }
  response.send(200, kJson,
                dump({{"accounts", true},
                      {"email", "dev@localhost"},
                      {"name", "Development account"},
                      {"plan", "development"},
                      {"siteUrl", origin}}));
}

void DevBackend::link_start(Response& response) {
  // Eight characters from an alphabet without I, O, 0 and 1.
  std::string code = random_text("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 8);
  std::string url;
  {
    std::lock_guard lock(mu_);
    if (links_.size() >= kMaxOpenLinks) links_.erase(links_.begin());
    links_.push_back({code, 0});
    url = origin_ + "/link/" + code;
  }
  response.send(200, kJson, dump({{"code", code}, {"url", url}}));
}

void DevBackend::link_poll(const Request& request, Response& response) {
  // A missing code becomes empty, which matches no link and gets 410 like an expired one.
  const std::string code = request.query_value("code").value_or("");
  std::optional<std::string> token;
  {
    std::lock_guard lock(mu_);
    auto link =
        std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.code == code; });
    if (link == links_.end()) {
      return send_error(response, 410, "link_expired", "This sign-in link has expired.");
    }
    // Every poll counts. With polls_to_confirm 3, the first two polls answer 202, the third issues
    // the token and removes the link, and a fourth gets 410. A value of 1 or less confirms on the
    // first poll.
    if (++link->polls >= options_.polls_to_confirm) {
      links_.erase(link);
      // 32 hex digits, added to tokens_ under the same lock that removed the link.
      token = random_text("0123456789abcdef", 32);
      tokens_.insert(*token);
    }
  }
  if (token) {
    response.send(200, kJson, dump({{"token", *token}}));
  } else {
    response.send(202, kJson, R"({"status":"pending"})");
  }
}

void DevBackend::sign_out(const Request& request, Response& response) {
  std::optional<std::string> token = known_token(request);
  if (!token) return send_signed_out(response);
  {
    std::lock_guard lock(mu_);
    tokens_.erase(*token);
  }
  response.send(200, kJson, "{}");
}

void DevBackend::chat(const Request& request, Response& response) {
  if (!known_token(request)) return send_signed_out(response);
  // With exceptions off, malformed JSON yields a discarded value that is not an object, so it ends
  // in the 400 below.
  const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  const Json messages = body.is_object() ? body.value("messages", Json()) : Json();
  std::optional<std::string> text = text_to_rewrite(messages);
  if (!text) return send_error(response, 400, "invalid", "The request holds no user message.");

  std::string answer = rewrite_text(*text);
  if (answer.empty()) answer = "(There is no text to rewrite.)";
  // Any failed start, sleep or write ends the handler without writing more.
  if (!response.start_stream(200, "text/event-stream")) return;
  bool first = true;
  for (const std::string& piece : pieces_of(answer)) {
    // The pause falls between pieces, not before the first one.
    if (!first && !response.sleep(options_.delta_pause)) return;
    first = false;
    if (!response.write_chunk(delta_line({{"content", piece}}, nullptr))) return;
  }
  // The stream closes with an empty delta and finish_reason "stop", then the [DONE] marker;
  // end_stream runs only if both writes succeed.
  if (response.write_chunk(delta_line(Json::object(), "stop")) &&
      response.write_chunk("data: [DONE]\n\n")) {
    response.end_stream();
  }
}

void DevBackend::page(const Request& request, Response& response) {
  static constexpr std::string_view kLink = "/link/";
  // Visiting a link page confirms nothing; it only reports whether the code is still open, and
  // confirmation comes from link_poll.
  if (request.path.starts_with(kLink)) {
    const std::string code = request.path.substr(kLink.size());
    bool open;
    {
      std::lock_guard lock(mu_);
      open =
          std::any_of(links_.begin(), links_.end(), [&](const Link& l) { return l.code == code; });
    }
    if (!open) {
      response.send(404, kHtml,
                    html_page("Sign-in link not found",
                              "This sign-in link is unknown or already used. Start the "
                              "sign-in again from Quillbox."));
      return;
    }
    response.send(200, kHtml,
                  html_page("Sign-in confirmed automatically",
                            "This is the Quillbox development backend. The sign-in with "
                            "code " +
                                code +
                                " confirms itself within a few seconds; you can close "
                                "this page and go back to Quillbox."));
    return;
  }
  // Any other GET path gets a fixed page that names the path, which html_page escapes.
  response.send(200, kHtml,
                html_page("Quillbox development backend",
                          "This page stands in for the Quillbox web page " + request.path +
                              ". The development backend has no web pages of its own."));
}

}  // namespace quillbox::devbackend
