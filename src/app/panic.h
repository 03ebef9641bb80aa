// Fatal stops for broken invariants and failed start-up: the message goes to standard error and
// the process ends at once (abnormally, so nothing half-started keeps running).
#pragma once

#include <string_view>

namespace quillbox {

[[noreturn]] void panic(std::string_view message);

}  // namespace quillbox
