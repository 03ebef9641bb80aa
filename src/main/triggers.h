// What brings the panel forward from outside the program: a second start, a link of the
// "quillbox" scheme and the global shortcut. None keeps state of its own.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillbox {

// A second start of the program: shows the settings view (the welcome view before onboarding)
// unless one argument begins with "quillbox://" (byte for byte), which the deep-link handling
// takes. Runs on a task of the async runtime. Before setup has registered the shared state it
// does nothing.
void on_second_instance(shell::App app, std::vector<std::string> args, std::string cwd);

// The event "deep-link://new-url": when its payload is a JSON array of absolute URLs, brings the
// chat panel forward without changing its view and emits "account-changed"; any other payload
// is ignored entirely.
void on_deep_link(const shell::App& app, const shell::Event& event);

// The global shortcut: a press starts one open-assistant run; a release does nothing.
void on_global_shortcut(shell::App app, const shell::Shortcut& shortcut,
                        shell::ShortcutState state);

}  // namespace quillbox
