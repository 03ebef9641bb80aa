// What the accessibility adapter keeps of the bus's answers, and which signals drop what: signals
// made here as the bus would deliver them, or sent over a private connection to the watch that
// feeds them to the memory; no bus or display needed.
#include "platform/linux/atspi_memory.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/atspi_roles.h"
#include "poll_until.h"

namespace quillbox::platform::linux_os::atspi {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = ":1.5";
constexpr const char* kField = "/org/a11y/atspi/accessible/7";
constexpr const char* kOther = "/org/a11y/atspi/accessible/8";

// An AT-SPI object event as an application sends it: (detail, detail1, detail2, any_data,
// properties).
void send_event(Memory& memory, const char* sender, const char* path, const char* member,
                const char* detail = "", int32_t detail1 = 0) {
  GDBusMessage* message = g_dbus_message_new_signal(path, "org.a11y.atspi.Event.Object", member);
  g_dbus_message_set_sender(message, sender);
  g_dbus_message_set_body(message,
                          g_variant_new("(siiv@a{sv})", detail, detail1, 0, g_variant_new_int32(0),
                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  memory.on_signal(message);
  g_object_unref(message);
}

void send_owner_changed(Memory& memory, const char* name, const char* old_owner,
                        const char* new_owner) {
  GDBusMessage* message = g_dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                    "NameOwnerChanged");
  g_dbus_message_set_sender(message, "org.freedesktop.DBus");
  g_dbus_message_set_body(message, g_variant_new("(sss)", name, old_owner, new_owner));
  memory.on_signal(message);
  g_object_unref(message);
}

// Everything an accessible can have kept.
void fill(Kept& k) {
  k.role = 61;
  k.states = 1u << 3;
  k.extents = ax::Rect{10, 20, 300, 40};
  k.text = make_snapshot("some text");
  k.selection = std::make_pair(2, 4);
  k.characters[2] = std::make_pair(AxError::success, ax::Rect{30, 22, 8, 17});
  k.ranges[{2, 4}] = std::make_pair(AxError::success, ax::Rect{30, 22, 16, 17});
}

struct Left {
  bool role, states, extents, text, selection, characters, ranges;
};

Left left_of(const Kept& k) {
  return {k.role.has_value(),      k.states.has_value(),  k.extents.has_value(), k.text.has_value(),
          k.selection.has_value(), !k.characters.empty(), !k.ranges.empty()};
}

class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() {
    memory.registered = true;
    fill(memory.entry(field));
    fill(memory.entry(other));
  }
  Kept& kept(const ObjectRef& o) {
    Kept* k = memory.find(o);
    EXPECT_NE(k, nullptr);
    return *k;
  }

  Memory memory{nullptr};
  ObjectRef field{kApp, kField};
  ObjectRef other{kApp, kOther};
};

struct EventCase {
  const char* member;
  const char* detail;
  Left field;  // what is still kept of the accessible the event names
  Left other;  // and of another accessible of the same application
};

TEST_F(MemoryTest, EachEventDropsWhatItTellsOfAndNothingElse) {
  constexpr Left all{true, true, true, true, true, true, true};
  const EventCase cases[] = {
      {"TextChanged", "insert", {true, true, true, false, false, false, false}, all},
      {"TextCaretMoved", "", {true, true, true, true, false, false, false}, all},
      {"TextSelectionChanged", "", {true, true, true, true, false, false, false}, all},
      {"StateChanged", "checked", {true, false, true, true, true, true, true}, all},
      // Bounds anywhere in an application move every rectangle of it.
      {"BoundsChanged",
       "",
       {true, true, false, true, true, false, false},
       {true, true, false, true, true, false, false}},
      {"PropertyChange", "accessible-role", {false, true, true, true, true, true, true}, all},
      {"PropertyChange", "accessible-name", all, all},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.detail);
    fill(kept(field));
    fill(kept(other));
    const uint64_t before = memory.generation;
    send_event(memory, kApp, kField, c.member, c.detail);
    EXPECT_GT(memory.generation, before);  // what was being read across it is not kept
    const Left f = left_of(kept(field));
    const Left o = left_of(kept(other));
    const auto same = [](const Left& a, const Left& b) {
      return a.role == b.role && a.states == b.states && a.extents == b.extents &&
             a.text == b.text && a.selection == b.selection && a.characters == b.characters &&
             a.ranges == b.ranges;
    };
    EXPECT_TRUE(same(f, c.field));
    EXPECT_TRUE(same(o, c.other));
  }
}

TEST_F(MemoryTest, TheFocusFollowsTheFocusedStateOfTheAccessibleItNames) {
  KeptApplication& app = memory.application(kApp, Clock::now());
  send_event(memory, kApp, kField, "StateChanged", "focused", 1);
  EXPECT_EQ(app.focus, Focus::known);
  EXPECT_EQ(app.focus_path, kField);
  // Another accessible losing the focus says nothing of this one.
  send_event(memory, kApp, kOther, "StateChanged", "focused", 0);
  EXPECT_EQ(app.focus, Focus::known);
  EXPECT_EQ(app.focus_path, kField);
  send_event(memory, kApp, kField, "StateChanged", "focused", 0);
  EXPECT_EQ(app.focus, Focus::unknown);
}

// Gecko marks a container focused after the entry inside it, which keeps its focus; Qt marks a
// text view's parents as well. A later focus event does not replace the field that holds the
// focus: the search tells which one holds the caret.
TEST_F(MemoryTest, AnotherAccessibleMarkedFocusedLeavesTheFocusToTheSearch) {
  KeptApplication& app = memory.application(kApp, Clock::now());
  send_event(memory, kApp, kField, "StateChanged", "focused", 1);
  send_event(memory, kApp, kOther, "StateChanged", "focused", 1);
  EXPECT_EQ(app.focus, Focus::contested);
  // Told again of either: still for the search.
  send_event(memory, kApp, kOther, "StateChanged", "focused", 1);
  EXPECT_EQ(app.focus, Focus::contested);
  // One losing the focus, then another taking it: the one that took it.
  send_event(memory, kApp, kOther, "StateChanged", "focused", 0);
  EXPECT_EQ(app.focus, Focus::unknown);
  send_event(memory, kApp, kField, "StateChanged", "focused", 1);
  EXPECT_EQ(app.focus, Focus::known);
  EXPECT_EQ(app.focus_path, kField);
}

TEST_F(MemoryTest, ADefunctAccessibleIsForgottenWithItsFocus) {
  send_event(memory, kApp, kField, "StateChanged", "focused", 1);
  send_event(memory, kApp, kField, "StateChanged", "defunct", 1);
  EXPECT_EQ(memory.find(field), nullptr);
  EXPECT_NE(memory.find(other), nullptr);
  EXPECT_EQ(memory.application(kApp, Clock::now()).focus, Focus::unknown);
}

TEST_F(MemoryTest, TheProgramsOwnEventsChangeNothing) {
  memory.bus_pids[kApp] = static_cast<uint32_t>(::getpid());
  const uint64_t before = memory.generation;
  send_event(memory, kApp, kField, "TextChanged", "insert");
  EXPECT_EQ(memory.generation, before);
  EXPECT_TRUE(kept(field).text.has_value());
  EXPECT_TRUE(memory.unknown_senders.empty());
}

TEST_F(MemoryTest, ASenderOfUnknownProcessIsAskedAtTheNextPass) {
  send_event(memory, ":1.9", kField, "TextChanged", "insert");
  EXPECT_EQ(memory.unknown_senders.count(":1.9"), 1u);
  // An application nothing is kept of: only the generation moves.
  EXPECT_TRUE(kept(field).text.has_value());
}

TEST_F(MemoryTest, AnApplicationLeavingTheBusTakesAllThatWasKeptOfIt) {
  send_owner_changed(memory, kApp, kApp, "");
  EXPECT_EQ(memory.find(field), nullptr);
  EXPECT_FALSE(memory.applications.contains(kApp));
}

TEST_F(MemoryTest, AnotherClientComingAndGoingChangesNothing) {
  const uint64_t before = memory.generation;
  send_owner_changed(memory, ":1.40", "", ":1.40");
  send_owner_changed(memory, ":1.40", ":1.40", "");
  EXPECT_EQ(memory.generation, before);
  EXPECT_NE(memory.find(field), nullptr);
}

TEST_F(MemoryTest, TheRegistryAnnouncingAnApplicationDropsTheProcessLookups) {
  send_owner_changed(memory, kRegistryBusName, "", ":1.2");
  ASSERT_TRUE(memory.registry_owner.has_value());
  EXPECT_EQ(*memory.registry_owner, ":1.2");
  memory.by_pid[42] = {{ObjectRef{kApp, kRootPath}}, Clock::now()};
  send_event(memory, ":1.2", kRootPath, "ChildrenChanged", "add");
  EXPECT_TRUE(memory.by_pid.empty());
  // The registry leaving: no registry is known any more.
  send_owner_changed(memory, kRegistryBusName, ":1.2", "");
  EXPECT_FALSE(memory.registry_owner.has_value());
}

// The two ends of a private D-Bus connection over a socket pair (no bus): a message sent on one
// end reaches the other end's filters on GDBus's worker thread.
class ConnectionPair {
 public:
  ConnectionPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    gchar* guid = g_dbus_generate_guid();
    // Each end answers the other's authentication: both are made at once.
    std::thread server(
        [&] { receiver_ = make_end(fds[0], guid, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER); });
    sender_ = make_end(fds[1], nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT);
    server.join();
    g_free(guid);
  }
  ~ConnectionPair() {
    for (GDBusConnection* end : {sender_, receiver_}) {
      if (end == nullptr) continue;
      g_dbus_connection_close_sync(end, nullptr, nullptr);
      g_object_unref(end);
    }
  }
  ConnectionPair(const ConnectionPair&) = delete;
  ConnectionPair& operator=(const ConnectionPair&) = delete;

  bool made() const { return sender_ != nullptr && receiver_ != nullptr; }
  GDBusConnection* sender() const { return sender_; }
  GDBusConnection* receiver() const { return receiver_; }

 private:
  static GDBusConnection* make_end(int fd, const gchar* guid, GDBusConnectionFlags flags) {
    GSocket* socket = g_socket_new_from_fd(fd, nullptr);
    if (socket == nullptr) {
      close(fd);
      return nullptr;
    }
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    GDBusConnection* end =
        g_dbus_connection_new_sync(G_IO_STREAM(stream), guid, flags, nullptr, nullptr, nullptr);
    g_object_unref(stream);
    return end;
  }

  GDBusConnection* sender_ = nullptr;
  GDBusConnection* receiver_ = nullptr;
};

void send_text_changed(GDBusConnection* connection) {
  GDBusMessage* message =
      g_dbus_message_new_signal(kField, "org.a11y.atspi.Event.Object", "TextChanged");
  g_dbus_message_set_sender(message, kApp);
  g_dbus_message_set_body(message,
                          g_variant_new("(siiv@a{sv})", "insert", 0, 1, g_variant_new_int32(0),
                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(message);
}

TEST(WatchSignals, SignalsReachTheMemoryUntilTheFilterStopsWhichLetsGoOfIt) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.made());
  // Made once the connection's worker thread runs, as the adapter's memory is.
  auto memory = std::make_shared<Memory>(nullptr);
  const std::weak_ptr<Memory> held = memory;
  const auto generation = [&] {
    std::lock_guard lock(memory->mutex);
    return memory->generation;
  };
  ConnectionFilter watch;
  watch.start(pair.receiver(), watch_signals(memory));
  // Filters run in the order they were added: once this one counts a signal, the watch is done
  // with it.
  std::atomic<int> through{0};
  ConnectionFilter counter;
  counter.start(pair.receiver(), [&](GDBusMessage* message, bool incoming) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
      through.fetch_add(1);
    }
    return message;
  });

  send_text_changed(pair.sender());
  ASSERT_TRUE(quillbox::testing::poll_until([&] { return through.load() == 1; }));
  EXPECT_EQ(generation(), 1u);
  {
    std::lock_guard lock(memory->mutex);
    EXPECT_TRUE(memory->unknown_senders.contains(kApp));
  }

  watch.stop();
  send_text_changed(pair.sender());
  ASSERT_TRUE(quillbox::testing::poll_until([&] { return through.load() == 2; }));
  EXPECT_EQ(generation(), 1u) << "a signal reached the memory after the filter stopped";
  memory.reset();
  EXPECT_TRUE(held.expired()) << "the stopped filter still holds the memory";
}

TEST(ConnectionFilter, AStopWaitsForARunOfTheHandlerInProgress) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.made());
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  std::atomic<bool> finished{false};
  ConnectionFilter filter;
  filter.start(pair.receiver(), [&](GDBusMessage* message, bool incoming) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
      entered = true;
      (void)quillbox::testing::poll_until([&] { return go.load(); });
      finished = true;
    }
    return message;
  });
  send_text_changed(pair.sender());
  ASSERT_TRUE(quillbox::testing::poll_until([&] { return entered.load(); }));

  std::atomic<bool> stopped{false};
  bool finished_at_stop = false;
  std::thread stopper([&] {
    filter.stop();
    finished_at_stop = finished.load();
    stopped = true;
  });
  // A stop that does not wait for the run ends in this time.
  EXPECT_FALSE(quillbox::testing::poll_until([&] { return stopped.load(); }, 300ms));
  go = true;
  stopper.join();
  EXPECT_TRUE(finished_at_stop) << "the stop returned while its handler still ran";
}

TEST(TextSnapshot, OffsetsMapBetweenCharactersAndUtf16Units) {
  // "a", U+1F600 (two UTF-16 units), "b".
  const std::shared_ptr<const TextSnapshot> s = make_snapshot(
      "a\xF0\x9F\x98\x80"
      "b");
  EXPECT_EQ(s->characters, 3);
  EXPECT_EQ(s->units, 4);
  EXPECT_EQ(s->unit_of(0), 0);
  EXPECT_EQ(s->unit_of(1), 1);
  EXPECT_EQ(s->unit_of(2), 3);
  EXPECT_EQ(s->unit_of(3), 4);
  EXPECT_EQ(s->unit_of(5), 6);              // past the text: one unit per missing character
  EXPECT_EQ(s->character_at(2, false), 1);  // inside the pair: the character that holds it
  EXPECT_EQ(s->character_at(2, true), 2);
  EXPECT_EQ(s->character_at(4, false), 3);
  // Text of single units keeps no map and answers the same offsets.
  const std::shared_ptr<const TextSnapshot> plain = make_snapshot("abc");
  EXPECT_TRUE(plain->starts.empty());
  EXPECT_EQ(plain->unit_of(2), 2);
  EXPECT_EQ(plain->character_at(3, false), 3);
}

struct RoleCase {
  AtspiRole role;
  std::vector<AtspiStateType> states;
  const char* name;
};

uint64_t states_of(const std::vector<AtspiStateType>& states) {
  uint64_t set = 0;
  for (AtspiStateType s : states) set |= uint64_t{1} << static_cast<unsigned>(s);
  return set;
}

TEST(RoleName, FromRoleAndStates) {
  const RoleCase cases[] = {
      {ATSPI_ROLE_PASSWORD_TEXT, {}, "AXTextField"},
      {ATSPI_ROLE_ENTRY, {ATSPI_STATE_SINGLE_LINE}, "AXTextField"},
      {ATSPI_ROLE_ENTRY, {ATSPI_STATE_MULTI_LINE}, "AXTextArea"},
      {ATSPI_ROLE_TEXT, {ATSPI_STATE_SINGLE_LINE}, "AXTextField"},
      {ATSPI_ROLE_TEXT, {ATSPI_STATE_MULTI_LINE, ATSPI_STATE_EDITABLE}, "AXTextArea"},
      {ATSPI_ROLE_TERMINAL, {ATSPI_STATE_EDITABLE}, "AXGroup"},
      {ATSPI_ROLE_SPIN_BUTTON, {ATSPI_STATE_EDITABLE}, "AXTextField"},
      {ATSPI_ROLE_SPIN_BUTTON, {}, "AXIncrementor"},
      {ATSPI_ROLE_LABEL, {}, "AXStaticText"},
      {ATSPI_ROLE_DOCUMENT_WEB, {}, "AXWebArea"},
      {ATSPI_ROLE_DOCUMENT_WEB, {ATSPI_STATE_EDITABLE}, "AXTextArea"},
      {ATSPI_ROLE_PARAGRAPH, {ATSPI_STATE_EDITABLE}, "AXTextArea"},
      {ATSPI_ROLE_SECTION, {ATSPI_STATE_EDITABLE, ATSPI_STATE_SINGLE_LINE}, "AXTextField"},
      {ATSPI_ROLE_SECTION, {}, "AXGroup"},
      {ATSPI_ROLE_FRAME, {}, "AXWindow"},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(role_name(static_cast<uint32_t>(c.role), states_of(c.states)), c.name);
  }
}

}  // namespace
}  // namespace quillbox::platform::linux_os::atspi
