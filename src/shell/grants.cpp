/*
 * Decides whether a window may call a command by looking for a grant of that exact command whose
 * window patterns glob-match the window's label.
 */
#include "shell/grants.h"

#include <fnmatch.h>

#include <string>

namespace quillbox::shell {

bool command_granted(const std::vector<Grant>& grants, std::string_view command,
                     std::string_view window_label) {
  const std::string label(window_label);
  for (const Grant& grant : grants) {
    if (grant.command != command) continue;
    for (const std::string& pattern : grant.windows) {
      // With no flags, "*" and "?" also match "/" and a leading ".".
      if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace quillbox::shell
