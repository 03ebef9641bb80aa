// The panel's side of com.canonical.dbusmenu, as the tests speak it: reading an exported menu's
// layout and sending a click to one of its entries. Both calls are synchronous and bounded by
// `timeout_ms`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace quillbox::test::dbusmenu {

// One child of the menu's root.
struct Item {
  int32_t id = 0;
  // Every property the menu sent, printed as GVariant text (strings quoted: "'Open'").
  std::map<std::string, std::string> props;
};

// GetLayout of the whole menu at `path` on the connection `bus_name`: the root's children, top
// to bottom. Empty, with `error` set when one is given, when the call fails.
std::vector<Item> read_layout(GDBusConnection* bus, const std::string& bus_name,
                              const std::string& path, int timeout_ms,
                              std::string* error = nullptr);

// Event "clicked" for the entry `id`, with the time stamp `timestamp`. False, with `error` set
// when one is given, when the call fails.
bool click(GDBusConnection* bus, const std::string& bus_name, const std::string& path, int32_t id,
           uint32_t timestamp, int timeout_ms, std::string* error = nullptr);

// A printed property value read back as its type; none when it is of another type.
std::optional<std::string> as_string(const std::string& printed);
std::optional<bool> as_bool(const std::string& printed);
std::optional<int32_t> as_int32(const std::string& printed);

}  // namespace quillbox::test::dbusmenu
