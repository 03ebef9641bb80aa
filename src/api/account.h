// The account commands and the device-link sign-in.
//
// get_account asks the backend for the account behind the stored token and passes its answer
// on untouched. start_sign_in asks for a link code and a web address, opens the address in the
// user's browser and starts poll_sign_in, which asks every two seconds whether the user has
// confirmed the link; the token it gets is stored and the panel is brought forward. sign_out
// tells the backend and forgets the token.
//
// A sign-in is cancelled cooperatively: start_sign_in and cancel_sign_in advance
// `AppState::sign_in_generation`, and a poll whose generation is no longer current ends
// quietly the next time it looks (after each pause, and before it reports a failure).
//
// Every function blocks its task; the dispatcher runs each command as a task on the shell's
// async runtime and answers the page with the result.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "api/api_error.h"
#include "app/app_state.h"
#include "shell/shell.h"

namespace quillbox::api {

// The account reply (any JSON value, null when the reply had no JSON body), or the error. A
// "signed_out" error while a token was stored clears the token first ("account-changed").
ApiResult<nlohmann::json> get_account(const shell::App& app, AppState& state);

// The language sent with a sign-in: "en" when none is given, else only its "-", digits and
// ASCII letters, in order ("pt_BR" gives "ptBR"; the result may be empty).
std::string sign_in_language(const std::optional<std::string>& lang);

// Starts a sign-in: advances the sign-in generation (so an earlier sign-in ends, also when
// this start fails), asks "/v1/link/start", opens the returned address when it is a web link
// (it starts "https://" or "http://"; anything else is not opened) and starts poll_sign_in as
// a new task. None on success (the page gets null), else the error.
std::optional<ApiError> start_sign_in(const shell::App& app, AppState& state,
                                      const std::optional<std::string>& lang);

// The poll of one sign-in (its own task): every 2 seconds, for at most 900 seconds, asks
// "/v1/link/poll?code=<code>". 202 and a 2xx without a text "token" keep waiting, and so does
// the offline error; a token is stored and the "chat" window shown and focused; any other
// error ends it with "sign-in-failed" (only while the sign-in is still current).
void poll_sign_in(shell::App app, uint64_t generation, std::string device_id, std::string code);

// Tells the backend (5-second limit, reply not read, failures ignored) when a token is stored,
// then clears the token ("account-changed") whatever happened. The page always gets null.
void sign_out(const shell::App& app, AppState& state);

}  // namespace quillbox::api
