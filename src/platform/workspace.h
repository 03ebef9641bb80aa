// The workspace: which application is in front, the running applications by process id, and
// this program's own process id.
//
// On the Mac this is the shared workspace and its running applications. Here it is
// sim::Desktop in tests; on Linux, the window manager's hints (EWMH, linux/desktop_platform.h):
// the front application is the process of the active window (without a window manager, of the
// window with the input focus), named by its WM_CLASS, and activation asks the window manager.
//
// Threads: every member may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillbox::platform {

// Options of `RunningApplication::activate_with_options`, combined as bits.
enum ActivationOptions : uint32_t {
  activate_all_windows = 1u << 0,
  activate_ignoring_other_apps = 1u << 1,  // the value 2
};

// One running application as it was when it was looked up. Its process id, bundle id and
// name stay as they were; whether it is active and whether it has quit are asked anew.
class RunningApplication {
 public:
  virtual ~RunningApplication() = default;
  virtual int32_t process_identifier() const = 0;
  // None when the application has no bundle identifier.
  virtual std::optional<std::string> bundle_identifier() const = 0;
  // None when the application has no name.
  virtual std::optional<std::string> localized_name() const = 0;
  // Asks the application to come to the front. True when the request was accepted; the
  // application may become frontmost only later (or not at all), so callers check
  // `Workspace::frontmost_application` afterwards.
  virtual bool activate_with_options(uint32_t options) = 0;
  // Whether it is the frontmost application now.
  virtual bool is_active() const = 0;
  // Whether it has quit since it was looked up.
  virtual bool is_terminated() const = 0;
  // Whether it is drawn on the screen that this program's windows and synthetic keys reach: the
  // positions its accessible elements answer are screen positions (a window of this program put
  // there appears beside them) and the keys posted while it is in front arrive in it. On the Mac
  // always; on Linux not for an application the Wayland compositor draws itself
  // (linux/desktop_platform.h).
  virtual bool on_this_screen() const { return true; }
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The application in front, or null when there is none.
  virtual std::shared_ptr<RunningApplication> frontmost_application() = 0;
  // The running application with process id `pid`, or null when there is none.
  virtual std::shared_ptr<RunningApplication> running_application(int32_t pid) = 0;
  // This program's own process id.
  virtual int32_t own_pid() = 0;
};

}  // namespace quillbox::platform
