// The connection to the accessibility bus, found through the session bus, and the session's
// accessibility switch.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/atspi_dbus.h"

namespace quillbox::platform::linux_os::atspi {

// A connection to the bus at `address`, or none.
ConnectionPtr open_bus(const std::string& address);

// The session's accessibility switch, as assistive tools set it: org.a11y.Status.IsEnabled on
// the session bus. Toolkits that read it when they start (GTK's and Qt's bridges, Chromium and
// Electron applications) then expose their text fields; the accessibility bus also carries it
// into the desktop's toolkit-accessibility setting. Applications already running may only
// notice after a restart. The screen-reader flag (ScreenReaderEnabled) is never touched: a
// desktop may start its screen reader when it is set.
void switch_on_session_accessibility(GDBusConnection* session);

// The session bus (from DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), or none.
ConnectionPtr open_session_bus();

// The session bus's accessibility bus (org.a11y.Bus starts it when needed), with the session's
// accessibility switched on; none when there is no such bus.
ConnectionPtr connect_accessibility_bus();

// The applications the registry knows, as (bus name, root path); none when it does not answer.
std::optional<std::vector<ObjectRef>> registry_applications(GDBusConnection* c);

}  // namespace quillbox::platform::linux_os::atspi
