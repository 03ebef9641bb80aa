// The conversation a chat request carries: `Message`, the reader of the page's "messages"
// argument and the request body.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/result.h"

namespace quillbox::api {

// One turn of the conversation. Both texts are passed on unchanged.
struct Message {
  std::string role;
  std::string content;
  bool operator==(const Message&) const = default;
};

// Reads the "messages" argument: an array whose elements are each an object with the text
// members "role" and "content" (other members ignored) or an array of exactly two texts, role
// first. The error text says what was wrong, as the shell's argument error puts it after the
// command and key, for example "invalid type: integer `5`, expected struct Message",
// "invalid length 1, expected struct Message with 2 elements", "invalid length 3, expected
// fewer elements in array", "missing field `content`" or "duplicate field `role`".
//
// The JSON value keeps only one of two members of the same name; `duplicates` names the
// members that occurred more than once in the page's text, as JSON pointers into `value`
// ("/0/role", see shell::Invoke::duplicate_members).
Result<std::vector<Message>> read_messages(const nlohmann::json& value,
                                           const std::vector<std::string>& duplicates = {});

// {"messages":[{"content":…,"role":…},…]}: compact, "content" before "role", in the order given.
std::string chat_request_body(const std::vector<Message>& messages);

}  // namespace quillbox::api
