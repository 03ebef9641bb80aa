// Installing an update: the executable the archive holds replaces the program's executable.
//
// The new executable is written to a new file beside the target (same folder, so the same file
// system), given the target's permission bits, flushed to disk, and then renamed over the
// target in one step: a program starting at any moment finds either the old executable whole
// or the new one whole. A running process keeps the old file it was started from. On any
// failure the new file is removed and the target is left as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace quillbox::shell::update {

// The error texts carry the operating system's text ("Permission denied", "Not a directory",
// "File too large", …) or the archive's problem.
Result<void> install_executable(std::string_view archive, const std::filesystem::path& target,
                                uint64_t max_size);

// The path the running program was started from, resolved (it names the file, not a link).
Result<std::filesystem::path> running_executable();

// The executable a /proc/<pid>/exe link text names: the text itself, or, for a file replaced
// since the process started (" (deleted)" at the end), the path without that suffix when a
// file is there.
Result<std::filesystem::path> executable_from_link(std::string_view link);

}  // namespace quillbox::shell::update
