// The caret loop against the simulated desktop: what a pass finds, what it publishes, where the
// bubble goes and when it hides.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/tray_labels.h"
#include "caret/caret_loop.h"
#include "caret_fixture.h"

namespace quillbox::caret::testing {
namespace {

namespace ax = platform::ax;

using CaretLoopTest = CaretTest;

TEST_F(CaretLoopTest, SelectionPutsBubbleRightOfTheEndOfItsLine) {
  // Five characters selected: the caret is at the fifth one's right edge (104 + 5 × 8 = 144),
  // then at the end of the visual line, after the 27th glyph (104 + 27 × 8 = 320).
  launch_editor(text_field(u"Hello world, this is a test", {0, 5}));
  pass();

  EXPECT_EQ(stored_caret(), (CaretRect{320, 104, 16}));
  EXPECT_TRUE(state().caret_active.load());
  const auto bubble = window("bubble");
  EXPECT_TRUE(bubble.visible);
  EXPECT_FALSE(bubble.focused);
  EXPECT_EQ(bubble.size, (shell::LogicalSize{16, 16}));
  EXPECT_EQ(bubble.position, (shell::LogicalPosition{323, 104}));

  EXPECT_EQ(current_front_app(records_), (FrontApp{"com.example.editor", "Editor"}));
  const auto target = records_.focus_target.get();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->pid, kEditorPid);
  EXPECT_EQ(ax::type_id(target->element), ax::TypeId::element);
  EXPECT_EQ(ax::type_id(target->app_element), ax::TypeId::element);
  // Only the two references of the kept target are still held.
  EXPECT_EQ(sim_->outstanding_values(), 2);

  EXPECT_EQ(sim_->messaging_timeout(kEditorPid), 0.25f);
  EXPECT_EQ(sim_->attribute_sets(kEditorPid, ax::attr::manual_accessibility), 1);
  EXPECT_EQ(sim_->attribute_sets(kEditorPid, ax::attr::enhanced_user_interface), 0);
}

TEST_F(CaretLoopTest, ReplacedTargetReleasesTheOldOne) {
  const auto field = launch_editor(text_field(u"one", {3, 0}));
  pass();
  sim_->update_field(field, [](sim::Field& f) { f.selection = {1, 0}; });
  pass();
  pass();
  EXPECT_EQ(sim_->outstanding_values(), 2);
  EXPECT_EQ(sim_->messaging_timeout_sets(kEditorPid), 3);
}

TEST_F(CaretLoopTest, BubbleMovesOnlyWhenTheCaretMovesAndAnnouncesOnlyMovesOfAPlacedBubble) {
  const auto field = launch_editor(text_field(u"abcdef", {2, 0}));
  auto bubble_page = desktop_->page("bubble").value();
  auto chat_page = desktop_->page("chat").value();

  pass();  // first placement: no event
  const auto first = window("bubble");
  pass();  // unchanged caret: nothing happens to the window
  EXPECT_EQ(window("bubble").position, first.position);
  EXPECT_EQ(window("bubble").show_count, 1);
  EXPECT_TRUE(events_->payloads("bubble-moving").empty());

  // The line end is after "f" whatever the caret; a taller line moves the caret.
  sim_->update_field(field, [](sim::Field& f) { f.layout.line_height = 20; });
  pass();
  EXPECT_EQ(events_->payloads("bubble-moving"), std::vector<shell::Json>{nullptr});
  EXPECT_EQ(window("bubble").size, (shell::LogicalSize{20, 20}));

  // After the bubble hid, its first placement announces nothing again.
  sim_->focus(kEditorPid, std::nullopt);
  for (int i = 0; i < 4; ++i) pass();
  ASSERT_FALSE(window("bubble").visible);
  sim_->focus(kEditorPid, field);
  sim_->update_field(field, [](sim::Field& f) { f.selection = {1, 0}; });
  pass();
  EXPECT_TRUE(window("bubble").visible);
  EXPECT_EQ(events_->payloads("bubble-moving").size(), 1u);

  drain_main_thread();
  int to_bubble = 0;
  for (const auto& e : bubble_page.events()) to_bubble += e.name == "bubble-moving";
  EXPECT_EQ(to_bubble, 1);
  for (const auto& e : chat_page.events()) EXPECT_NE(e.name, "bubble-moving");
}

// --- misses ----------------------------------------------------------------------------------

struct MissCase {
  std::string name;
  std::function<void(CaretTest&, sim::Desktop&)> arrange;
};

class MissTest : public CaretTest, public ::testing::WithParamInterface<MissCase> {};

TEST_P(MissTest, IsNeverTracked) {
  GetParam().arrange(*this, *sim_);
  pass();
  pass();
  EXPECT_FALSE(window("bubble").visible);
  EXPECT_EQ(window("bubble").show_count, 0);
  EXPECT_FALSE(state().caret_active.load());
  EXPECT_FALSE(stored_caret().has_value());
  EXPECT_FALSE(records_.focus_target.get().has_value());
  EXPECT_FALSE(current_front_app(records_).has_value());
}

INSTANTIATE_TEST_SUITE_P(Passes, MissTest,
                         ::testing::Values(
                             MissCase{"PasswordField",
                                      [](CaretTest& t, sim::Desktop&) {
                                        t.launch_editor(
                                            with(text_field(u"secret", {6, 0}), [](sim::Field& f) {
                                              f.subrole = "AXSecureTextField";
                                            }));
                                      }},
                             MissCase{"PasswordSubroleOnATextArea",
                                      [](CaretTest& t, sim::Desktop&) {
                                        t.launch_editor(
                                            with(text_area(u"secret", {6, 0}), [](sim::Field& f) {
                                              f.subrole = "AXSecureTextField";
                                            }));
                                      }},
                             MissCase{"NonEditableRole",
                                      [](CaretTest& t, sim::Desktop&) {
                                        t.launch_editor(
                                            with(text_field(u"label", {0, 0}),
                                                 [](sim::Field& f) { f.role = "AXStaticText"; }));
                                      }},
                             MissCase{"NoRole",
                                      [](CaretTest& t, sim::Desktop&) {
                                        t.launch_editor(
                                            with(text_field(u"label", {0, 0}),
                                                 [](sim::Field& f) { f.role.reset(); }));
                                      }},
                             MissCase{"OwnWindowInFront",
                                      [](CaretTest&, sim::Desktop& d) {
                                        d.launch({CaretTest::kOwnPid,
                                                  "com.quillbox.desktop",
                                                  "Quillbox",
                                                  sim::Activation::immediate(),
                                                  false,
                                                  {}});
                                        d.add_field(CaretTest::kOwnPid,
                                                    text_area(u"my question", {3, 0}));
                                        d.set_front(CaretTest::kOwnPid);
                                      }},
                             MissCase{"NotTrusted",
                                      [](CaretTest& t, sim::Desktop& d) {
                                        t.launch_editor(text_field(u"text", {4, 0}));
                                        d.set_trusted(false);
                                      }},
                             MissCase{"NothingInFront",
                                      [](CaretTest& t, sim::Desktop& d) {
                                        t.launch_editor(text_field(u"text", {4, 0}));
                                        d.set_front(std::nullopt);
                                      }},
                             MissCase{"NoFocusedElement",
                                      [](CaretTest& t, sim::Desktop& d) {
                                        t.launch_editor(text_field(u"text", {4, 0}));
                                        d.focus(CaretTest::kEditorPid, std::nullopt);
                                      }},
                             MissCase{"FocusedValueIsNotAnElement",
                                      [](CaretTest& t, sim::Desktop& d) {
                                        t.launch_editor(text_field(u"text", {4, 0}));
                                        d.set_application_override(
                                            CaretTest::kEditorPid, ax::attr::focused_ui_element,
                                            sim::Override::answer(std::u16string(u"x")));
                                      }},
                             MissCase{
                                 "ApplicationElementCannotBeMade",
                                 [](CaretTest&, sim::Desktop& d) {
                                   d.launch({CaretTest::kEditorPid,
                                             "com.example.editor",
                                             "Editor",
                                             sim::Activation::immediate(),
                                             true,
                                             {}});
                                   d.add_field(CaretTest::kEditorPid, text_field(u"text", {4, 0}));
                                   d.set_front(CaretTest::kEditorPid);
                                 }},
                             MissCase{"NoCaretRectangleAndNoFrame",
                                      [](CaretTest& t, sim::Desktop&) {
                                        t.launch_editor(
                                            with(text_field(u"text", {4, 0}), [](sim::Field& f) {
                                              f.overrides[std::string(ax::attr::bounds_for_range)] =
                                                  sim::Override::fail(ax::AxError::cannot_complete);
                                              f.overrides[std::string(ax::attr::position)] =
                                                  sim::Override::fail(
                                                      ax::AxError::attribute_unsupported);
                                            }));
                                      }}),
                         [](const ::testing::TestParamInfo<MissCase>& info) {
                           return info.param.name;
                         });

TEST_F(CaretLoopTest, EditableAncestorMakesAnyRoleEditable) {
  launch_editor(with(text_field(u"rich", {4, 0}), [](sim::Field& f) {
    f.role = "AXGroup";
    f.editable_ancestor = true;
  }));
  pass();
  EXPECT_TRUE(window("bubble").visible);
  EXPECT_TRUE(state().caret_active.load());
}

// --- the miss timer --------------------------------------------------------------------------

TEST_F(CaretLoopTest, TheFourthQuickMissHidesTheBubble) {
  launch_editor(text_field(u"text", {4, 0}));
  sim_->launch(
      {kOwnPid, "com.quillbox.desktop", "Quillbox", sim::Activation::immediate(), false, {}});
  pass();
  ASSERT_TRUE(window("bubble").visible);

  sim_->set_front(kOwnPid);  // the chat panel in front
  for (int miss = 1; miss <= 3; ++miss) {
    pass();  // at 0, 150 and 300 ms after the first miss
    EXPECT_TRUE(window("bubble").visible) << "miss " << miss;
    EXPECT_TRUE(state().caret_active.load()) << "miss " << miss;
  }
  pass();  // 450 ms
  EXPECT_FALSE(window("bubble").visible);
  EXPECT_FALSE(state().caret_active.load());
  EXPECT_EQ(window("bubble").hide_count, 1);

  pass();
  EXPECT_EQ(window("bubble").hide_count, 1);
  // A miss changes none of the records.
  EXPECT_EQ(records_.focus_target.get()->pid, kEditorPid);
  EXPECT_EQ(current_front_app(records_)->bundle_id, "com.example.editor");
  EXPECT_TRUE(stored_caret().has_value());
}

TEST_F(CaretLoopTest, AHitBetweenMissesStartsTheTimerAgain) {
  const auto field = launch_editor(text_field(u"text", {4, 0}));
  pass();
  sim_->focus(kEditorPid, std::nullopt);
  pass();
  pass();
  sim_->focus(kEditorPid, field);
  pass();  // a hit: the timer stops
  sim_->focus(kEditorPid, std::nullopt);
  for (int i = 0; i < 3; ++i) pass();  // three misses: 300 ms since the first of them
  EXPECT_TRUE(window("bubble").visible);
  EXPECT_TRUE(state().caret_active.load());
  EXPECT_EQ(window("bubble").hide_count, 0);
}

// --- the filter ------------------------------------------------------------------------------

TEST_F(CaretLoopTest, HiddenApplicationStillPublishesTheCaret) {
  launch_editor(text_field(u"ls -la", {6, 0}), "com.apple.Terminal");
  pass();
  EXPECT_FALSE(window("bubble").visible);
  EXPECT_EQ(window("bubble").show_count, 0);
  EXPECT_TRUE(state().caret_active.load());
  EXPECT_EQ(stored_caret(), (CaretRect{152, 104, 16}));
  EXPECT_EQ(records_.focus_target.get()->pid, kEditorPid);
  EXPECT_EQ(current_front_app(records_), (FrontApp{"com.apple.Terminal", "Editor"}));
}

// An application that is not on this screen (one the Wayland compositor draws itself): its caret
// is no screen position, so no bubble at a wrong place, and still the target and the caret for
// the assistant.
TEST_F(CaretLoopTest, ACaretThatIsNoScreenPositionShowsNoBubbleButIsTracked) {
  sim_->launch(
      {kEditorPid, "org.example.Editor", "Editor", sim::Activation::immediate(), false, {}, false});
  sim_->set_front(kEditorPid);
  sim_->add_field(kEditorPid, text_field(u"abc", {3, 0}));
  pass();
  pass();
  EXPECT_FALSE(window("bubble").visible);
  EXPECT_EQ(window("bubble").show_count, 0);
  EXPECT_TRUE(state().caret_active.load());
  EXPECT_EQ(records_.focus_target.get()->pid, kEditorPid);
  EXPECT_EQ(current_front_app(records_), (FrontApp{"org.example.Editor", "Editor"}));
}

// The rule's answer is kept for the application in front, but not past a change of the list.
TEST_F(CaretLoopTest, AChangedHiddenListHidesAndShowsAgainInTheSameApplication) {
  launch_editor(text_field(u"abc", {3, 0}), "com.example.editor");
  pass();
  ASSERT_TRUE(window("bubble").visible);
  state().settings.lock()->hidden_apps.push_back({"com.example.*", "Example"});
  pass();
  EXPECT_FALSE(window("bubble").visible);
  state().settings.lock()->hidden_apps.pop_back();
  pass();
  EXPECT_TRUE(window("bubble").visible);
}

TEST_F(CaretLoopTest, StarEntryHidesEvenAnApplicationWithoutBundleIdentifier) {
  state().settings.lock()->hidden_apps = {{"*", "Everything"}};
  sim_->launch({kEditorPid, std::nullopt, std::nullopt, sim::Activation::immediate(), false, {}});
  sim_->add_field(kEditorPid, text_field(u"x", {1, 0}));
  sim_->set_front(kEditorPid);
  pass();
  EXPECT_FALSE(window("bubble").visible);
  EXPECT_TRUE(state().caret_active.load());
  EXPECT_EQ(current_front_app(records_), (FrontApp{"", ""}));
}

TEST_F(CaretLoopTest, ShowBubbleOffHidesAtTheNextPassButKeepsTracking) {
  const auto field = launch_editor(text_field(u"abc", {3, 0}));
  pass();
  ASSERT_TRUE(window("bubble").visible);

  state().settings.lock()->show_bubble = false;
  sim_->update_field(field, [](sim::Field& f) { f.selection = {1, 0}; });
  pass();
  EXPECT_FALSE(window("bubble").visible);
  EXPECT_TRUE(state().caret_active.load());
  // The caret moved to "a"'s right edge; the line end is still after "c".
  EXPECT_EQ(stored_caret(), (CaretRect{128, 104, 16}));
  EXPECT_EQ(records_.focus_target.get()->pid, kEditorPid);
}

// --- full accessibility ----------------------------------------------------------------------

TEST_F(CaretLoopTest, ListedBrowserGetsBothAttributesOncePerProcessId) {
  launch_editor(text_field(u"query", {5, 0}), "com.google.Chrome");
  pass();
  pass();
  // Relaunched under the same process id: not switched again.
  sim_->quit(kEditorPid);
  launch_editor(text_field(u"query", {5, 0}), "com.google.Chrome");
  pass();
  EXPECT_TRUE(window("bubble").visible);
  EXPECT_EQ(sim_->attribute_sets(kEditorPid, ax::attr::manual_accessibility), 1);
  EXPECT_EQ(sim_->attribute_sets(kEditorPid, ax::attr::enhanced_user_interface), 1);
}

TEST_F(CaretLoopTest, BrowserListIsCaseSensitive) {
  launch_editor(text_field(u"query", {5, 0}), "com.google.chrome");
  pass();
  EXPECT_EQ(sim_->attribute_sets(kEditorPid, ax::attr::manual_accessibility), 1);
  EXPECT_EQ(sim_->attribute_sets(kEditorPid, ax::attr::enhanced_user_interface), 0);
}

TEST_F(CaretLoopTest, RejectedAttributesStillCountAsSwitched) {
  launch_editor(text_field(u"query", {5, 0}));
  sim_->set_application_override(kEditorPid, ax::attr::manual_accessibility,
                                 sim::Override::fail(ax::AxError::attribute_unsupported));
  pass();
  pass();
  EXPECT_TRUE(window("bubble").visible);
  EXPECT_EQ(sim_->attribute_sets(kEditorPid, ax::attr::manual_accessibility), 1);
}

// --- trust -----------------------------------------------------------------------------------

TEST_F(CaretLoopTest, FirstPassReportsTrustAndEachChangeReportsOnce) {
  launch_editor(text_field(u"abc", {3, 0}));
  pass();
  pass();
  EXPECT_EQ(events_->payloads("trust-changed"), std::vector<shell::Json>{true});
  const shell::MenuItem item = *state().permission_item.get();
  EXPECT_EQ(item.text().value(), kPermissionOkDefault);
  EXPECT_FALSE(item.is_enabled().value());

  sim_->set_trusted(false);
  pass();
  pass();
  EXPECT_EQ(events_->payloads("trust-changed"), (std::vector<shell::Json>{true, false}));
  EXPECT_EQ(item.text().value(), kPermissionMissingDefault);
  EXPECT_TRUE(item.is_enabled().value());
}

TEST_F(CaretLoopTest, WithoutPermissionNothingIsTrackedUntilItIsGranted) {
  launch_editor(text_field(u"abc", {3, 0}));
  sim_->set_trusted(false);
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(events_->payloads("trust-changed"), std::vector<shell::Json>{false});
  EXPECT_FALSE(window("bubble").visible);
  EXPECT_FALSE(state().caret_active.load());

  sim_->set_trusted(true);
  pass();
  EXPECT_EQ(events_->payloads("trust-changed"), (std::vector<shell::Json>{false, true}));
  EXPECT_TRUE(window("bubble").visible);
  EXPECT_TRUE(state().caret_active.load());
}

// --- caret rectangles ------------------------------------------------------------------------

struct EstimateCase {
  double frame_height;
  std::u16string text;
  CaretRect expected;  // the frame's corner is (100, 100)
};

void PrintTo(const EstimateCase& c, std::ostream* os) {
  *os << "frame height " << c.frame_height << (c.text.empty() ? ", no text" : ", blank text");
}

class EmptyFieldEstimateTest : public CaretTest,
                               public ::testing::WithParamInterface<EstimateCase> {};

TEST_P(EmptyFieldEstimateTest, UsesTheFrameWhenEveryRectangleFails) {
  const EstimateCase& c = GetParam();
  launch_editor(with(text_field(c.text, {0, 0}, {300, c.frame_height}), [](sim::Field& f) {
    f.empty_range_bounds = sim::EmptyRangeBounds::zero_rect;
  }));
  pass();
  EXPECT_EQ(stored_caret(), c.expected);
  // No line-end search: the value is read once, by the emptiness test.
  EXPECT_EQ(sim_->attribute_requests(ax::attr::value), 1);
}

INSTANTIATE_TEST_SUITE_P(Frames, EmptyFieldEstimateTest,
                         ::testing::Values(EstimateCase{22, u"", {110, 105, 12}},
                                           EstimateCase{40, u"", {116, 111, 18}},
                                           EstimateCase{48, u"", {117, 114, 20}},
                                           EstimateCase{10, u"", {107, 99, 12}},
                                           EstimateCase{100, u"", {113, 108, 20}},
                                           EstimateCase{22, u" \u00A0\u3000 ", {110, 105, 12}}));

TEST_F(CaretLoopTest, NonEmptyFieldEstimateSitsAtTheRightEdgeThenSearchesTheLineEnd) {
  launch_editor(with(text_field(u"abc", {1, 0}, {300, 30}), [](sim::Field& f) {
    f.overrides[std::string(ax::attr::bounds_for_range)] =
        sim::Override::fail(ax::AxError::cannot_complete);
  }));
  pass();
  EXPECT_EQ(stored_caret(), (CaretRect{400, 105, 20}));
  // Read once, for the emptiness test and the line end alike.
  EXPECT_EQ(sim_->attribute_requests(ax::attr::value), 1);
}

struct OffFieldCase {
  std::string role;
  double answered_x;
  CaretRect expected;
};

void PrintTo(const OffFieldCase& c, std::ostream* os) {
  *os << c.role << " answering x " << c.answered_x;
}

class SingleLineFixTest : public CaretTest, public ::testing::WithParamInterface<OffFieldCase> {};

TEST_P(SingleLineFixTest, CaretFortyPointsBelowTheField) {
  const OffFieldCase& c = GetParam();
  launch_editor(with(text_field(u"abc", {2, 0}), [&](sim::Field& f) {
    f.role = c.role;
    f.overrides[std::string(ax::attr::bounds_for_range)] =
        sim::Override::answer(ax::Rect{c.answered_x, 164, 0, 16});
  }));
  pass();
  EXPECT_EQ(stored_caret(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, SingleLineFixTest,
    ::testing::Values(OffFieldCase{"AXTextField", 150, {150, 104, 16}},
                      OffFieldCase{"AXSearchField", 450, {400, 104, 16}},
                      OffFieldCase{"AXComboBox", 50, {100, 104, 16}},
                      // A text area is not single-line: the rectangle is taken as answered.
                      OffFieldCase{"AXTextArea", 150, {150, 164, 16}}));

// --- the line end ----------------------------------------------------------------------------

// A paragraph of `n` letters in a text area 20 glyphs wide: lines of 20 units.
std::u16string paragraph(size_t n) {
  std::u16string text(n, u'x');
  for (size_t i = 0; i < n; i += 7) text[i] = u'y';
  return text;
}

TEST_F(CaretLoopTest, BisectionFindsWhereAWrappedParagraphBreaks) {
  // The caret at unit 25, line 1 column 5; the line ends after unit 39: 104 + 20 × 8 = 264.
  launch_editor(text_area(paragraph(100), {25, 0}, {168, 200}));
  pass();
  EXPECT_EQ(stored_caret(), (CaretRect{264, 120, 16}));
  EXPECT_LE(sim_->attribute_requests(ax::attr::bounds_for_range), 1 + 18);
}

TEST_F(CaretLoopTest, LineFeedEndsTheSearchButACarriageReturnDoesNot) {
  const auto field = launch_editor(text_area(u"abcdef\nxyz", {2, 0}));
  pass();
  EXPECT_EQ(stored_caret()->x, 152);  // after "f", before the line feed

  sim_->update_field(field, [](sim::Field& f) {
    f.text = u"ab\rcd";
    f.selection = {0, 0};
  });
  pass();
  EXPECT_EQ(stored_caret()->x, 144);  // after "d": the carriage return is a glyph of the line
}

TEST_F(CaretLoopTest, CaretJustBeforeALineFeedHasNoLineEndByCharacters) {
  launch_editor(text_area(u"abcdef\nxyz", {6, 0}));
  pass();
  EXPECT_EQ(stored_caret(), (CaretRect{152, 104, 16}));
  EXPECT_EQ(sim_->attribute_requests(ax::attr::bounds_for_range), 1);  // only the caret's own
}

TEST_F(CaretLoopTest, TextMarkerRouteFindsTheLineEndWithOneLookup) {
  auto field = text_area(paragraph(100), {25, 0}, {168, 200});
  field.text_markers = true;
  launch_editor(field);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(stored_caret(), (CaretRect{264, 120, 16}));
  EXPECT_EQ(sim_->end_marker_lookups(), 1);
  EXPECT_EQ(sim_->attribute_requests(ax::attr::value), 3);  // no character route
}

class NoEndMarkerTest : public CaretTest {
 protected:
  sim::Options sim_options() override {
    sim::Options options = CaretTest::sim_options();
    options.end_marker_function = false;
    return options;
  }
};

TEST_F(NoEndMarkerTest, MissingFunctionIsLookedUpOnceAndTheCharactersServe) {
  auto field = text_area(paragraph(100), {25, 0}, {168, 200});
  field.text_markers = true;
  launch_editor(field);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(stored_caret(), (CaretRect{264, 120, 16}));
  EXPECT_EQ(sim_->end_marker_lookups(), 1);
  EXPECT_EQ(sim_->attribute_requests(ax::attr::value), 3);  // once a pass
}

struct LongTextCase {
  size_t units;
  bool text_markers;
  double expected_x;
};

void PrintTo(const LongTextCase& c, std::ostream* os) {
  *os << c.units << " units" << (c.text_markers ? " with text markers" : "");
}

class LongTextTest : public CaretTest, public ::testing::WithParamInterface<LongTextCase> {};

TEST_P(LongTextTest, CharacterRouteReadsAtMostAHundredThousandUnits) {
  const LongTextCase& c = GetParam();
  auto field = text_area(paragraph(c.units), {0, 0}, {168, 200});
  field.text_markers = c.text_markers;
  launch_editor(field);
  pass();
  EXPECT_EQ(stored_caret(), (CaretRect{c.expected_x, 104, 16}));
  EXPECT_LE(sim_->attribute_requests(ax::attr::bounds_for_range), 1 + 18);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LongTextTest,
                         ::testing::Values(LongTextCase{100000, false, 264},
                                           LongTextCase{100001, false, 104},
                                           LongTextCase{100001, true, 264}));

// --- the bubble ------------------------------------------------------------------------------

struct SideCase {
  double caret_height;
  double side;
  double y;  // the caret's top is 104
};

void PrintTo(const SideCase& c, std::ostream* os) { *os << "caret height " << c.caret_height; }

class BubbleSideTest : public CaretTest, public ::testing::WithParamInterface<SideCase> {};

TEST_P(BubbleSideTest, SideFollowsTheCaretHeightWithinLimits) {
  const SideCase& c = GetParam();
  launch_editor(with(text_area(u"abc", {3, 0}),
                     [&](sim::Field& f) { f.layout.line_height = c.caret_height; }));
  pass();
  EXPECT_EQ(window("bubble").size, (shell::LogicalSize{c.side, c.side}));
  EXPECT_EQ(window("bubble").position, (shell::LogicalPosition{131, c.y}));
}

INSTANTIATE_TEST_SUITE_P(Heights, BubbleSideTest,
                         ::testing::Values(SideCase{8, 14, 101}, SideCase{23.5, 24, 103.75},
                                           SideCase{40, 32, 108}));

TEST_F(CaretLoopTest, BubbleStaysOnTheScreen) {
  // The caret at x 1934 (past the right edge) and y 1074: the bubble sits flush with the right
  // edge (1920 − 16) and the bottom edge (1080 − 16).
  launch_editor(with(text_field(u"abcdefghij", {10, 0}), [](sim::Field& f) {
    f.position = {1850, 1070};
  }));
  pass();
  EXPECT_EQ(window("bubble").position, (shell::LogicalPosition{1904, 1064}));
}

TEST_F(CaretLoopTest, BubbleUsesTheScreenUnderTheCaret) {
  // The second monitor at scale 2 spans logical x 1920 to 3200 and y 0 to 720.
  shell::Monitor left{"LEFT", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1080}}, 1.0};
  shell::Monitor right{"RIGHT", {3840, 0}, {2560, 1440}, {{3840, 0}, {2560, 1440}}, 2.0};
  desktop_->set_monitors({left, right});
  // The caret at (2084, 714), 16 high: the bubble is kept above that monitor's bottom edge.
  launch_editor(with(text_field(u"abcdefghij", {10, 0}), [](sim::Field& f) {
    f.position = {2000, 710};
  }));
  pass();
  EXPECT_EQ(window("bubble").position, (shell::LogicalPosition{2087, 704}));
}

// --- the loop --------------------------------------------------------------------------------

TEST_F(CaretLoopTest, LoopSleepsBeforeEachPass) {
  launch_editor(text_field(u"abc", {3, 0}));
  timing_->stop_at(3);  // two sleeps with a pass after each, then the loop ends
  caret_watch_loop(app(), records_, *timing_);
  EXPECT_EQ(timing_->sleeps(), (std::vector<Duration>{150ms, 150ms, 150ms}));
  EXPECT_EQ(events_->payloads("trust-changed").size(), 1u);
  EXPECT_EQ(sim_->messaging_timeout_sets(kEditorPid), 2);
  EXPECT_TRUE(window("bubble").visible);
}

// Changes as a test scripts them: while `asking`, every pass asks something (the count grows
// while it runs); a wait moves the clock on by the wait's length, runs the test's hook (what
// changed meanwhile) and ends with a change.
class ScriptedChanges final : public platform::Changes {
 public:
  explicit ScriptedChanges(std::shared_ptr<ManualTiming> timing) : timing_(std::move(timing)) {}

  uint64_t count() override {
    std::lock_guard lock(mutex_);
    if (asking_) ++count_;
    return count_;
  }
  void wait_while(uint64_t seen) override {
    std::function<void()> hook;
    Duration length;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back({timing_->now(), seen == count_});
      hook = on_wait_;
      length = wait_length_;
    }
    timing_->advance(length);
    if (hook) hook();
    notify();
  }
  void notify() override {
    std::lock_guard lock(mutex_);
    ++count_;
  }

  void set_asking(bool asking) {
    std::lock_guard lock(mutex_);
    asking_ = asking;
  }
  void set_wait(Duration length, std::function<void()> hook = {}) {
    std::lock_guard lock(mutex_);
    wait_length_ = length;
    on_wait_ = std::move(hook);
  }
  struct Wait {
    TimePoint began;
    bool at_the_count = false;  // asked to wait while the count was the one it had
  };
  std::vector<Wait> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::shared_ptr<ManualTiming> timing_;
  std::mutex mutex_;
  uint64_t count_ = 0;
  bool asking_ = false;
  Duration wait_length_{};
  std::function<void()> on_wait_;
  std::vector<Wait> waits_;
};

class WaitingLoopTest : public CaretTest {
 protected:
  void adjust_platform(platform::Platform& platform) override { platform.changes = changes_; }
  std::shared_ptr<ScriptedChanges> changes_ = std::make_shared<ScriptedChanges>(timing_);
};

TEST_F(WaitingLoopTest, AfterAPassOfKeptAnswersWaitsForAChangeAndKeepsTheRhythm) {
  launch_editor(text_field(u"abc", {3, 0}));
  // Each change comes 1,040 ms after the pass: six passes and 140 ms, so the next pass comes
  // 10 ms after the change, where the rhythm puts it.
  changes_->set_wait(1040ms);
  const TimePoint start = timing_->now();
  timing_->stop_at(3);
  caret_watch_loop(app(), records_, *timing_);
  EXPECT_EQ(timing_->sleeps(), (std::vector<Duration>{150ms, 10ms, 10ms}));
  const std::vector<ScriptedChanges::Wait> waits = changes_->waits();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].began - start, 150ms);
  EXPECT_EQ(waits[1].began - start, 1200ms);
  EXPECT_TRUE(waits[0].at_the_count && waits[1].at_the_count);
  EXPECT_TRUE(window("bubble").visible);
  EXPECT_TRUE(state().caret_active.load());
}

TEST_F(WaitingLoopTest, PassesThatAskSomethingKeepTheirRhythm) {
  launch_editor(text_field(u"abc", {3, 0}));
  changes_->set_asking(true);
  timing_->stop_at(4);
  caret_watch_loop(app(), records_, *timing_);
  EXPECT_EQ(timing_->sleeps(), (std::vector<Duration>{150ms, 150ms, 150ms, 150ms}));
  EXPECT_TRUE(changes_->waits().empty());
  EXPECT_TRUE(window("bubble").visible);
}

TEST_F(WaitingLoopTest, AMissIsTimedThroughBeforeTheLoopWaits) {
  launch_editor(text_field(u"abc", {3, 0}));
  // What changes during the first wait: no application is in front any more.
  changes_->set_wait(300ms, [this] { sim_->set_front(std::nullopt); });
  const TimePoint start = timing_->now();
  timing_->stop_at(7);
  caret_watch_loop(app(), records_, *timing_);
  // Found at 150 ms; missed from 600 ms; the bubble hides at the pass after 400 ms of misses
  // (1,050 ms), and only then does the loop wait again.
  std::vector<Duration> began;
  for (const ScriptedChanges::Wait& wait : changes_->waits()) began.push_back(wait.began - start);
  EXPECT_EQ(began, (std::vector<Duration>{150ms, 1050ms, 1500ms}));
  EXPECT_FALSE(window("bubble").visible);
  EXPECT_FALSE(state().caret_active.load());
}

TEST_F(WaitingLoopTest, SavedSettingsAreAChange) {
  const uint64_t before = changes_->count();
  (void)save_settings(state());
  EXPECT_NE(changes_->count(), before);
}

class NoBubbleWindowTest : public CaretTest {
 protected:
  bool with_bubble_window() override { return false; }
};

TEST_F(NoBubbleWindowTest, LoopEndsAtOnceWithoutABubbleWindow) {
  launch_editor(text_field(u"abc", {3, 0}));
  caret_watch_loop(app(), records_, *timing_);
  EXPECT_TRUE(timing_->sleeps().empty());
  EXPECT_TRUE(events_->payloads("trust-changed").empty());
  EXPECT_FALSE(state().caret_active.load());
  EXPECT_EQ(sim_->trust_checks(), 0);
}

}  // namespace
}  // namespace quillbox::caret::testing
