#include "main/program.h"

#include <utility>

#include "caret/hooks.h"
#include "main/entry.h"
#include "main/setup.h"
#include "platform/linux/linux_platform.h"
#include "updater/updater.h"
#if QB_GTK_CLIPBOARD
#include "platform/linux/clipboard.h"
#endif

namespace quillbox {

platform::Platform desktop_platform() {
  platform::Platform platform = platform::linux_os::make_linux_platform();
#if QB_GTK_CLIPBOARD
  // The desktop backend runs GTK's loop, so the clipboard is GTK's CLIPBOARD selection.
  platform.clipboard = platform::linux_os::make_gtk_clipboard();
#endif
  return platform;
}

int run_desktop_program(std::vector<std::string> args, platform::Platform platform,
                        std::unique_ptr<shell::Backend> backend) {
  set_startup_platform(std::make_shared<const platform::Platform>(std::move(platform)));
  caret::install_caret_hooks();
  updater::install_update_hooks();
  return run_program(std::move(args), std::move(backend));
}

}  // namespace quillbox
