// Quillbox: the process entry.
#include <memory>
#include <string>
#include <vector>

#include "caret/hooks.h"
#include "main/entry.h"
#include "main/setup.h"
#include "platform/linux/linux_platform.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  quillbox::set_startup_platform(std::make_shared<const quillbox::platform::Platform>(
      quillbox::platform::linux_os::make_linux_platform()));
  quillbox::caret::install_caret_hooks();
  quillbox::updater::install_update_hooks();
  return quillbox::run_program(std::vector<std::string>(argv, argv + argc));
}
