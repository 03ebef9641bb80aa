// The program entry: assembles the shell, builds the compiled context and runs the event loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/compiled_config.h"
#include "shell/backend.h"

namespace quillbox {

// Builds the compiled context from `assets` on a dedicated thread with an 8 MiB stack while the
// calling thread waits, and hands the finished record back. A thread that cannot be started
// stops the process with "unable to create thread with 8MiB stack".
config::AppContext build_context_on_own_thread(config::EmbeddedAssetTable assets);

// Adds the five components in their fixed order (single instance, deep link, opener, updater,
// global shortcut), registers the command handler and setup, builds the application from the
// compiled context and runs its event loop on the calling thread. Answers the loop's exit
// status; a failure to build the application stops the process with
// "error while running Quillbox: " and the error. `backend` null: the backend the program is
// linked with.
int run_program(std::vector<std::string> args, std::unique_ptr<shell::Backend> backend = nullptr);

}  // namespace quillbox
