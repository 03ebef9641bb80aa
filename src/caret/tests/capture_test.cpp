// Opening the assistant: the capture routes, what the pasteboard holds afterwards, the panel's
// placement and the "assistant-open" payload.
#include <gtest/gtest.h>

#include <string>

#include "caret/capture.h"
#include "caret_fixture.h"

namespace quillbox::caret::testing {
namespace {

namespace ax = platform::ax;
using sim::PasteboardContent;

// Builds the expected "assistant-open" payload with the same key names the production payload
// writes.
shell::Json payload(bool can_replace, std::string mode, std::string text, bool trusted) {
  return {{"canReplace", can_replace}, {"mode", mode}, {"text", text}, {"trusted", trusted}};
}

class CaptureTest : public CaretTest {
 protected:
  // The editor with `field` in front, tracked by one pass of the caret loop.
  void track(sim::Field field) {
    // One caret-loop pass must mark the caret active, so every test built on this starts from a
    // tracked field.
    launch_editor(std::move(field));
    pass();
    ASSERT_TRUE(state().caret_active.load());
  }

  // Runs with the fixture's records and its recording timing, whose sleeps the tests read back.
  void open() { open_assistant(app(), records_, *timing_); }

  std::vector<shell::Json> opened() { return events_->payloads("assistant-open"); }

  // The keys posted, each checked to carry the Command flag alone and to go to the HID tap.
  std::vector<KeyPress> command_keys() {
    // Keys are reduced to code and direction after their flags, tap and source are checked.
    std::vector<KeyPress> out;
    for (const sim::KeyRecord& k : sim_->keys()) {
      EXPECT_EQ(k.flags, platform::kEventFlagCommand);
      EXPECT_EQ(k.tap, platform::EventTap::hid);
      EXPECT_EQ(k.source_state, platform::EventSourceState::hid_system);
      out.push_back({k.key, k.down});
    }
    return out;
  }
};

// A field with no value forces the capture onto the clipboard route, as the Cmd+C keys in later
// tests show.
sim::Field without_value(sim::Field field) {
  field.has_value = false;
  return field;
}

// --- inactive runs ---------------------------------------------------------------------------

TEST_F(CaptureTest, NotTrustedCapturesNothingAndCentresThePanel) {
  track(text_field(u"some text", {0, 4}));
  sim_->set_pasteboard(text_content("previous"));
  // A stale mode and application are set first, to show that an untrusted open clears both.
  state().capture_mode.set(CaptureMode::All);
  state().current_app.set(FrontApp{"com.example.other", "Other"});
  sim_->set_trusted(false);

  open();
  // Untrusted: nothing can be replaced and the mode is none.
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(false, "none", "", false)});
  EXPECT_EQ(state().capture_mode.get(), CaptureMode::None);
  EXPECT_EQ(state().current_app.get(), std::nullopt);
  EXPECT_EQ(sim_->pasteboard(), text_content("previous"));
  EXPECT_EQ(sim_->pasteboard_writes() + sim_->pasteboard_clears(), 0);
  const auto chat = window("chat");
  EXPECT_TRUE(chat.visible);
  EXPECT_TRUE(chat.focused);
  // With nothing captured the panel is centred once, not placed by the caret.
  EXPECT_EQ(chat.center_count, 1);
  EXPECT_FALSE(window("bubble").visible);
}

TEST_F(CaptureTest, TrustedWithoutATrackedCaretCapturesNothing) {
  // The editor is launched but no pass runs, so no caret is tracked and canReplace is false even
  // when trusted.
  launch_editor(text_field(u"some text", {0, 4}));
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(false, "none", "", true)});
  EXPECT_EQ(window("chat").center_count, 1);
  EXPECT_TRUE(sim_->keys().empty());
}

TEST_F(CaptureTest, ActiveWithoutATargetCapturesNothingButCanReplace) {
  // Caret state is set directly with no focus target: replacing is allowed, but nothing is read
  // and no keys go out.
  state().caret_active.store(true);
  state().caret.set(CaretRect{100, 100, 16});
  sim_->set_pasteboard(text_content("previous"));
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(true, "none", "", true)});
  EXPECT_EQ(sim_->pasteboard_writes() + sim_->pasteboard_clears(), 0);
  EXPECT_TRUE(sim_->keys().empty());
}

// --- the Accessibility route -----------------------------------------------------------------

TEST_F(CaptureTest, SelectionKeepsItsBlanks) {
  // The range is {start, length}: units 3 to 11 of "say  hello  there" are "  hello  ", blanks
  // included.
  track(text_field(u"say  hello  there", {3, 9}));
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(true, "selection", "  hello  ", true)});
  EXPECT_EQ(state().capture_mode.get(), CaptureMode::Selection);
  EXPECT_EQ(state().current_app.get(), (FrontApp{"com.example.editor", "Editor"}));
  EXPECT_EQ(sim_->pasteboard_writes() + sim_->pasteboard_clears(), 0);
  EXPECT_TRUE(sim_->keys().empty());
}

TEST_F(CaptureTest, BlankSelectionTakesTheWholeValue) {
  // Unit 3 of "one word" is the space, a blank selection, so the whole value is taken instead.
  track(text_field(u"one word", {3, 1}));
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(true, "all", "one word", true)});
  EXPECT_EQ(state().capture_mode.get(), CaptureMode::All);
}

TEST_F(CaptureTest, PanelIsCentredInTheWorkAreaOfTheCaretsScreen) {
  desktop_->set_monitors({{"LEFT", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1080}}, 1.0},
                          {"RIGHT", {3840, 0}, {2880, 1800}, {{3840, 100}, {2880, 1700}}, 2.0}});
  // x 2100 lies past the LEFT screen's 1920 points, so the caret is on RIGHT.
  track(with(text_field(u"abc", {0, 3}), [](sim::Field& f) { f.position = {2100, 300}; }));
  desktop_->set_window_scale_factor("chat", 2.0);  // outer 880 × 1280 pixels, 440 × 640 points
  open();
  // Work area: (1920, 50), 1440 × 850 points.
  const auto chat = window("chat");
  // x = 1920 + (1440 − 440) / 2 = 2420; y = 50 + (850 − 640) / 2 = 155.
  EXPECT_EQ(chat.position, (shell::LogicalPosition{1920 + 500, 50 + 105}));
  // The position is set outright, not by centring on a monitor.
  EXPECT_EQ(chat.centered_on, std::nullopt);
  EXPECT_TRUE(chat.visible);
  EXPECT_TRUE(chat.focused);
}

TEST(ChatPositionTest, CentresInTheAreaAndPinsALargerWindow) {
  const MonitorRect area{0, 25, 1440, 875, 1.0};
  // The outer size unknown: 420 × 560 pixels at scale 1.
  EXPECT_EQ(chat_position(area, std::nullopt, std::nullopt), (shell::LogicalPosition{510, 182.5}));
  // 880 × 1280 pixels at scale 2 are 440 × 640 points: x = 500, y = 25 + 117.5.
  EXPECT_EQ(chat_position(area, shell::PhysicalSize{880, 1280}, 2.0),
            (shell::LogicalPosition{500, 142.5}));
  const MonitorRect narrow{100, 0, 300, 400, 1.0};
  // A 440 × 640 window exceeds the 300 × 400 area, so it is pinned to the area's origin.
  EXPECT_EQ(chat_position(narrow, shell::PhysicalSize{440, 640}, 1.0),
            (shell::LogicalPosition{100, 0}));
}

TEST(AssistantOpenPayloadTest, KeysAreWrittenInAlphabeticalOrder) {
  const AssistantOpenPayload p{true, CaptureMode::All, " x ", false};
  // The expected string fixes both the key order and that the text's blanks survive.
  EXPECT_EQ(p.to_json().dump(), R"({"canReplace":true,"mode":"all","text":" x ","trusted":false})");
}

// --- the clipboard route ---------------------------------------------------------------------

TEST_F(CaptureTest, NothingCopiedGivesNoneAndPutsThePreviousTextBack) {
  // An empty field gives nothing to read through the Accessibility route, so the clipboard route
  // runs.
  track(text_field(u"", {0, 0}));
  sim_->set_pasteboard(text_content("previous"));
  timing_->clear_sleeps();
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(true, "none", "", true)});
  // The text saved before the copies is written back afterwards.
  EXPECT_EQ(sim_->pasteboard(), text_content("previous"));
  using platform::kVirtualKeyA;
  using platform::kVirtualKeyC;
  // The first Cmd+C copied nothing, so Cmd+A and a second Cmd+C follow.
  EXPECT_EQ(command_keys(), (std::vector<KeyPress>{{kVirtualKeyC, true},
                                                   {kVirtualKeyC, false},
                                                   {kVirtualKeyA, true},
                                                   {kVirtualKeyA, false},
                                                   {kVirtualKeyC, true},
                                                   {kVirtualKeyC, false}}));
  // Activation (already in front: 60 ms), then each copy: keys, 150 ms.
  EXPECT_EQ(timing_->sleeps(), (std::vector<Duration>{60ms, 15ms, 15ms, 60ms, 150ms, 15ms, 15ms,
                                                      60ms, 15ms, 15ms, 60ms, 150ms}));
}

// Only text is saved and put back: content of another kind is not restored, and the board ends
// empty with no write.
TEST_F(CaptureTest, PasteboardWithoutTextIsLeftEmpty) {
  track(text_field(u"", {0, 0}));
  sim_->set_pasteboard({PasteboardContent::Kind::other, "image"});
  open();
  EXPECT_EQ(sim_->pasteboard(), PasteboardContent{});
  EXPECT_EQ(sim_->pasteboard_writes(), 0);
}

TEST_F(CaptureTest, CopiedWordIsTheSelection) {
  // Clipboard route with units 5 to 8 selected, which read "word".
  track(without_value(text_field(u"pick word here", {5, 4})));
  sim_->set_pasteboard(text_content("previous"));
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(true, "selection", "word", true)});
  EXPECT_EQ(state().capture_mode.get(), CaptureMode::Selection);
  EXPECT_EQ(sim_->pasteboard(), text_content("previous"));
  EXPECT_EQ(command_keys().size(), 2u);  // Cmd+C only
}

TEST_F(CaptureTest, SelectAllThatCopiesOnlyBlanksGivesNone) {
  // Nothing is selected, and select-all copies only blanks, so the result is none and the old text
  // returns.
  track(without_value(text_field(u"   ", {0, 0})));
  sim_->set_pasteboard(text_content("previous"));
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(true, "none", "", true)});
  EXPECT_EQ(sim_->pasteboard(), text_content("previous"));
}

TEST_F(CaptureTest, SelectAllCopyGivesAll) {
  track(without_value(text_field(u"whole text", {0, 0})));
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(true, "all", "whole text", true)});
  EXPECT_EQ(state().capture_mode.get(), CaptureMode::All);
  EXPECT_EQ(sim_->pasteboard(), PasteboardContent{});  // it held nothing before
}

TEST_F(CaptureTest, TargetThatCannotBeActivatedIsNotSentKeys) {
  track(text_field(u"", {0, 0}));
  // Another application takes the front and the editor never activates.
  sim_->launch({43, "com.example.other", "Other", sim::Activation::immediate(), false, {}});
  sim_->set_front(43);
  sim_->set_activation(kEditorPid, sim::Activation::never());
  sim_->set_pasteboard(text_content("previous"));
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(true, "none", "", true)});
  // With no activation no keys are sent and the pasteboard is never touched.
  EXPECT_TRUE(sim_->keys().empty());
  EXPECT_EQ(sim_->pasteboard(), text_content("previous"));
  EXPECT_EQ(sim_->pasteboard_writes() + sim_->pasteboard_clears(), 0);
}

TEST_F(CaptureTest, BlankValueIsKeptWhenTheClipboardCannotBeUsed) {
  track(text_field(u" \t ", {3, 0}));
  // With no usable pasteboard, the blank value read earlier is reported as text under mode none,
  // and no keys go out.
  sim_->set_pasteboard_available(false);
  open();
  EXPECT_EQ(opened(), std::vector<shell::Json>{payload(true, "none", " \t ", true)});
  EXPECT_TRUE(sim_->keys().empty());
}

class NoChatWindowTest : public CaptureTest {
 protected:
  // Builds the fixture without a chat window.
  bool with_chat_window() override { return false; }
};

// The mode and application are still recorded even though no event is emitted.
TEST_F(NoChatWindowTest, RecordsTheCaptureButEmitsNothing) {
  track(text_field(u"one word", {4, 4}));
  open();
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(state().capture_mode.get(), CaptureMode::Selection);
  EXPECT_EQ(state().current_app.get(), (FrontApp{"com.example.editor", "Editor"}));
}

}  // namespace
}  // namespace quillbox::caret::testing
