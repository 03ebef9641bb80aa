// The search for the focused accessible of an application, for when nothing kept tells it.
#pragma once

#include <gio/gio.h>

#include <optional>

#include "platform/accessibility.h"
#include "platform/linux/atspi_dbus.h"

namespace quillbox::platform::linux_os::atspi {

// The focused accessible under `root`: through its Collection, else (Qt has none) by a bounded
// walk. Success with `found` left empty when none has the focus.
ax::AxError find_focused(GDBusConnection* c, const ObjectRef& root, int timeout,
                         std::optional<ObjectRef>& found);

}  // namespace quillbox::platform::linux_os::atspi
