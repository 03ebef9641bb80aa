// The facilities of the shipped program on a Linux desktop.
//
//   credentials    the Secret Service through libsecret (secret_store.h); memory only when
//                  no Secret Service answers
//   accessibility  unavailable: never trusted, every request answers `api_disabled`, no
//                  end-marker function
//   workspace      unavailable: no front application, no running application to activate
//   clipboard      unavailable here (no general pasteboard); the program linked with the
//                  desktop backend puts GTK's CLIPBOARD selection in its place (clipboard.h)
//   keyboard       unavailable: no event source can be made, so no key is ever posted
//   privacy        no such pane on Linux: answers an error and starts no process
//
// With these the program runs as an untrusted program does: it tracks no caret, captures no
// text and pastes nothing back (Copy still reaches the clipboard).
#pragma once

#include <memory>

#include "platform/platform.h"

namespace quillbox::platform::linux_os {

Platform make_linux_platform();

std::shared_ptr<ax::Accessibility> make_unavailable_accessibility();
std::shared_ptr<Workspace> make_unavailable_workspace();
std::shared_ptr<Clipboard> make_unavailable_clipboard();
std::shared_ptr<Keyboard> make_unavailable_keyboard();
std::shared_ptr<PrivacySettings> make_privacy_settings();

}  // namespace quillbox::platform::linux_os
