// The shipped program's start: its desktop facilities and the run of the program with them.
// The process entry (main.cpp) and test-only builds of the program share it, so both start the
// program the same way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/backend.h"

namespace quillbox {

// The desktop facilities of the shipped program: Accessibility over AT-SPI, synthetic keys over
// XTest and the front application from the window manager (platform/linux/desktop_platform.h),
// with GTK's CLIPBOARD selection as the clipboard when the program is linked with the desktop
// backend (whose loop GTK's clipboard needs).
platform::Platform desktop_platform();

// Hands `platform` to setup, installs the caret and update hooks and runs the program (entry.h)
// on the calling thread; answers the event loop's exit status. `backend` null: the backend the
// program is linked with.
int run_desktop_program(std::vector<std::string> args, platform::Platform platform,
                        std::unique_ptr<shell::Backend> backend = nullptr);

}  // namespace quillbox
