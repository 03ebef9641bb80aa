#include "platform/linux/atspi_memory.h"

#include <algorithm>
#include <cmath>

#include "platform/utf16.h"

namespace quillbox::platform::linux_os::atspi {

namespace {

// The UTF-16 units of the code point that starts with `lead`, and its length in bytes.
void code_point_size(unsigned char lead, int& units, int& bytes) {
  if (lead < 0x80) {
    units = 1, bytes = 1;
  } else if (lead >= 0xF0) {
    units = 2, bytes = 4;
  } else if (lead >= 0xE0) {
    units = 1, bytes = 3;
  } else {
    units = 1, bytes = 2;
  }
}

// Per character of `text` (UTF-8 as AT-SPI gives it), the UTF-16 offset at which it starts,
// with the total UTF-16 length appended.
std::vector<int64_t> utf16_starts(const std::string& text) {
  std::vector<int64_t> starts;
  int64_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(units);
    int u = 1;
    int b = 1;
    code_point_size(static_cast<unsigned char>(text[i]), u, b);
    units += u;
    i += static_cast<std::size_t>(b);
  }
  starts.push_back(units);
  return starts;
}

}  // namespace

std::shared_ptr<const TextSnapshot> make_snapshot(const std::string& utf8) {
  auto snapshot = std::make_shared<TextSnapshot>();
  std::u16string text = utf8_to_utf16(utf8);
  std::vector<int64_t> starts = utf16_starts(utf8);
  snapshot->characters = static_cast<int32_t>(starts.size()) - 1;
  snapshot->units = starts.back();
  if (snapshot->units != snapshot->characters) snapshot->starts = std::move(starts);
  snapshot->value = std::make_shared<ax::String>(std::move(text));
  return snapshot;
}

void Memory::caret_at(const ax::Rect& r, const std::optional<ax::Rect>& field) {
  if (!windows_) return;
  const auto zone = [](double left, double top, double right, double bottom) {
    return WindowEvents::Zone{
        static_cast<int64_t>(std::floor(left)), static_cast<int64_t>(std::floor(top)),
        static_cast<int64_t>(std::ceil(right)), static_cast<int64_t>(std::ceil(bottom))};
  };
  if (field) {
    const ax::Rect& f = *field;
    windows_->set_caret_zone(zone(f.x - 2, f.y - 2, f.x + f.width + 2, f.y + f.height + 2));
    return;
  }
  // Toolkits draw the caret over the line's height, not the character's: Qt 5 draws a 19 pixel
  // caret 3 pixels below the top of its 17 pixel character.
  const double above_below = std::max(4.0, r.height * 0.5);
  windows_->set_caret_zone(zone(r.x - 8, r.y - above_below, r.x + 9, r.y + r.height + above_below));
}

void Memory::on_signal(GDBusMessage* message) {
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* sender = g_dbus_message_get_sender(message);
  const char* path = g_dbus_message_get_path(message);
  if (interface == nullptr || member == nullptr) return;
  GVariant* body = g_dbus_message_get_body(message);
  const std::string_view iface(interface);
  std::lock_guard lock(mutex);
  if (iface == "org.freedesktop.DBus") {
    if (std::string_view(member) != "NameOwnerChanged" || body == nullptr ||
        !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
      return;
    }
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (std::string_view(name) == kRegistryBusName) {
      changed();
      if (*new_owner == '\0') {
        registry_owner.reset();
      } else {
        registry_owner = new_owner;
      }
      by_pid.clear();
      return;
    }
    // Other clients of the bus come and go (each assistive tool's connection): only the
    // going of an application something was kept of changes an answer.
    if (*new_owner == '\0' && knows(name)) {
      changed();
      gone(name);
    }
    return;
  }
  if (iface != "org.a11y.atspi.Event.Object" || sender == nullptr || path == nullptr) return;
  // This program's own windows tell of their changes as well (the bubble shown, moved and
  // hidden, the tray menu's labels): no answer about another application depends on them.
  // A connection is known to be this process's once a pass has asked the bus whose it is.
  if (auto known = bus_pids.find(sender); known != bus_pids.end()) {
    if (known->second == own_pid) return;
  } else if (unknown_senders.size() < kUnknownSendersKept) {
    unknown_senders.insert(sender);
  }
  changed();
  const std::string_view event(member);
  std::string detail;
  int32_t detail1 = 0;
  if (body != nullptr && g_variant_n_children(body) >= 2) {
    GVariant* first = g_variant_get_child_value(body, 0);
    GVariant* second = g_variant_get_child_value(body, 1);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) {
      detail = g_variant_get_string(first, nullptr);
    }
    if (g_variant_is_of_type(second, G_VARIANT_TYPE_INT32)) detail1 = g_variant_get_int32(second);
    g_variant_unref(first);
    g_variant_unref(second);
  }
  if (registry_owner && *registry_owner == sender) {
    if (event == "ChildrenChanged") by_pid.clear();  // an application came or went
    return;
  }
  if (event == "StateChanged" && detail == "focused") {
    if (detail1 != 0) {
      focus_holder = ObjectRef{sender, path};
    } else if (focus_holder && focus_holder->bus == sender && focus_holder->path == path) {
      focus_holder.reset();
    }
  }
  auto app = applications.find(sender);
  if (app == applications.end()) return;  // nothing kept of it
  KeptApplication& kept = app->second;
  auto object = kept.objects.find(path);
  Kept* o = object != kept.objects.end() ? &object->second : nullptr;
  if (event == "StateChanged") {
    if (detail == "focused") {
      if (detail1 != 0) {
        if ((kept.focus == Focus::known && kept.focus_path != path) ||
            kept.focus == Focus::contested) {
          // Another accessible marked focused while the known one was not told to have lost
          // it: a container of the field (Gecko marks the panel around an entry after it) or
          // the field inside. Which of them holds the caret is for the search to tell.
          kept.focus = Focus::contested;
        } else {
          kept.focus = Focus::known;
          kept.focus_path = path;
        }
      } else if (kept.focus != Focus::known || kept.focus_path == path) {
        kept.focus = Focus::unknown;
      }
    }
    if (detail == "defunct" && detail1 != 0) {
      if (kept.focus == Focus::known && kept.focus_path == path) kept.focus = Focus::unknown;
      if (o != nullptr) kept.objects.erase(object);
      return;
    }
    if (o != nullptr) o->states.reset();
  } else if (event == "TextChanged") {
    if (o != nullptr) {
      o->text.reset();
      o->selection.reset();
      o->characters.clear();
      o->ranges.clear();
    }
  } else if (event == "TextCaretMoved" || event == "TextSelectionChanged") {
    if (o != nullptr) {
      o->selection.reset();
      o->characters.clear();
      o->ranges.clear();
    }
  } else if (event == "BoundsChanged") {
    for (auto& [p, each] : kept.objects) each.forget_geometry();
  } else if (event == "PropertyChange") {
    if (o != nullptr && detail == "accessible-role") o->role.reset();
  }
}

bool Memory::lists(const PidApplications& found, const std::string& bus) {
  return std::any_of(found.list.begin(), found.list.end(),
                     [&](const ObjectRef& app) { return app.bus == bus; });
}

bool Memory::knows(const std::string& bus) const {
  if (applications.contains(bus) || bus_pids.contains(bus)) return true;
  if (focus_holder && focus_holder->bus == bus) return true;
  return std::any_of(by_pid.begin(), by_pid.end(),
                     [&](const auto& entry) { return lists(entry.second, bus); });
}

void Memory::gone(const std::string& bus) {
  if (focus_holder && focus_holder->bus == bus) focus_holder.reset();
  applications.erase(bus);
  bus_pids.erase(bus);
  unknown_senders.erase(bus);
  std::erase_if(by_pid, [&](const auto& entry) { return lists(entry.second, bus); });
}

ConnectionFilter::Handler watch_signals(std::shared_ptr<Memory> memory) {
  return [memory = std::move(memory)](GDBusMessage* message, bool incoming) {
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (incoming && type == G_DBUS_MESSAGE_TYPE_SIGNAL) memory->on_signal(message);
    if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) memory->asked();
    return message;
  };
}

}  // namespace quillbox::platform::linux_os::atspi
