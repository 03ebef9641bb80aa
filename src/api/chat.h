// The streamed chat: the conversation is posted to "/v1/chat" and the answer, read line by line
// as it arrives, goes to the page as ChatEvent messages on the page's channel.
//
// A stream ends in one of four ways: complete (Done sent, null), superseded (no event, null),
// failed before the stream (no event, the error) or failed during it (after the events already
// sent, no Done, the error). It is superseded when the chat generation moves (stop_chat or a
// newer chat); it notices that when its next chunk arrives, or when its reply breaks off. The
// request has no total time limit: an answer may stream for as long as the backend sends it.
#pragma once

#include <optional>
#include <vector>

#include "api/api_error.h"
#include "api/chat_stream.h"
#include "api/messages.h"
#include "app/app_state.h"
#include "shell/shell.h"

namespace quillbox::api {

// Takes the generation of a new stream: every stream begun before it is out of date from now
// on. Taken on the command handler's thread as the call arrives, before the stream's task
// starts, so that the newest call wins (and a stop_chat ends the chat that came before it)
// however the tasks are scheduled.
uint64_t begin_chat(AppState& state);

// Runs one stream of that generation to its end: reads the device id and the token, sends the
// request and reads the answer. None when it completed or was superseded, else the error.
std::optional<ApiError> chat(AppState& state, uint64_t generation,
                             const std::vector<Message>& messages, const shell::Channel& channel);

// The chat command, called by a command handler as the call arrives: reads "messages"
// (read_messages) and "onEvent" (the page's channel reference) and takes the generation; an
// argument that cannot be read is rejected with the shell's argument error before anything
// else happens (no generation, no request). Then runs chat in a task of the async runtime,
// which answers the call: null, or the error's JSON form as the rejection.
void start_chat_task(shell::Invoke invoke);

// Sends the event on the channel; a failure to send (the page is gone) is ignored.
void send_chat_event(const shell::Channel& channel, const ChatEvent& event);

}  // namespace quillbox::api
