// Quillbox: the process entry.
#include <memory>
#include <string>
#include <vector>

#include "caret/hooks.h"
#include "main/entry.h"
#include "main/setup.h"
#include "platform/linux/linux_platform.h"
#include "updater/updater.h"
#if QB_GTK_CLIPBOARD
#include "platform/linux/clipboard.h"
#endif

int main(int argc, char** argv) {
  quillbox::platform::Platform platform = quillbox::platform::linux_os::make_linux_platform();
#if QB_GTK_CLIPBOARD
  // The desktop backend runs GTK's loop, so the clipboard is GTK's CLIPBOARD selection.
  platform.clipboard = quillbox::platform::linux_os::make_gtk_clipboard();
#endif
  quillbox::set_startup_platform(
      std::make_shared<const quillbox::platform::Platform>(std::move(platform)));
  quillbox::caret::install_caret_hooks();
  quillbox::updater::install_update_hooks();
  return quillbox::run_program(std::vector<std::string>(argv, argv + argc));
}
