// The window grant: which built-in "shell:" commands a window's page may call.
#pragma once

#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quillbox::shell {

// True when one of `grants` names `command` ("module|command", compared byte for byte) and
// one of its window patterns matches `window_label`. Patterns are shell glob patterns ("*",
// "?", "[…]"), matched against the whole label.
bool command_granted(const std::vector<Grant>& grants, std::string_view command,
                     std::string_view window_label);

}  // namespace quillbox::shell
