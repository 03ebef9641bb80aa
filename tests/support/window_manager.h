// A real window manager (openbox, matchbox) on the test's display, for the desktop tests of the
// shell and of the platform adapters.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quillbox::testing {

// Runs from `run` until `stop` or the end of its scope. "openbox" and "matchbox" name one; any
// other name ("none") stands for no window manager.
class WindowManager {
 public:
  explicit WindowManager(const std::string& name);
  ~WindowManager() { stop(); }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Starts it and waits (at most 10 s) until `managing` holds; a start that ends early (the
  // display did not take it yet) is tried again. True at once for no window manager.
  bool run(const std::function<bool()>& managing);
  void stop();

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

}  // namespace quillbox::testing
