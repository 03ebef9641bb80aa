// Calls on a connection to the accessibility bus and the reads of one accessible.
#include "platform/linux/atspi_dbus.h"

#include <atspi/atspi-constants.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace quillbox::platform::linux_os::atspi {

using ax::AxError;

namespace {

struct ConnectionDeleter {
  // Drops the one reference share_connection took over, once, when the last holder of the shared
  // pointer lets go.
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};

// Reads one number with `format`, for example "(i)"; a failed reply passes its own error through
// unchanged.
AxError read_int(const Reply& reply, const char* format, int32_t& out) {
  if (!reply) return reply.error;
  g_variant_get(reply.value.get(), format, &out);
  return AxError::success;
}

}  // namespace

ConnectionPtr share_connection(GDBusConnection* c) { return ConnectionPtr(c, ConnectionDeleter{}); }

AxError map_error(const GError* error) {
  // Without a GError there is nothing to tell the kind of failure, so it counts as a plain
  // failure.
  if (error == nullptr) return AxError::failure;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_CANCELLED:
        // Grouped with the D-Bus timeouts and lost peers below as cannot_complete; walk_for_focus
        // ends its whole walk on that error.
        return AxError::cannot_complete;
      case G_IO_ERROR_INVALID_ARGUMENT:  // an answer of an unexpected type
        return AxError::failure;
      default:
        return AxError::failure;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_NOT_SUPPORTED:
        // A missing interface, method or property is reported as unsupported, not failed;
        // find_focused relies on this to fall back to its walk.
        return AxError::attribute_unsupported;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        // find_focused also accepts this as a reason to walk, because Qt answers an unknown
        // Collection this way.
        return AxError::invalid_element;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
        return AxError::cannot_complete;
      case G_DBUS_ERROR_INVALID_ARGS:
        return AxError::illegal_argument;
      default:
        return AxError::failure;
    }
  }
  return AxError::failure;
}

Reply call(GDBusConnection* connection, const std::string& bus, const std::string& path,
           const char* interface, const char* method, GVariant* parameters, const char* reply_type,
           int timeout_ms, bool auto_start) {
  GError* raw = nullptr;
  // GLib checks the answer against `reply_type`, and a mismatch fails with
  // G_IO_ERROR_INVALID_ARGUMENT, which is mapped to failure. With auto_start false, NO_AUTO_START
  // keeps the call from launching a missing service.
  GVariant* value = g_dbus_connection_call_sync(
      connection, bus.c_str(), path.c_str(), interface, method, parameters,
      G_VARIANT_TYPE(reply_type),
      auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr,
      &raw);
  Reply reply;
  if (value == nullptr) {
    // The GError is freed here; the Reply keeps only its mapped kind.
    ErrorPtr error(raw);
    reply.error = map_error(error.get());
    return reply;
  }
  // error stays at success, so the Reply tests true.
  reply.value.reset(value);
  return reply;
}

Reply get_property(GDBusConnection* connection, const std::string& bus, const std::string& path,
                   const char* interface, const char* name, int timeout_ms) {
  Reply reply = call(connection, bus, path, kProperties, "Get",
                     g_variant_new("(ss)", interface, name), "(v)", timeout_ms);
  if (!reply) return reply;
  GVariant* inner = nullptr;
  // Unwraps the (v) box, so the Reply holds the property's own value, such as the boolean of
  // IsEnabled. The reset releases the outer tuple.
  g_variant_get(reply.value.get(), "(v)", &inner);
  reply.value.reset(inner);
  return reply;
}

std::vector<ObjectRef> object_list(GVariant* reply, gsize limit) {
  std::vector<ObjectRef> list;
  // A new reference, released at the end; the borrowed strings below are copied into ObjectRef
  // before that.
  GVariant* array = g_variant_get_child_value(reply, 0);
  // Reads only the first `limit` entries: 5000 applications with a limit of 4096 give at most
  // 4096.
  const gsize n = std::min(g_variant_n_children(array), limit);
  for (gsize i = 0; i < n; ++i) {
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get_child(array, i, "(&s&o)", &bus, &path);
    // Entries with an empty bus name are skipped, so the list can be shorter than n.
    if (bus != nullptr && path != nullptr && *bus != '\0') list.push_back({bus, path});
  }
  g_variant_unref(array);
  return list;
}

AxError read_states(GDBusConnection* c, const ObjectRef& o, int timeout, uint64_t& states) {
  Reply reply = call(c, o.bus, o.path, kAccessible, "GetState", nullptr, "(au)", timeout);
  if (!reply) return reply.error;
  GVariant* array = g_variant_get_child_value(reply.value.get(), 0);
  states = 0;
  // Reads at most two 32-bit words. Word 0 fills bits 0–31 and word 1 fills bits 32–63, so state
  // 35 is bit 3 of the second word. Any further words are ignored.
  const gsize n = std::min<gsize>(g_variant_n_children(array), 2);
  for (gsize i = 0; i < n; ++i) {
    guint32 word = 0;
    g_variant_get_child(array, i, "u", &word);
    states |= static_cast<uint64_t>(word) << (32 * i);
  }
  g_variant_unref(array);
  return AxError::success;
}

AxError read_role(GDBusConnection* c, const ObjectRef& o, int timeout, uint32_t& role) {
  Reply reply = call(c, o.bus, o.path, kAccessible, "GetRole", nullptr, "(u)", timeout);
  if (!reply) return reply.error;
  g_variant_get(reply.value.get(), "(u)", &role);
  return AxError::success;
}

AxError get_text(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t start, int32_t end,
                 std::string& out) {
  Reply reply =
      call(c, o.bus, o.path, kText, "GetText", g_variant_new("(ii)", start, end), "(s)", timeout);
  if (!reply) return reply.error;
  const gchar* text = nullptr;
  g_variant_get(reply.value.get(), "(&s)", &text);
  out = text != nullptr ? text : "";
  return AxError::success;
}

// The first selection in characters (start ≤ end), or the caret as an empty one.
AxError selection(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t& start,
                  int32_t& end) {
  int32_t count = 0;
  if (AxError error = read_int(
          call(c, o.bus, o.path, kText, "GetNSelections", nullptr, "(i)", timeout), "(i)", count);
      error != AxError::success) {
    return error;
  }
  // With no selection, or with one whose ends meet, the caret offset is asked instead.
  if (count > 0) {
    Reply reply =
        call(c, o.bus, o.path, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", timeout);
    if (!reply) return reply.error;
    g_variant_get(reply.value.get(), "(ii)", &start, &end);
    // Ends may arrive reversed: (9, 4) becomes (4, 9).
    if (start > end) std::swap(start, end);
    if (start != end) {
      // Negative ends are clamped to 0, so (-1, 5) becomes (0, 5).
      start = std::max(start, 0);
      end = std::max(end, 0);
      return AxError::success;
    }
  }
  Reply caret = get_property(c, o.bus, o.path, kText, "CaretOffset", timeout);
  if (!caret) return caret.error;
  // A CaretOffset that is not an int32 is a failure; a negative caret becomes an empty selection
  // at 0.
  if (!g_variant_is_of_type(caret.value.get(), G_VARIANT_TYPE_INT32)) return AxError::failure;
  start = end = std::max(g_variant_get_int32(caret.value.get()), 0);
  return AxError::success;
}

AxError extents(const Reply& reply, const char* format, ax::Rect& rect) {
  if (!reply) return reply.error;
  gint32 x = 0, y = 0, w = 0, h = 0;
  // `format` decides the nesting: "(iiii)" for a bare answer, "((iiii))" when the rectangle is
  // wrapped in a tuple.
  g_variant_get(reply.value.get(), format, &x, &y, &w, &h);
  rect = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
          static_cast<double>(h)};
  return AxError::success;
}

AxError character_extents(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t offset,
                          ax::Rect& rect, uint32_t coords) {
  return extents(
      call(c, o.bus, o.path, kText, "GetCharacterExtents",
           g_variant_new("(iu)", offset, static_cast<guint32>(coords)), "(iiii)", timeout),
      "(iiii)", rect);
}

void BusWatch::set(GDBusConnection* c) {
  std::lock_guard lock(mutex_);
  // Closes the previous copy first, so replacing or clearing the connection never leaks a
  // descriptor; the destructor clears it through here.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (c == nullptr) return;
  GIOStream* stream = g_dbus_connection_get_stream(c);
  // If the stream is not a socket, or the duplicate fails, fd_ stays at -1.
  if (!G_IS_SOCKET_CONNECTION(stream)) return;
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
  // A close-on-exec duplicate owned by this object, so its number stays valid after GLib closes
  // its own socket.
  if (socket != nullptr) fd_ = ::fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
}

int BusWatch::fd() {
  // Takes the same lock as set, so a reader sees either the old copy or the new one; a later set
  // may close the number returned.
  std::lock_guard lock(mutex_);
  return fd_;
}

}  // namespace quillbox::platform::linux_os::atspi
