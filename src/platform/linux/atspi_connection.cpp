/*
 * Reaches the accessibility bus in two steps. open_session_bus finds the session bus from the
 * environment. connect_accessibility_bus asks org.a11y.Bus there for the accessibility bus's
 * address, switching the session's accessibility on when it answers, then closes the session
 * connection and opens that address through open_bus. registry_applications lists the applications
 * on the resulting connection.
 */
#include "platform/linux/atspi_connection.h"

#include <unistd.h>

namespace quillbox::platform::linux_os::atspi {

ConnectionPtr open_bus(const std::string& address) {
  GError* raw = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  // Owns any error so it is freed on every path; its detail is dropped, and a failure is only "no
  // connection".
  ErrorPtr error(raw);
  if (c == nullptr) return nullptr;
  // Keeps the process running when this connection closes or the bus goes away.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return share_connection(c);
}

void switch_on_session_accessibility(GDBusConnection* session) {
  Reply now = get_property(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled",
                           kRegistryTimeoutMs);
  // Only a boolean true skips the Set. A failed read or a non-boolean answer still tries to switch
  // accessibility on, and a failing Set is ignored.
  if (now && g_variant_is_of_type(now.value.get(), G_VARIANT_TYPE_BOOLEAN) &&
      g_variant_get_boolean(now.value.get())) {
    return;
  }
  (void)call(session, "org.a11y.Bus", "/org/a11y/bus", kProperties, "Set",
             g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
             "()", kRegistryTimeoutMs);
}

ConnectionPtr open_session_bus() {
  std::string session;
  // An empty DBUS_SESSION_BUS_ADDRESS counts as unset and falls through to the runtime directory.
  if (const char* env = g_getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    session = env;
  } else if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    const std::string socket = std::string(runtime) + "/bus";
    // The socket is used only if it exists; a set XDG_RUNTIME_DIR without it gives no session bus.
    if (::access(socket.c_str(), F_OK) == 0) session = "unix:path=" + socket;
  }
  if (session.empty()) return nullptr;
  return open_bus(session);
}

ConnectionPtr connect_accessibility_bus() {
  const ConnectionPtr bus = open_session_bus();
  if (!bus) return nullptr;
  Reply reply = call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                     nullptr, "(s)", kBusAddressTimeoutMs, /*auto_start=*/true);
  // Accessibility is switched on only when org.a11y.Bus answered GetAddress.
  if (reply) switch_on_session_accessibility(bus.get());
  // The session connection is closed on both paths, before the reply is looked at; the shared
  // pointer then only drops its reference.
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) return nullptr;
  const gchar* address = nullptr;
  g_variant_get(reply.value.get(), "(&s)", &address);
  if (address == nullptr || *address == '\0') return nullptr;
  return open_bus(address);
}

std::optional<std::vector<ObjectRef>> registry_applications(GDBusConnection* c) {
  Reply reply = call(c, kRegistryBusName, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))",
                     kRegistryTimeoutMs, /*auto_start=*/true);
  if (!reply) return std::nullopt;
  // Keeps at most 4096 applications; object_list drops entries whose bus name is empty.
  return object_list(reply.value.get(), 4096);
}

}  // namespace quillbox::platform::linux_os::atspi
