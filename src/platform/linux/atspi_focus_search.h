// The search for the focused accessible of an application, for when nothing kept tells it.
#pragma once

#include <gio/gio.h>

#include <optional>

#include "platform/accessibility.h"
#include "platform/linux/atspi_dbus.h"

namespace quillbox::platform::linux_os::atspi {

// The focused accessible under `root` that holds the caret: through its Collection, else (Qt and
// GTK 4 have none) by a bounded walk. Toolkits mark containers of the focused field focused as
// well (Qt marks a text view's parents, Gecko a panel around an entry): of the focused accessibles
// the deepest with the Text interface is the one, else the outermost. Success with `found` left
// empty when none has the focus.
ax::AxError find_focused(GDBusConnection* c, const ObjectRef& root, int timeout,
                         std::optional<ObjectRef>& found);

}  // namespace quillbox::platform::linux_os::atspi
