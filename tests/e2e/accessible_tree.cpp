/*
 * Reads an application's accessible elements over the AT-SPI accessibility bus, through one
 * connection opened by the constructor and shared by every method; each method returns empty, none
 * or false when that connection is missing. application() finds the registry entry whose bus name
 * is owned by a given process. read() walks down from such a root depth first, recording each
 * element's role, states, name and action names, and its ancestors as indices into the returned
 * list. press() runs an action by its position among the names read() collected, and text() reads
 * an element's whole text.
 */
#include "e2e/accessible_tree.h"

#include <algorithm>

#include "platform/linux/atspi_connection.h"

namespace quillbox::e2e {

namespace atspi = platform::linux_os::atspi;
using atspi::ObjectRef;

namespace {

// Each call waits at most this long, so an element that never answers slows a read but cannot
// stall it.
constexpr int kTimeoutMs = 3000;
constexpr const char* kAction = "org.a11y.atspi.Action";

std::vector<std::string> action_names(GDBusConnection* c, const ObjectRef& o) {
  std::vector<std::string> out;
  // Through NActions and GetName, as libatspi asks (the web engine answers no GetActions).
  atspi::Reply count = atspi::get_property(c, o.bus, o.path, kAction, "NActions", kTimeoutMs);
  if (!count || !g_variant_is_of_type(count.value.get(), G_VARIANT_TYPE_INT32)) return out;
  // At most 32 actions are read; a zero or negative count reads none.
  const gint32 n = std::min<gint32>(g_variant_get_int32(count.value.get()), 32);
  for (gint32 i = 0; i < n; ++i) {
    atspi::Reply name = atspi::call(c, o.bus, o.path, kAction, "GetName", g_variant_new("(i)", i),
                                    "(s)", kTimeoutMs);
    const gchar* text = nullptr;
    if (name) g_variant_get(name.value.get(), "(&s)", &text);
    // A failed GetName still adds an empty name, so each name's position stays the action index
    // that press() passes to DoAction.
    out.emplace_back(text != nullptr ? text : "");
  }
  return out;
}

std::string name_of(GDBusConnection* c, const ObjectRef& o) {
  atspi::Reply reply =
      atspi::get_property(c, o.bus, o.path, atspi::kAccessible, "Name", kTimeoutMs);
  if (!reply || !g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(reply.value.get(), nullptr);
}

}  // namespace

AccessibleTree::AccessibleTree() : bus_(atspi::connect_accessibility_bus()) {}

std::optional<ObjectRef> AccessibleTree::application(pid_t pid) const {
  if (!bus_) return std::nullopt;
  const std::optional<std::vector<ObjectRef>> apps = atspi::registry_applications(bus_.get());
  if (!apps) return std::nullopt;
  for (const ObjectRef& app : *apps) {
    // Asks the bus daemon which process owns the application's bus name; an application whose
    // owner cannot be found is skipped and the search goes on.
    atspi::Reply owner = atspi::call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                     g_variant_new("(s)", app.bus.c_str()), "(u)", kTimeoutMs);
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner.value.get(), "(u)", &owner_pid);
    if (static_cast<pid_t>(owner_pid) == pid) return app;
  }
  return std::nullopt;
}

std::vector<AccessibleNode> AccessibleTree::read(const ObjectRef& root, size_t limit) const {
  std::vector<AccessibleNode> nodes;
  if (!bus_) return nodes;
  GDBusConnection* c = bus_.get();
  // Depth first, each element before its children: (element, its ancestors).
  std::vector<std::pair<ObjectRef, std::vector<size_t>>> todo = {{root, {}}};
  // `limit` bounds the nodes returned, not the pending work; with a limit of 0 nothing is read.
  while (!todo.empty() && nodes.size() < limit) {
    auto [ref, ancestors] = std::move(todo.back());
    todo.pop_back();
    AccessibleNode node;
    node.ref = ref;
    node.ancestors = std::move(ancestors);
    (void)atspi::read_role(c, ref, kTimeoutMs, node.role);
    (void)atspi::read_states(c, ref, kTimeoutMs, node.states);
    node.name = name_of(c, ref);
    node.actions = action_names(c, ref);
    // Children inherit this node's ancestors plus its own index: the root (index 0) has none, its
    // children {0}, a grandchild under child 3 gets {0, 3}.
    const size_t index = nodes.size();
    std::vector<size_t> inner = node.ancestors;
    inner.push_back(index);
    nodes.push_back(std::move(node));
    // By index, as assistive tools ask: an element that embeds another process's tree (the web
    // view's socket) answers GetChildren with nothing, GetChildAtIndex with that tree's root.
    atspi::Reply count =
        atspi::get_property(c, ref.bus, ref.path, atspi::kAccessible, "ChildCount", kTimeoutMs);
    if (!count || !g_variant_is_of_type(count.value.get(), G_VARIANT_TYPE_INT32)) continue;
    // At most 1000 children per element are asked for.
    const gint32 n = std::min<gint32>(g_variant_get_int32(count.value.get()), 1000);
    std::vector<ObjectRef> list;
    for (gint32 i = 0; i < n; ++i) {
      atspi::Reply child = atspi::call(c, ref.bus, ref.path, atspi::kAccessible, "GetChildAtIndex",
                                       g_variant_new("(i)", i), "((so))", kTimeoutMs);
      // A child that does not answer is left out, and its siblings are still read.
      if (!child) continue;
      const gchar* bus = nullptr;
      const gchar* path = nullptr;
      g_variant_get(child.value.get(), "((&s&o))", &bus, &path);
      list.push_back({bus, path});
    }
    // Pushed last to first so the first child is popped next: children 0, 1, 2 go on as 2, 1, 0,
    // keeping document order.
    for (auto it = list.rbegin(); it != list.rend(); ++it) todo.emplace_back(*it, inner);
  }
  return nodes;
}

bool AccessibleTree::press(const AccessibleNode& node, const std::string& action) const {
  if (!bus_) return false;
  const auto at = std::find(node.actions.begin(), node.actions.end(), action);
  if (at == node.actions.end()) return false;
  const auto index = static_cast<gint32>(at - node.actions.begin());
  atspi::Reply reply = atspi::call(bus_.get(), node.ref.bus, node.ref.path, kAction, "DoAction",
                                   g_variant_new("(i)", index), "(b)", kTimeoutMs);
  if (!reply) return false;
  gboolean done = FALSE;
  g_variant_get(reply.value.get(), "(b)", &done);
  return done == TRUE;
}

std::optional<std::string> AccessibleTree::text(const ObjectRef& ref) const {
  if (!bus_) return std::nullopt;
  std::string out;
  // Offsets 0 to -1 ask for the text from its start to its end.
  if (atspi::get_text(bus_.get(), ref, kTimeoutMs, 0, -1, out) != platform::ax::AxError::success)
    return std::nullopt;
  return out;
}

}  // namespace quillbox::e2e
