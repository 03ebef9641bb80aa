// The system's privacy settings: opening the pane where the user grants this program the use
// of the Accessibility interface.
//
// On the Mac the program opens the Accessibility page of the privacy settings with the system
// `open` command. Here it is sim::Desktop in tests (which counts the requests). The Linux
// adapter answers an error and starts nothing: Linux desktops have no such permission and no
// such pane, and `open` on Debian is `openvt`, which must never be started.
//
// Threads: may be called from any thread; it never waits for the pane.
#pragma once

#include "common/result.h"

namespace quillbox::platform {

class PrivacySettings {
 public:
  virtual ~PrivacySettings() = default;
  // Asks the system to show the Accessibility privacy pane and returns without waiting. The
  // error says why no pane could be asked for.
  virtual Result<void> open_accessibility_pane() = 0;
};

}  // namespace quillbox::platform
