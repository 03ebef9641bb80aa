// Calls on a connection to the accessibility bus: the owners of the GLib objects they use, one
// synchronous call with its own timeout and the error that stands for its failure, and the reads
// of one accessible's answers (states, role, text, selection, rectangles).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace quillbox::platform::linux_os::atspi {

inline constexpr const char* kRegistryBusName = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

inline constexpr int kDefaultTimeoutMs = 800;
inline constexpr int kRegistryTimeoutMs = 1000;
inline constexpr int kBusAddressTimeoutMs = 5000;

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

using ConnectionPtr = std::shared_ptr<GDBusConnection>;

// Owns `c` (one reference) for every holder of the pointer.
ConnectionPtr share_connection(GDBusConnection* c);

// What an AT-SPI answer's error means for the caller.
ax::AxError map_error(const GError* error);

// One D-Bus call: its answer, or the error that stands for its failure.
struct Reply {
  VariantPtr value;
  ax::AxError error = ax::AxError::success;
  explicit operator bool() const { return error == ax::AxError::success && value != nullptr; }
};

Reply call(GDBusConnection* connection, const std::string& bus, const std::string& path,
           const char* interface, const char* method, GVariant* parameters, const char* reply_type,
           int timeout_ms, bool auto_start = false);

// A property of an object: the variant inside the answer.
Reply get_property(GDBusConnection* connection, const std::string& bus, const std::string& path,
                   const char* interface, const char* name, int timeout_ms);

// An accessible: the unique bus name of its application's connection and its object path.
struct ObjectRef {
  std::string bus;
  std::string path;
};

// The (bus name, path) pairs of an `(a(so))` answer, at most `limit` of them.
std::vector<ObjectRef> object_list(GVariant* reply, gsize limit);

// --- one accessible ---

ax::AxError read_states(GDBusConnection* c, const ObjectRef& o, int timeout, uint64_t& states);
ax::AxError read_role(GDBusConnection* c, const ObjectRef& o, int timeout, uint32_t& role);
ax::AxError get_text(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t start,
                     int32_t end, std::string& out);
// The first selection in characters (start ≤ end), or the caret as an empty one.
ax::AxError selection(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t& start,
                      int32_t& end);
// The rectangle of a `(iiii)` or `((iiii))` answer (`format`).
ax::AxError extents(const Reply& reply, const char* format, ax::Rect& rect);
// The rectangle of the character at `offset`, in AT-SPI's coordinate type `coords` (screen
// unless told).
ax::AxError character_extents(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t offset,
                              ax::Rect& rect, uint32_t coords = 0);

// The descriptor of the connection to the accessibility bus, for a wait for changes to learn
// that the bus went away (a hang-up): a copy of its own, so that it never names another file.
class BusWatch {
 public:
  ~BusWatch() { set(nullptr); }
  void set(GDBusConnection* c);
  int fd();

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace quillbox::platform::linux_os::atspi
