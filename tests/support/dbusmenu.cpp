/*
 * Speaks com.canonical.dbusmenu over a GDBus connection: read_layout and click both go through
 * call(), a synchronous method call bounded by timeout_ms that turns a failed reply into a
 * message. read_layout then turns the root's children into Items whose properties are kept as
 * printed GVariant text, and the as_ helpers parse that text back into one expected type.
 */
#include "dbusmenu.h"

#include <gio/gio.h>

namespace quillbox::test::dbusmenu {

namespace {

GVariant* call(GDBusConnection* bus, const std::string& bus_name, const std::string& path,
               const char* method, GVariant* args, int timeout_ms, std::string* error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), path.c_str(), "com.canonical.dbusmenu", method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &failure);
  // The message is written only when the call failed and the caller asked for one; "failed" stands
  // in when GLib gave no error.
  if (reply == nullptr && error != nullptr) {
    *error = std::string(method) + ": " + (failure != nullptr ? failure->message : "failed");
  }
  g_clear_error(&failure);
  return reply;
}

// The value of `printed` when it parses as `type`.
GVariant* parse(const std::string& printed, const GVariantType* type) {
  return g_variant_parse(type, printed.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

std::vector<Item> read_layout(GDBusConnection* bus, const std::string& bus_name,
                              const std::string& path, int timeout_ms, std::string* error) {
  std::vector<Item> out;
  if (bus == nullptr) {
    if (error != nullptr) *error = "GetLayout: no bus connection";
    return out;
  }
  // The whole tree (depth -1) with every property (no names asked for).
  GVariant* reply =
      call(bus, bus_name, path, "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), timeout_ms, error);
  if (reply == nullptr) return out;
  // (u (ia{sv}av)): the revision, then the root with its children as boxed nodes.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  // The reply's third field holds each child as a variant, unwrapped on the next lines before its
  // id and properties are read.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Item item;
    g_variant_get_child(child, 0, "i", &item.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // With "{&sv}" the key is borrowed from props, but the value is a new reference, hence the
    // unref below; a repeated key keeps its last value.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      // FALSE leaves out type annotations, so a string prints quoted ("'Open'") and an int32 as a
      // bare number, the forms the as_ helpers parse back.
      gchar* text = g_variant_print(value, FALSE);
      item.props[key] = text;
      g_free(text);
      g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(std::move(item));
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

bool click(GDBusConnection* bus, const std::string& bus_name, const std::string& path, int32_t id,
           uint32_t timestamp, int timeout_ms, std::string* error) {
  if (bus == nullptr) {
    if (error != nullptr) *error = "Event: no bus connection";
    return false;
  }
  // The event's data is an int32 0 variant, and the time stamp is passed on unchanged.
  GVariant* reply = call(bus, bus_name, path, "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), timestamp),
                         timeout_ms, error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::optional<std::string> as_string(const std::string& printed) {
  // Parsing against a fixed type yields null for text of any other type, which the caller sees as
  // none.
  GVariant* value = parse(printed, G_VARIANT_TYPE_STRING);
  if (value == nullptr) return std::nullopt;
  std::string out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

std::optional<bool> as_bool(const std::string& printed) {
  GVariant* value = parse(printed, G_VARIANT_TYPE_BOOLEAN);
  if (value == nullptr) return std::nullopt;
  const bool out = g_variant_get_boolean(value);
  g_variant_unref(value);
  return out;
}

std::optional<int32_t> as_int32(const std::string& printed) {
  GVariant* value = parse(printed, G_VARIANT_TYPE_INT32);
  if (value == nullptr) return std::nullopt;
  const int32_t out = g_variant_get_int32(value);
  g_variant_unref(value);
  return out;
}

}  // namespace quillbox::test::dbusmenu
