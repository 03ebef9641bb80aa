// Installing an update: the executable the archive holds replaces the program's executable.
//
// The new executable is written to a new file beside the target (same folder, so the same file
// system) and checked to be a program this machine can run (executable.h); it is given the
// target's permission bits and flushed to disk. The previous program is kept beside it under
// the name ".<name>.previous" (a second link to the same file), and the new file is renamed
// over the target in one step: a program starting at any moment finds either the old
// executable whole or the new one whole. A running process keeps the old file it was started
// from. On any failure the new file is removed and the target is left as it was.
//
// The kept program stays until the restarted program has started (start_watch.h), which
// removes it, or puts it back with restore_previous() when the new one did not start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "shell/shell.h"

namespace quillbox::shell::update {

// The error texts carry the operating system's text ("Permission denied", "Not a directory",
// "File too large", …) or the archive's problem.
Result<ReplacedProgram> install_executable(std::string_view archive,
                                           const std::filesystem::path& target, uint64_t max_size);

// Whether an install over `target` can work, asked before anything is downloaded: a new file
// can be made (and removed again) beside the file that would be replaced, and a folder with
// the sticky bit lets this user replace it. The error names the folder or file and the
// operating system's text.
Result<void> check_installable(const std::filesystem::path& target);

// Renames the kept program back over the program's path.
Result<void> restore_previous(const ReplacedProgram& replaced);

// The name the previous program is kept under beside `program`.
std::filesystem::path kept_program_path(const std::filesystem::path& program);

// The path the running program was started from, resolved (it names the file, not a link).
Result<std::filesystem::path> running_executable();

// The executable a /proc/<pid>/exe link text names: the text itself, or, for a file replaced
// since the process started (" (deleted)" at the end), the path without that suffix when a
// file is there.
Result<std::filesystem::path> executable_from_link(std::string_view link);

}  // namespace quillbox::shell::update
