// The development backend: a stand-in for the backend service on 127.0.0.1, so the program can
// be tried without it (the `dev` preset builds the program against http://127.0.0.1:8787).
//
// It answers the calls the program makes, in the forms the program reads:
//   GET  /v1/me            the account {"accounts":true,"email":"dev@localhost","siteUrl":…}
//                          for a known token; 401 {"error":{"code":"signed_out",…}} otherwise
//   POST /v1/link/start    {"code":…,"url":"<origin>/link/<code>"}; the page at that url says
//                          that the sign-in confirms itself
//   GET  /v1/link/poll     202 while the link waits; the poll number `polls_to_confirm` gets
//                          200 {"token":…} and ends the link; an unknown or ended code gets
//                          410 "link_expired"
//   POST /v1/signout       forgets the token
//   POST /v1/chat          a stream of "data:" lines: a plain local rewrite of the text of the
//                          last user message, a few words per delta with a short pause between
//                          them, then a finish reason "stop" and "data: [DONE]"
// Every call that needs an account (me, signout, chat) checks the bearer token against the
// tokens it handed out, as the real service does. Any other GET path is a placeholder page for
// the vendor's web pages (the panel opens siteUrl + a path). Nothing is kept across runs.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "devbackend/http_server.h"

namespace quillbox::devbackend {

struct Options {
  int polls_to_confirm = 3;                   // the poll that confirms a sign-in
  std::chrono::milliseconds delta_pause{80};  // between two deltas of a chat answer
  // Told of every request once it has been answered, with the status sent (0: none), on the
  // request's thread. The command line logs with it; tests watch the calls.
  std::function<void(const Request& request, int status)> on_request;
};

class DevBackend {
 public:
  // Listens on 127.0.0.1:<port> (0 picks a free port).
  static Result<std::unique_ptr<DevBackend>> start(uint16_t port, Options options = {});

  uint16_t port() const { return server_->port(); }
  std::string origin() const { return server_->origin(); }
  void stop() { server_->stop(); }

 private:
  struct Link {
    std::string code;
    int polls = 0;
  };

  explicit DevBackend(Options options) : options_(options) {}
  void handle(const Request& request, Response& response);
  void account(const Request& request, Response& response);
  void link_start(Response& response);
  void link_poll(const Request& request, Response& response);
  void sign_out(const Request& request, Response& response);
  void chat(const Request& request, Response& response);
  void page(const Request& request, Response& response);
  // The request's bearer token when it is one of ours.
  std::optional<std::string> known_token(const Request& request);

  const Options options_;
  std::mutex mu_;                       // guards the members below
  std::string origin_;                  // set once listening
  std::vector<Link> links_;             // open sign-in links, oldest first
  std::set<std::string> tokens_;        // tokens handed out and not signed out
  std::unique_ptr<HttpServer> server_;  // last: stopped first when the backend goes
};

// The text the answer rewrites: the quoted text of the last user message when it carries one
// (the panel's 'Here is my text:\n"""\n…\n"""' frame), the request of an empty text field,
// or, for a follow-up instruction, the answer before it; none without a user message.
std::optional<std::string> text_to_rewrite(const nlohmann::json& messages);

// The local "rewrite": blanks collapsed, lines trimmed, runs of empty lines made one, sentences
// and a lone "i" capitalised (ASCII letters only), a final full stop added after a letter or
// digit.
std::string rewrite_text(std::string_view text);

}  // namespace quillbox::devbackend
