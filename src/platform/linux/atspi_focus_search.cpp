#include "platform/linux/atspi_focus_search.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <chrono>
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

// Depth first over showing accessibles, skipping the children of those that manage their
// descendants (tables, long lists), within bounds of depth, count and time.
AxError walk_for_focus(GDBusConnection* c, const ObjectRef& root, int timeout,
                       std::optional<ObjectRef>& found) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(1000, 2 * timeout));
  std::vector<std::pair<ObjectRef, int>> stack{{root, 0}};
  int visited = 0;
  while (!stack.empty()) {
    if (++visited > kWalkMaxNodes || Clock::now() > deadline) return AxError::success;
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > 0) {
      uint64_t states = 0;
      const AxError error = read_states(c, node, timeout, states);
      if (error == AxError::cannot_complete) return error;
      if (error != AxError::success) continue;
      if (has_state(states, ATSPI_STATE_FOCUSED)) {
        found = node;
        return AxError::success;
      }
      if (!has_state(states, ATSPI_STATE_SHOWING) ||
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
  return AxError::success;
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
  Reply reply =
      call(c, root.bus, root.path, kCollection, "GetMatches",
           g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                         static_cast<guint32>(ATSPI_Collection_SORT_ORDER_CANONICAL), 1, TRUE),
           "(a(so))", timeout);
  if (reply) {
    std::vector<ObjectRef> matches = object_list(reply.value.get(), 1);
    if (!matches.empty()) found = matches.front();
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
