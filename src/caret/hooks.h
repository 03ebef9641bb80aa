// Plugs the caret work into the core's slots (app/hooks.h): the caret thread's body, the body
// of each open-assistant thread and the permission request of the tray's permission line.
#pragma once

namespace quillbox::caret {

// Fills the three slots and keeps every other slot as it is. Call once at start, before the
// application is built.
void install_caret_hooks();

}  // namespace quillbox::caret
