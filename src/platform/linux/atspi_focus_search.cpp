#include "platform/linux/atspi_focus_search.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/atspi_roles.h"

namespace quillbox::platform::linux_os::atspi {

using ax::AxError;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds of the walk for the focused accessible where the Collection interface is missing.
constexpr int kWalkMaxDepth = 48;
constexpr int kWalkMaxNodes = 1500;
constexpr gsize kWalkMaxChildren = 256;
// Focused accessibles asked of a Collection at most (canonical order: containers first).
constexpr gsize kMaxFocused = 16;

// Whether the accessible has the Text interface (an error counts as not).
bool has_text_interface(GDBusConnection* c, const ObjectRef& o, int timeout) {
  Reply reply = call(c, o.bus, o.path, kAccessible, "GetInterfaces", nullptr, "(as)", timeout);
  if (!reply) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply.value.get(), "(as)", &names);
  bool text = false;
  const gchar* name = nullptr;
  while (!text && g_variant_iter_next(names, "&s", &name)) text = std::string_view(name) == kText;
  g_variant_iter_free(names);
  return text;
}

// Of focused accessibles listed outermost first, each later one inside or after the earlier
// ones: the last that has the Text interface (the one that holds the caret), else the first.
std::optional<ObjectRef> holder_of_caret(GDBusConnection* c, const std::vector<ObjectRef>& focused,
                                         int timeout) {
  if (focused.empty()) return std::nullopt;
  if (focused.size() > 1) {
    for (auto it = focused.rbegin(); it != focused.rend(); ++it) {
      if (has_text_interface(c, *it, timeout)) return *it;
    }
  }
  return focused.front();
}

// Depth first over shown accessibles, skipping the children of those that manage their
// descendants (tables, long lists), within bounds of depth, count and time. Shown: showing, or
// visible (GTK 4 marks no accessible showing). Below the first focused accessible only its
// own descendants are walked on: toolkits mark the containers of the focused field focused too.
AxError walk_for_focus(GDBusConnection* c, const ObjectRef& root, int timeout,
                       std::optional<ObjectRef>& found) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(1000, 2 * timeout));
  std::vector<std::pair<ObjectRef, int>> stack{{root, 0}};
  std::vector<ObjectRef> focused;
  int visited = 0;
  const auto done = [&] {
    found = holder_of_caret(c, focused, timeout);
    return AxError::success;
  };
  while (!stack.empty()) {
    if (++visited > kWalkMaxNodes || Clock::now() > deadline) return done();
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > 0) {
      uint64_t states = 0;
      const AxError error = read_states(c, node, timeout, states);
      if (error == AxError::cannot_complete) return error;
      if (error != AxError::success) continue;
      if (has_state(states, ATSPI_STATE_FOCUSED)) {
        if (focused.empty()) stack.clear();  // from here on, only what lies inside it
        focused.push_back(node);
      }
      if ((!has_state(states, ATSPI_STATE_SHOWING) && !has_state(states, ATSPI_STATE_VISIBLE)) ||
          has_state(states, ATSPI_STATE_MANAGES_DESCENDANTS)) {
        continue;
      }
    }
    if (depth >= kWalkMaxDepth) continue;
    Reply children =
        call(c, node.bus, node.path, kAccessible, "GetChildren", nullptr, "(a(so))", timeout);
    if (!children) {
      if (children.error == AxError::cannot_complete) return children.error;
      continue;
    }
    std::vector<ObjectRef> list = object_list(children.value.get(), kWalkMaxChildren);
    for (auto it = list.rbegin(); it != list.rend(); ++it) stack.push_back({*it, depth + 1});
  }
  return done();
}

}  // namespace

AxError find_focused(GDBusConnection* c, const ObjectRef& root, int timeout,
                     std::optional<ObjectRef>& found) {
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  const auto focused = static_cast<unsigned>(ATSPI_STATE_FOCUSED);
  for (unsigned word = 0; word < 2; ++word) {
    const uint32_t bits = focused / 32 == word ? (1u << (focused % 32)) : 0u;
    g_variant_builder_add(&states, "i", static_cast<gint32>(bits));
  }
  GVariant* rule =
      g_variant_new("(aiia{ss}iaiiasib)", &states, static_cast<gint32>(ATSPI_Collection_MATCH_ALL),
                    nullptr, static_cast<gint32>(ATSPI_Collection_MATCH_ALL), nullptr,
                    static_cast<gint32>(ATSPI_Collection_MATCH_ALL), nullptr,
                    static_cast<gint32>(ATSPI_Collection_MATCH_ALL), FALSE);
  Reply reply = call(c, root.bus, root.path, kCollection, "GetMatches",
                     g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                   static_cast<guint32>(ATSPI_Collection_SORT_ORDER_CANONICAL),
                                   static_cast<gint32>(kMaxFocused), TRUE),
                     "(a(so))", timeout);
  if (reply) {
    found = holder_of_caret(c, object_list(reply.value.get(), kMaxFocused), timeout);
    return AxError::success;
  }
  // Qt has no Collection: it answers the unknown interface on its application object, which
  // the registry has just listed, as an unknown object.
  if (reply.error != AxError::attribute_unsupported && reply.error != AxError::invalid_element) {
    return reply.error;
  }
  return walk_for_focus(c, root, timeout, found);
}

}  // namespace quillbox::platform::linux_os::atspi
