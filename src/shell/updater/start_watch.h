// Restarting into a freshly installed program without ever leaving the user without one.
//
// The restart replaces the process with the program at its path (execve). When an install has
// kept the previous program beside the new one (install.h), a watcher process is started first
// (forked twice, so that it belongs to no process and is never left as a zombie). It holds the
// read end of a pipe and nothing else of the program; the new program inherits the write end,
// whose number the environment variable QUILLBOX_UPDATE_START_FD names. The shell takes the
// variable out as soon as the program starts (so no child of the program sees it or inherits
// the pipe) and, once setup has succeeded, writes one byte: the new program has started. The
// watcher then removes the kept program and ends.
//
// When the pipe closes without that byte (the new program ended: it crashed, exited at once, or
// its setup failed), or the start timeout passes first (the new program is then killed), the
// watcher puts the previous program back, writes "Quillbox: could not install update: …" to
// standard error and starts the previous program with the same arguments. When execve itself
// fails, the process is still the previous program: the watcher is told to end, the previous
// program is put back and the error is answered.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

namespace quillbox::shell::update {

inline constexpr std::string_view kStartFdVariable = "QUILLBOX_UPDATE_START_FD";

// Replaces the process with `program` started with `args`, watching its start as above when
// `replaced` names a kept previous program. `handed` ("NAME=value" entries) is added to the
// program's environment, never to that of a previous program the watcher starts again. Answers
// only when the program could not be started; the previous program is then back in place.
Result<void> exec_program(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<ReplacedProgram>& replaced,
                          std::chrono::milliseconds start_timeout,
                          const std::vector<std::string>& handed = {});

// For a restart that failed after the old program had already ended its windows and tray
// (nothing is left for it to go on with): reports `why` with the line above and starts the
// program at `program` (the previous one, put back by exec_program) again with `args` and the
// `handed` environment entries. Never answers; ends the process with status 1 when even that
// start fails.
[[noreturn]] void start_previous_again(std::string_view why, const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& handed = {});

// In a program started by exec_program: takes QUILLBOX_UPDATE_START_FD out of the environment
// and keeps the pipe for confirm_start(). Called once, before the program starts any thread.
void take_start_confirmation();

// Tells the watcher, if there is one, that this program has started. Later calls do nothing.
void confirm_start();

}  // namespace quillbox::shell::update
