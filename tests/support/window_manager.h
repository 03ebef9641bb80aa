// A real window manager (openbox, matchbox) on the test's display, for the desktop tests of the
// shell and of the platform adapters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace quillbox::testing {

// Whether a window manager manages the display: a client holds the root window's
// SubstructureRedirect, and the root names a check window that exists and names itself
// (_NET_SUPPORTING_WM_CHECK). A manager that has ended holds neither: the X server destroys its
// windows and drops its event selections with its connection.
bool window_manager_managing();

// Runs from `run` until `stop` or the end of its scope. "openbox" and "matchbox" name one; any
// other name ("none") stands for no window manager.
class WindowManager {
 public:
  explicit WindowManager(const std::string& name);
  ~WindowManager() { stop(); }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Starts it and waits (at most 10 s) until it manages the display (window_manager_managing,
  // with a check window of its own), its client list names every window that was shown before
  // it started, and `also` holds, when given; a start that ends early (the display did not take
  // it yet) is tried again. False when another manager holds the display. True at once for no
  // window manager.
  bool run(const std::function<bool()>& also = nullptr);
  // Ends it and waits until the display has no manager.
  void stop();

 private:
  std::vector<std::string> args_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quillbox::testing
