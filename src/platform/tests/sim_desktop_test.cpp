// The simulated workspace (front application, activation), pasteboard, keys acting on the
// front field, credential store and privacy pane.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/tests/sim_fixture.h"

namespace quillbox::platform::sim::testing {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct ManualClock {
  // The count sits behind a shared_ptr so every Clock made from this ManualClock sees the same
  // advances.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  Clock clock() const {
    // The lambda keeps its own reference to the counter, so a Clock stays valid even after the
    // ManualClock is gone.
    auto now = ms;
    return [now] { return TimePoint(std::chrono::milliseconds(now->load())); };
  }
  void advance(std::chrono::milliseconds by) { ms->fetch_add(by.count()); }
};

// Options with every field at its default except the clock.
Options with_clock(const ManualClock& c) {
  Options o;
  o.clock = c.clock();
  return o;
}

// --- workspace ---

TEST(SimWorkspace, FrontApplicationAndLookupByProcessId) {
  // A fresh desktop with nothing launched has no front application.
  Desktop desktop({.own_pid = 77, .trusted = true, .end_marker_function = true, .clock = {}});
  auto workspace = desktop.platform().workspace;
  EXPECT_EQ(workspace->own_pid(), 77);
  EXPECT_EQ(workspace->frontmost_application(), nullptr);

  desktop.launch({10, "com.example.a", "Alpha", Activation::immediate(), false, {}});
  desktop.launch({11, std::nullopt, std::nullopt, Activation::immediate(), false, {}});
  // Launch order alone does not decide the front; only set_front or an activation does.
  EXPECT_EQ(workspace->frontmost_application(), nullptr);  // launching does not bring it forward
  desktop.set_front(10);
  auto front = workspace->frontmost_application();
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->process_identifier(), 10);
  EXPECT_EQ(front->bundle_identifier(), "com.example.a");
  EXPECT_EQ(front->localized_name(), "Alpha");
  EXPECT_TRUE(front->is_active());

  // An application launched without a bundle identifier or name answers nullopt for both.
  auto anonymous = workspace->running_application(11);
  ASSERT_NE(anonymous, nullptr);
  EXPECT_EQ(anonymous->bundle_identifier(), std::nullopt);
  EXPECT_EQ(anonymous->localized_name(), std::nullopt);
  EXPECT_FALSE(anonymous->is_active());
  // A pid that was never launched has no handle.
  EXPECT_EQ(workspace->running_application(12), nullptr);

  desktop.set_front(std::nullopt);
  EXPECT_EQ(workspace->frontmost_application(), nullptr);
  // Handles report the current state, so the handle taken while in front now reports inactive.
  EXPECT_FALSE(front->is_active());
}

// Quitting the front application leaves nothing in front, and its handle refuses activation.
TEST(SimWorkspace, QuitApplicationLeavesTheFrontAndItsHandleIsTerminated) {
  Desktop desktop;
  auto workspace = desktop.platform().workspace;
  desktop.launch({10, "com.example.a", "Alpha", Activation::immediate(), false, {}});
  desktop.set_front(10);
  auto handle = workspace->running_application(10);
  desktop.quit(10);
  EXPECT_EQ(workspace->frontmost_application(), nullptr);
  EXPECT_TRUE(handle->is_terminated());
  EXPECT_FALSE(handle->activate_with_options(activate_ignoring_other_apps));

  // Relaunched under the same process id: the old handle still belongs to the old run.
  desktop.launch({10, "com.example.a", "Alpha", Activation::immediate(), false, {}});
  EXPECT_TRUE(handle->is_terminated());
  EXPECT_FALSE(handle->activate_with_options(activate_ignoring_other_apps));
  EXPECT_EQ(desktop.front(), std::nullopt);
  // Only a handle fetched after the relaunch can activate it.
  EXPECT_TRUE(workspace->running_application(10)->activate_with_options(0));
  EXPECT_EQ(desktop.front(), 10);
}

TEST(SimWorkspace, ActivationAtOnceAfterADelayOrNever) {
  ManualClock clock;
  Desktop desktop(with_clock(clock));
  auto workspace = desktop.platform().workspace;
  desktop.launch({10, "now", "Now", Activation::immediate(), false, {}});
  desktop.launch({11, "later", "Later", Activation::after(100ms), false, {}});
  desktop.launch({12, "never", "Never", Activation::never(), false, {}});

  EXPECT_TRUE(workspace->running_application(10)->activate_with_options(2));
  EXPECT_EQ(desktop.front(), 10);

  auto later = workspace->running_application(11);
  // A delayed activation is accepted at once, but the front does not change until the delay has
  // passed.
  EXPECT_TRUE(later->activate_with_options(2));
  EXPECT_EQ(desktop.front(), 10);
  clock.advance(60ms);
  EXPECT_TRUE(later->activate_with_options(2));  // asking again does not restart the wait
  clock.advance(39ms);
  // Worked times: 60 ms plus 39 ms is 99 ms, one short of the 100 ms delay, so the application
  // becomes active only after the next 1 ms.
  EXPECT_FALSE(later->is_active());
  clock.advance(1ms);
  EXPECT_TRUE(later->is_active());
  EXPECT_EQ(workspace->frontmost_application()->process_identifier(), 11);

  // A never-activating application refuses, and no amount of waiting moves the front away from 11.
  EXPECT_FALSE(workspace->running_application(12)->activate_with_options(2));
  clock.advance(10s);
  EXPECT_EQ(desktop.front(), 11);
}

// A pending activation is cancelled either when another application is put in front first or when
// its own application quits before the delay ends.
TEST(SimWorkspace, PendingActivationIsDroppedWhenSomethingElseComesFirst) {
  ManualClock clock;
  Desktop desktop(with_clock(clock));
  auto workspace = desktop.platform().workspace;
  desktop.launch({10, "a", "A", Activation::immediate(), false, {}});
  desktop.launch({11, "b", "B", Activation::after(50ms), false, {}});
  ASSERT_TRUE(workspace->running_application(11)->activate_with_options(2));
  desktop.set_front(10);
  clock.advance(100ms);
  EXPECT_EQ(desktop.front(), 10);

  ASSERT_TRUE(workspace->running_application(11)->activate_with_options(2));
  desktop.quit(11);
  clock.advance(100ms);
  EXPECT_EQ(desktop.front(), 10);
}

// The test-side setters throw on a duplicate pid, an unknown pid, a zero glyph width or an unknown
// field id, rather than quietly ignoring them.
TEST(SimWorkspace, MisuseOfTheTestSideThrows) {
  Desktop desktop;
  desktop.launch({10, "a", "A", Activation::immediate(), false, {}});
  EXPECT_THROW(desktop.launch({10, "a", "A", Activation::immediate(), false, {}}),
               std::invalid_argument);
  EXPECT_THROW(desktop.set_front(11), std::invalid_argument);
  EXPECT_THROW(desktop.add_field(11, {}), std::invalid_argument);
  Field bad;
  bad.layout.glyph_width = 0;
  EXPECT_THROW(desktop.add_field(10, bad), std::invalid_argument);
  EXPECT_THROW(desktop.field(999), std::invalid_argument);
}

// --- pasteboard ---

TEST(SimPasteboard, ReadsOnlyPlainText) {
  Desktop desktop;
  auto clipboard = desktop.platform().clipboard;
  auto board = clipboard->general_pasteboard();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->read_text(), std::nullopt);  // empty
  desktop.set_pasteboard({PasteboardContent::Kind::text, "hello"});
  EXPECT_EQ(board->read_text(), "hello");
  desktop.set_pasteboard({PasteboardContent::Kind::other, "image"});
  EXPECT_EQ(board->read_text(), std::nullopt);
}

// Writing text replaces content of any kind, and clearing leaves the default PasteboardContent.
TEST(SimPasteboard, WriteReplacesEveryKindAndClearEmpties) {
  Desktop desktop;
  auto board = desktop.platform().clipboard->general_pasteboard();
  desktop.set_pasteboard({PasteboardContent::Kind::other, "image"});
  ASSERT_TRUE(board->write_text("answer").ok());
  EXPECT_EQ(desktop.pasteboard(), (PasteboardContent{PasteboardContent::Kind::text, "answer"}));
  board->clear_contents();
  EXPECT_EQ(desktop.pasteboard(), PasteboardContent{});
  // Only the program-side write and clear are counted, not the test's own set_pasteboard.
  EXPECT_EQ(desktop.pasteboard_writes(), 1);
  EXPECT_EQ(desktop.pasteboard_clears(), 1);
}

// An injected write error is returned as the failure message, the old content stays, and the
// failed write is not counted.
TEST(SimPasteboard, FailedWriteSaysWhyAndChangesNothing) {
  Desktop desktop;
  auto board = desktop.platform().clipboard->general_pasteboard();
  desktop.set_pasteboard({PasteboardContent::Kind::text, "before"});
  desktop.set_pasteboard_write_error("the pasteboard refused");
  auto written = board->write_text("after");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "the pasteboard refused");
  EXPECT_EQ(board->read_text(), "before");
  EXPECT_EQ(desktop.pasteboard_writes(), 0);
  desktop.set_pasteboard_write_error(std::nullopt);
  EXPECT_TRUE(board->write_text("after").ok());
}

// While unavailable, general_pasteboard answers null, and a board fetched earlier reads nothing,
// fails writes, and ignores clears, which is why "kept" is still there afterwards.
TEST(SimPasteboard, UnavailablePasteboard) {
  Desktop desktop;
  auto clipboard = desktop.platform().clipboard;
  auto earlier = clipboard->general_pasteboard();
  desktop.set_pasteboard({PasteboardContent::Kind::text, "kept"});
  desktop.set_pasteboard_available(false);
  EXPECT_EQ(clipboard->general_pasteboard(), nullptr);
  // A pasteboard fetched before it went away reads nothing and writes nothing.
  EXPECT_EQ(earlier->read_text(), std::nullopt);
  EXPECT_FALSE(earlier->write_text("x").ok());
  earlier->clear_contents();
  desktop.set_pasteboard_available(true);
  EXPECT_EQ(clipboard->general_pasteboard()->read_text(), "kept");
}

// --- keys ---

class SimKeys : public SimTest {
 protected:
  // Posts Command+key the way the program does: down and up, flags set on both.
  void command(VirtualKey key, EventFlags flags = kEventFlagCommand) {
    // Both the source and the events are released when this returns, so nothing stays outstanding
    // after a command.
    auto source = keyboard().create_event_source(EventSourceState::hid_system);
    ASSERT_NE(source, nullptr);
    for (bool down : {true, false}) {
      auto event = keyboard().create_keyboard_event(source, key, down);
      ASSERT_NE(event, nullptr);
      // The flags go on both the down and the up event, so the up event is recorded with the same
      // flags as the down.
      event->set_flags(flags);
      keyboard().post(EventTap::hid, event);
    }
  }
  Keyboard& keyboard() { return *platform_.keyboard; }
  Pasteboard& board() {
    // Fetched on first use and kept, so every call in a test uses the same pasteboard.
    if (!board_) board_ = platform_.clipboard->general_pasteboard();
    return *board_;
  }
  std::shared_ptr<Pasteboard> board_;
};

// The field holds UTF-16: four letters, a space and a character outside the Basic Multilingual
// Plane that takes two units, so selecting all gives the range {0, 7}.
TEST_F(SimKeys, SelectAllThenCopyPutsTheWholeFieldOnThePasteboard) {
  Field f;
  f.text = u"caf\u00e9 \U0001F600";
  const FieldId id = add(f);
  command(kVirtualKeyA);
  EXPECT_EQ(desktop_.field(id).selection, (ax::Range{0, 7}));
  command(kVirtualKeyC);
  // Copying converts the UTF-16 text to UTF-8 bytes on the pasteboard.
  EXPECT_EQ(board().read_text(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// Worked numbers: the selection {6, 5} covering "world" is replaced by the eight UTF-16 units of
// "there, é", so the insertion point lands at 6 + 8 = 14 with length 0.
TEST_F(SimKeys, PasteReplacesTheSelectionAndPutsTheInsertionPointAfterIt) {
  Field f;
  f.text = u"Hello world";
  f.selection = {6, 5};
  const FieldId id = add(f);
  ASSERT_TRUE(board().write_text("there, \xC3\xA9").ok());
  command(kVirtualKeyV);
  EXPECT_EQ(desktop_.field(id).text, u"Hello there, \u00e9");
  EXPECT_EQ(desktop_.field(id).selection, (ax::Range{14, 0}));
}

// Copying with an empty selection leaves the pasteboard as it was.
TEST_F(SimKeys, CopyOfAnEmptySelectionOrASecureFieldLeavesThePasteboard) {
  Field f;
  f.text = u"secret";
  f.selection = {3, 0};
  const FieldId id = add(f);
  ASSERT_TRUE(board().write_text("before").ok());
  command(kVirtualKeyC);
  EXPECT_EQ(board().read_text(), "before");

  // Changes to the live field go through update_field; here it becomes secure with everything
  // selected.
  desktop_.update_field(id, [](Field& field) {
    field.subrole = "AXSecureTextField";
    field.selection = {0, 6};
  });
  // A secure field refuses to copy even with a non-empty selection.
  command(kVirtualKeyC);
  EXPECT_EQ(board().read_text(), "before");
}

// Pasting when the board holds no plain text leaves the selected text in place.
TEST_F(SimKeys, PasteWithoutPlainTextChangesNothing) {
  Field f;
  f.text = u"abc";
  f.selection = {0, 3};
  const FieldId id = add(f);
  desktop_.set_pasteboard({PasteboardContent::Kind::other, "image"});
  command(kVirtualKeyV);
  EXPECT_EQ(desktop_.field(id).text, u"abc");
}

// Without Command, V types "v" and A with Shift types "A" at the insertion point, which moves past
// each one: "x" + "v" + "A" + "y"; the pasteboard is left alone.
TEST_F(SimKeys, WithoutCommandTheKeysType) {
  Field f;
  f.text = u"xy";
  f.selection = {1, 0};
  const FieldId id = add(f);
  ASSERT_TRUE(board().write_text("pasted").ok());
  command(kVirtualKeyV, 0);
  command(kVirtualKeyA, kEventFlagShift);
  EXPECT_EQ(desktop_.field(id).text, u"xvAy");
  EXPECT_EQ(board().read_text(), "pasted");
}

// Keys act on whichever application is in front when they are posted, not on the fixture's
// application.
TEST_F(SimKeys, KeysGoToTheApplicationInFrontWhenPosted) {
  Field f;
  f.text = u"mine";
  const FieldId mine = add(f);
  desktop_.launch({43, "com.example.other", "Other", Activation::immediate(), false, {}});
  Field g;
  g.text = u"theirs";
  const FieldId theirs = desktop_.add_field(43, g);
  desktop_.set_front(43);
  command(kVirtualKeyA);
  EXPECT_EQ(desktop_.field(theirs).selection, (ax::Range{0, 6}));
  EXPECT_EQ(desktop_.field(mine).selection, (ax::Range{0, 0}));

  desktop_.set_front(std::nullopt);
  command(kVirtualKeyV);  // nobody in front: recorded, acted on by nobody
  const auto keys = desktop_.keys();
  ASSERT_EQ(keys.size(), 4u);
  // Indexes 0 and 1 are the A down and up, 2 and 3 the V down and up.
  EXPECT_EQ(keys[0].front_pid, 43);
  EXPECT_EQ(keys[2].front_pid, std::nullopt);
}

TEST_F(SimKeys, EveryEventIsRecordedInOrderWithItsFlags) {
  add(Field{});
  command(kVirtualKeyA);
  command(kVirtualKeyV);
  const auto keys = desktop_.keys();
  ASSERT_EQ(keys.size(), 4u);
  const VirtualKey expected_keys[] = {kVirtualKeyA, kVirtualKeyA, kVirtualKeyV, kVirtualKeyV};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].key, expected_keys[i]);
    // Downs and ups alternate, starting with a down, because command posts them in that order.
    EXPECT_EQ(keys[i].down, i % 2 == 0);
    EXPECT_EQ(keys[i].flags, kEventFlagCommand);
    EXPECT_EQ(keys[i].tap, EventTap::hid);
    EXPECT_EQ(keys[i].source_state, EventSourceState::hid_system);
    EXPECT_EQ(keys[i].front_pid, kPid);
    if (i > 0) {
      // Event times never go backwards in posting order.
      EXPECT_GE(keys[i].time, keys[i - 1].time);
    }
  }
  EXPECT_EQ(desktop_.outstanding_event_objects(), 0);
}

// Injected failures make creation answer null, and turning them off lets the next creation
// succeed.
TEST_F(SimKeys, SourcesAndEventsCanFailAndAreCountedWhileHeld) {
  desktop_.set_event_source_fails(true);
  EXPECT_EQ(keyboard().create_event_source(EventSourceState::hid_system), nullptr);
  desktop_.set_event_source_fails(false);
  auto source = keyboard().create_event_source(EventSourceState::hid_system);
  ASSERT_NE(source, nullptr);
  desktop_.set_key_event_fails(true);
  EXPECT_EQ(keyboard().create_keyboard_event(source, kVirtualKeyV, true), nullptr);
  desktop_.set_key_event_fails(false);
  auto event = keyboard().create_keyboard_event(source, kVirtualKeyV, true);
  // Worked count: one source and one event are held.
  EXPECT_EQ(desktop_.outstanding_event_objects(), 2);
  // A null event is dropped without being recorded.
  keyboard().post(EventTap::hid, nullptr);  // ignored
  EXPECT_TRUE(desktop_.keys().empty());
  event.reset();
  source.reset();
  EXPECT_EQ(desktop_.outstanding_event_objects(), 0);
}

// --- credential store and privacy pane ---

TEST(SimCredentials, StoreReadDeleteAndInjectedFailures) {
  // read_token returns a result holding an optional token, so a missing token is a success with
  // nullopt rather than an error.
  Desktop desktop;
  auto store = desktop.platform().credentials;
  EXPECT_EQ(*store->read_token(), std::nullopt);
  ASSERT_TRUE(store->store_token("one").ok());
  // A second store replaces the first token.
  ASSERT_TRUE(store->store_token("two").ok());
  EXPECT_EQ(*store->read_token(), "two");
  EXPECT_EQ(desktop.stored_token(), "two");

  // An injected store error is returned as the failure message and leaves the old token in place.
  desktop.set_credential_error(CredentialOp::store, "keychain locked");
  auto stored = store->store_token("three");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message, "keychain locked");
  EXPECT_EQ(desktop.stored_token(), "two");

  desktop.set_credential_error(CredentialOp::remove, "refused");
  EXPECT_FALSE(store->delete_token().ok());
  EXPECT_EQ(desktop.stored_token(), "two");
  // Errors are injected per operation, so the read error does not affect the delete below.
  desktop.set_credential_error(CredentialOp::read, "unreadable");
  EXPECT_FALSE(store->read_token().ok());

  desktop.set_credential_error(CredentialOp::remove, std::nullopt);
  EXPECT_TRUE(store->delete_token().ok());
  // Deleting when nothing is stored still succeeds.
  EXPECT_TRUE(store->delete_token().ok());  // nothing held: no error
  EXPECT_EQ(desktop.stored_token(), std::nullopt);
  EXPECT_EQ(store->persistence(), CredentialPersistence::system_store);
}

// Each request to open the pane is counted and succeeds.
TEST(SimPrivacy, RequestsAreCounted) {
  Desktop desktop;
  auto privacy = desktop.platform().privacy;
  EXPECT_EQ(desktop.privacy_pane_requests(), 0);
  EXPECT_TRUE(privacy->open_accessibility_pane().ok());
  EXPECT_TRUE(privacy->open_accessibility_pane().ok());
  EXPECT_EQ(desktop.privacy_pane_requests(), 2);
}

}  // namespace
}  // namespace quillbox::platform::sim::testing
