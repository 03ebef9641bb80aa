// The readers of command arguments and the texts they fail with.
//
// Every command argument is one member of the argument object a page sends. A reader takes the
// member's JSON value and answers the value the command needs, or a text that says what was
// wrong, in one form for every type:
//   - a member that is not there: "missing field `hidden`";
//   - a value of the wrong JSON type: "invalid type: <what it is>, expected <what was wanted>",
//     where the value is named "null", "boolean `true`", "integer `5`", "floating point `1.5`",
//     "string \"yes\"", "sequence" or "map", and the wanted type "a string", "a boolean",
//     "a sequence", "a map", "struct ShortcutButton", … ;
//   - an array of the wrong length: "invalid length 2, expected struct ShortcutButton with 3
//     elements" (too short) or "invalid length 4, expected fewer elements in array" (too long);
//   - a text that is not what was wanted: "invalid value: string \"x\", expected …".
// The dispatcher puts the text after the command and the key ("invalid args `hidden` for
// command `set_app_hidden`: invalid type: string \"yes\", expected a boolean").
//
// The argument object has been parsed before it gets here and keeps one value per member name,
// with its members in name order; a member named twice in the page's text cannot be told apart
// from one named once, and the members of an object are looked at in name order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray_labels.h"
#include "common/result.h"
#include "settings/settings.h"
#include "shell/shell.h"

namespace quillbox::commands {

using Json = nlohmann::json;

// How the error texts name a value: "null", "boolean `true`", "integer `-3`",
// "floating point `1.5`", "string \"yes\"", "sequence", "map".
std::string describe_value(const Json& value);

Error missing_field(std::string_view field);
Error invalid_type(const Json& value, std::string_view expected);
Error invalid_value(const Json& value, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);

// The member `key` of the argument object, or null when there is none (also when the arguments
// are not an object at all).
const Json* find_member(const Json& args, std::string_view key);

// Value readers.
Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);
// Any JSON value, as it is.
Result<Json> read_any(const Json& value);
// An object whose member values are all texts.
Result<LabelMap> read_string_map(const Json& value);
// A list of shortcut buttons. Each element is an object with the text members "id", "label"
// and "prompt" (others ignored) or an array of exactly three texts in that order.
Result<std::vector<ShortcutButton>> read_shortcut_buttons(const Json& value);

// A required argument: "missing field `<key>`" when the member is not there, else the reader's
// answer.
template <class Reader>
auto read_argument(const Json& args, std::string_view key, Reader reader)
    -> decltype(reader(args)) {
  const Json* member = find_member(args, key);
  if (member == nullptr) return missing_field(key);
  return reader(*member);
}

// An optional text argument: a missing member and null both mean absent.
Result<std::optional<std::string>> read_optional_string_argument(const Json& args,
                                                                 std::string_view key);

// A channel argument: the "__CHANNEL__:<id>" reference of a channel the calling page made.
Result<shell::Channel> read_channel_argument(const shell::Invoke& call, std::string_view key);

}  // namespace quillbox::commands
