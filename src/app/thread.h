// Unnamed detached threads with a fixed stack size, for the work that must not block the main
// thread or the caller (welcome, caret loop, open-assistant runs).
#pragma once

#include <cstddef>
#include <functional>

#include "common/result.h"

namespace quillbox {

// The stack of every detached worker thread of the program.
inline constexpr std::size_t kThreadStackSize = std::size_t{2} << 20;  // 2 MiB

// Starts `body` on a new detached thread with `stack_size` bytes of stack. Answers the system's
// error text when the thread cannot be started.
Result<void> start_detached(std::function<void()> body, std::size_t stack_size = kThreadStackSize);

// Starts `body` like start_detached; a thread that cannot be started stops the process with
// "failed to spawn thread".
void spawn_detached(std::function<void()> body);

// How many threads started by start_detached have not finished yet: counted from the moment the
// call returns until the body has returned and what it held is released. Tests wait for none to
// know that no detached work (a welcome, an open-assistant run) is left to act.
std::size_t running_detached_threads();

}  // namespace quillbox
