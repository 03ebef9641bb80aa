/*
 * Takes a copy of the installed hook set, points three slots at the caret implementations, and
 * installs the copy back, leaving the others unchanged.
 */
#include "caret/hooks.h"

#include "app/hooks.h"
#include "caret/ax_access.h"
#include "caret/capture.h"
#include "caret/caret_loop.h"

namespace quillbox::caret {

void install_caret_hooks() {
  CoreHooks hooks = installed_hooks();
  hooks.caret_watch_loop = [](shell::App app) { caret_watch_loop(std::move(app)); };
  hooks.open_assistant = [](shell::App app) { open_assistant(std::move(app)); };
  hooks.request_accessibility = [](shell::App app) { request_accessibility(std::move(app)); };
  install_hooks(hooks);
}

}  // namespace quillbox::caret
