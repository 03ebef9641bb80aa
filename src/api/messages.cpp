/*
 * Turns the page's "messages" JSON into Message values and turns Message values back into the chat
 * request body. read_messages walks the array in order and hands each element, with its position,
 * to read_message. read_message accepts either a two-text array or an object, and for an object it
 * first checks the caller's list of duplicated-member pointers. Every type error gets its wording
 * from unexpected through invalid_type. The first failing element's error is returned and later
 * elements are not read. chat_request_body builds a fresh JSON value and dumps it compactly.
 */
#include "api/messages.h"

#include <string_view>

namespace quillbox::api {

using Json = nlohmann::json;

namespace {

// How the reader names a value it did not expect.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: {
      std::string text = v.dump();
      // A dump with no decimal point or exponent gets ".0" so it still reads as a floating point
      // value, e.g. "5" becomes "5.0".
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      // The dump quotes and escapes the text, and the replace handler puts U+FFFD for ill-formed
      // UTF-8 instead of throwing.
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return make_error("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<Message> read_message(const Json& v, size_t index,
                             const std::vector<std::string>& duplicates) {
  if (v.is_array()) {
    // The short length is checked before the texts, but the long length only after both texts are
    // read, so ["a",5,"x"] reports the type of 5, not the length.
    if (v.size() < 2) {
      return make_error("invalid length " + std::to_string(v.size()) +
                        ", expected struct Message with 2 elements");
    }
    auto role = read_text(v[0]);
    if (!role) return role.error();
    auto content = read_text(v[1]);
    if (!content) return content.error();
    if (v.size() > 2) {
      return make_error("invalid length " + std::to_string(v.size()) +
                        ", expected fewer elements in array");
    }
    return Message{std::move(role).value(), std::move(content).value()};
  }
  if (!v.is_object()) return invalid_type(v, "struct Message");
  // index is the count of messages already read, which equals the element's position because every
  // earlier element was pushed; index 0 gives "/0/", matching "/0/role".
  const std::string prefix = "/" + std::to_string(index) + "/";
  // Duplicates are checked before any member is read, so a duplicated "role" wins over a missing
  // or mistyped field; duplicates of other members are ignored.
  for (const std::string& pointer : duplicates) {
    if (pointer == prefix + "role" || pointer == prefix + "content") {
      return make_error("duplicate field `" + pointer.substr(prefix.size()) + "`");
    }
  }
  Message m;
  bool has_role = false, has_content = false;
  // Object members iterate in sorted key order, so a bad "content" is reported before a bad
  // "role"; other keys are skipped.
  for (const auto& [key, member] : v.items()) {
    if (key == "role" || key == "content") {
      auto text = read_text(member);
      if (!text) return text.error();
      (key == "role" ? m.role : m.content) = std::move(text).value();
      (key == "role" ? has_role : has_content) = true;
    }
  }
  if (!has_role) return make_error("missing field `role`");
  if (!has_content) return make_error("missing field `content`");
  return m;
}

}  // namespace

Result<std::vector<Message>> read_messages(const Json& value,
                                           const std::vector<std::string>& duplicates) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<Message> messages;
  messages.reserve(value.size());
  for (const Json& element : value) {
    auto m = read_message(element, messages.size(), duplicates);
    if (!m) return m.error();
    messages.push_back(std::move(m).value());
  }
  return messages;
}

std::string chat_request_body(const std::vector<Message>& messages) {
  Json list = Json::array();
  for (const Message& m : messages) list.push_back(Json{{"content", m.content}, {"role", m.role}});
  // The object's keys come out sorted, which puts "content" before "role"; the replace handler
  // keeps ill-formed UTF-8 in a text from throwing.
  return Json{{"messages", std::move(list)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quillbox::api
