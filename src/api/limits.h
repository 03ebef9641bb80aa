// The origin and limits in force (API_BASE and the real time limits unless a test changed them
// through api/testing.h), and the bounds on what the client reads from the backend. Internal
// to the backend client.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quillbox::api::detail {

std::string api_base();
std::chrono::milliseconds json_time_limit();
std::chrono::milliseconds sign_out_time_limit();

// The bounds on every reply the client reads, from what the backend's replies hold: an account
// object, a link or a token is a few hundred bytes, an error a sentence and a code, a streamed
// line one piece of an answer. Past a bound the reply is unusable: a 2xx JSON body is then
// null, an error body gives the trouble error, a chat line fails the stream with the trouble
// error. Nesting is bounded by kMaxJsonDepth (common/json_read.h).
inline constexpr size_t kMaxJsonReply = 1024 * 1024;  // a 2xx body read as JSON
inline constexpr size_t kMaxErrorBody = 64 * 1024;    // the body of a reply outside 2xx
inline constexpr size_t kMaxChatLine = 1024 * 1024;   // one line of a chat stream, line feed
                                                      // not counted

}  // namespace quillbox::api::detail
