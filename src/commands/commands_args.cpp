/*
 * Reads command arguments out of the parsed argument object and builds the failure texts they
 * reject with. find_member locates a member, a value reader checks its JSON type and answers
 * either the value or an error, and read_argument, read_optional_string_argument and
 * read_channel_argument wrap that lookup. Shortcut buttons come in two shapes: read_button sends
 * arrays to a reader that checks the length and objects to one that collects the three named
 * texts. Every type, value and length error names the offending value through describe_value, so
 * the wording stays the same across readers.
 */
#include "commands/commands_args.h"

#include <array>
#include <utility>

namespace quillbox::commands {

namespace {

// These are the exact "expected" phrases that end the button and channel errors; changing one
// changes the text of every rejection that uses it.
constexpr std::string_view kShortcutButton = "struct ShortcutButton";
constexpr std::string_view kShortcutButtonElements = "struct ShortcutButton with 3 elements";
constexpr std::string_view kFewerElements = "fewer elements in array";
constexpr std::string_view kChannelReference = "a channel reference";

// Writes the text as a JSON string with quotes and escapes, keeping non-ASCII characters as they
// are. Invalid UTF-8 bytes become replacement characters instead of making the dump throw, so a
// malformed text still yields a message.
std::string quoted(const Json& text) {
  return text.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One text member of a shortcut button, by its place in the array form.
constexpr std::array<std::string_view, 3> kButtonFields = {"id", "label", "prompt"};

// Elements are read in place order and the first failure decides. ["a",5] fails with the type
// error for element 1, not with the length. ["a","b"] fails with "invalid length 2". The too-long
// check runs only after all three texts have been read: ["a","b",5,"d"] fails on the 5, while
// ["a","b","c","d"] fails with "invalid length 4".
Result<ShortcutButton> read_button_array(const Json& value) {
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i >= value.size()) return invalid_length(i, kShortcutButtonElements);
    Result<std::string> text = read_string(value[i]);
    if (!text) return text.error();
    texts[i] = std::move(text).value();
  }
  if (value.size() > texts.size()) return invalid_length(value.size(), kFewerElements);
  return ShortcutButton{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

// Unknown members are skipped. A known member whose value is not a text fails at once, even when
// another field is also missing. Only after the whole object has been read is the first absent
// field reported, in id, label, prompt order, so {"label":"x"} fails with "missing field `id`".
Result<ShortcutButton> read_button_object(const Json& value) {
  std::array<std::optional<std::string>, 3> texts;
  // Members are visited in name order; "id", "label" and "prompt" are already in that order.
  for (const auto& [key, member] : value.items()) {
    for (std::size_t i = 0; i < kButtonFields.size(); ++i) {
      if (key != kButtonFields[i]) continue;
      Result<std::string> text = read_string(member);
      if (!text) return text.error();
      texts[i] = std::move(text).value();
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) return missing_field(kButtonFields[i]);
  }
  return ShortcutButton{std::move(*texts[0]), std::move(*texts[1]), std::move(*texts[2])};
}

Result<ShortcutButton> read_button(const Json& value) {
  if (value.is_array()) return read_button_array(value);
  if (value.is_object()) return read_button_object(value);
  // Any other JSON type, such as a string or a number, fails here with "expected struct
  // ShortcutButton".
  return invalid_type(value, kShortcutButton);
}

}  // namespace

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: {
      std::string text = value.dump();
      // Adds ".0" when the dumped float has no point and no exponent, so a float is never named
      // like an integer.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      return "string " + quoted(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Binary and discarded values fall through to the generic name "value".
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

Error missing_field(std::string_view field) {
  return make_error("missing field `" + std::string(field) + "`");
}

Error invalid_type(const Json& value, std::string_view expected) {
  return make_error("invalid type: " + describe_value(value) + ", expected " +
                    std::string(expected));
}

Error invalid_value(const Json& value, std::string_view expected) {
  return make_error("invalid value: " + describe_value(value) + ", expected " +
                    std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return make_error("invalid length " + std::to_string(length) + ", expected " +
                    std::string(expected));
}

const Json* find_member(const Json& args, std::string_view key) {
  // Arguments that are not an object (an array, null) have no members, so a required argument of
  // such a call fails as a missing field rather than as a type error.
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

// Never fails; answers a copy of the value, whatever its type.
Result<Json> read_any(const Json& value) { return value; }

// A single non-text member fails the whole map with that member's type error, and no partial map
// is returned.
Result<LabelMap> read_string_map(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  LabelMap map;
  for (const auto& [key, member] : value.items()) {
    Result<std::string> text = read_string(member);
    if (!text) return text.error();
    map.emplace(key, std::move(text).value());
  }
  return map;
}

// An empty array yields an empty list. Otherwise the first element that cannot be read fails the
// whole list.
Result<std::vector<ShortcutButton>> read_shortcut_buttons(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<ShortcutButton> buttons;
  buttons.reserve(value.size());
  for (const Json& element : value) {
    Result<ShortcutButton> button = read_button(element);
    if (!button) return button.error();
    buttons.push_back(std::move(button).value());
  }
  return buttons;
}

// A missing member and null both give an empty optional. Any other non-text value fails with
// "expected a string".
Result<std::optional<std::string>> read_optional_string_argument(const Json& args,
                                                                 std::string_view key) {
  const Json* member = find_member(args, key);
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  Result<std::string> text = read_string(*member);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(text).value());
}

// The three failures come in this order: no member gives a missing field, a non-text value gives a
// type error (a null counts as present, so it fails as "invalid type: null"), and a text that the
// call cannot resolve to a channel gives "invalid value: string …, expected a channel reference".
Result<shell::Channel> read_channel_argument(const shell::Invoke& call, std::string_view key) {
  const Json* member = find_member(call.args(), key);
  if (member == nullptr) return missing_field(key);
  if (!member->is_string()) return invalid_type(*member, kChannelReference);
  std::optional<shell::Channel> channel = call.channel(*member);
  if (!channel) return invalid_value(*member, kChannelReference);
  return *std::move(channel);
}

}  // namespace quillbox::commands
