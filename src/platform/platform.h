// The platform bundle: every desktop facility the program uses, made once at start and
// handed to the program. The shipped program gets the Linux adapters
// (platform/linux/linux_platform.h); tests get a simulated desktop (platform/sim/desktop.h).
// Every member is set; a facility the desktop lacks is there and says it is unavailable.
#pragma once

#include <memory>

#include "platform/accessibility.h"
#include "platform/changes.h"
#include "platform/credential_store.h"
#include "platform/keyboard.h"
#include "platform/pasteboard.h"
#include "platform/privacy_settings.h"
#include "platform/workspace.h"

namespace quillbox::platform {

struct Platform {
  std::shared_ptr<ax::Accessibility> accessibility;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<PrivacySettings> privacy;
  // Whether the answers of the accessibility and the workspace may have changed.
  std::shared_ptr<Changes> changes;
};

}  // namespace quillbox::platform
