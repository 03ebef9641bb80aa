#include "main/program.h"

#include <memory>
#include <utility>

#include "caret/hooks.h"
#include "main/entry.h"
#include "main/setup.h"
#include "platform/linux/desktop_platform.h"
#include "updater/updater.h"
#if QB_GTK_CLIPBOARD
#include "platform/linux/clipboard.h"
#endif

namespace quillbox {

platform::Platform desktop_platform() {
  // AT-SPI, XTest and the window manager's hints; the clipboard stays unavailable unless the
  // desktop backend runs GTK's loop, where it is GTK's CLIPBOARD selection.
  std::shared_ptr<platform::Clipboard> clipboard;
#if QB_GTK_CLIPBOARD
  clipboard = platform::linux_os::make_gtk_clipboard();
#endif
  return platform::linux_os::make_linux_desktop_platform(std::move(clipboard));
}

int run_desktop_program(std::vector<std::string> args, platform::Platform platform,
                        std::unique_ptr<shell::Backend> backend) {
  set_startup_platform(std::make_shared<const platform::Platform>(std::move(platform)));
  caret::install_caret_hooks();
  updater::install_update_hooks();
  return run_program(std::move(args), std::move(backend));
}

}  // namespace quillbox
