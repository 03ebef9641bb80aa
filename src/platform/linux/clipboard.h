// The general pasteboard on a Linux desktop: the CLIPBOARD selection, through GTK.
//
// Only plain text is read and written. write_text() makes this program the selection's owner
// with the text (as UTF-8 and the other text targets GTK offers); clear_contents() makes it the
// owner of a selection that offers nothing, so other programs then read no text either.
// X11 keeps no copy of its own: what this program put on the clipboard is gone when the
// program ends, unless a clipboard manager took it over.
//
// Threads: GTK is not thread-safe, so every call is carried out by the thread that runs the
// GLib default main context (the gtk backend's main thread); a call from another thread waits
// for it there, a call on that thread runs inline. general_pasteboard() answers null when no
// display is open or no loop runs the default main context; a call that the loop does not
// take up within a few seconds fails (read: no text; write: an error; clear: nothing).
#pragma once

#include <memory>

#include "platform/pasteboard.h"

namespace quillbox::platform::linux_os {

std::shared_ptr<Clipboard> make_gtk_clipboard();

}  // namespace quillbox::platform::linux_os
