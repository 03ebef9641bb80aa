/*
 * Writes the message and a newline to standard error, flushes it, then aborts.
 */
#include "app/panic.h"

#include <cstdio>
#include <cstdlib>

namespace quillbox {

void panic(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quillbox
