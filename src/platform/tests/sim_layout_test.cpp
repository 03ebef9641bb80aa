// Character bounds of a simulated field: fixed-width glyphs, wrapping at the field's width,
// line feeds, the insertion point, past the end; and the text-marker routes over the same
// layout.
#include <gtest/gtest.h>

#include <ostream>

#include "platform/tests/sim_fixture.h"

namespace quillbox::platform::sim::testing {
namespace {

using ax::AxError;
using ax::Rect;

// 48 points wide with a 4-point inset and 8-point glyphs: 5 glyphs a line. Text origin
// (104, 104), lines 16 points high.
//   line 0: a b c d e        (indices 0..4)
//   line 1: f g h ⏎          (5..7, the line feed 8 at x 128 with width 0)
//   line 2: x y |            (9, 10; the end of the text, 11, at x 120)
Field narrow_field(std::u16string text) {
  Field f;
  f.position = {100, 100};
  f.size = {48, 60};
  f.role = "AXTextArea";
  f.text = std::move(text);
  return f;
}

struct BoundsCase {
  const char* name;
  int64_t location;
  int64_t length;
  AxError error;
  Rect rect;
};
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class Bounds : public SimTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(Bounds, AnswersLikeATextField) {
  add(narrow_field(u"abcdefgh\nxy"));
  const auto& c = GetParam();
  // bounds returns the error and whatever rectangle could be read from the answer.
  const auto [error, rect] = bounds(c.location, c.length);
  EXPECT_EQ(error, c.error);
  // On failure the answer holds no rectangle at all, not a zero one.
  if (c.error == AxError::success) {
    ASSERT_TRUE(rect.has_value());
    EXPECT_EQ(*rect, c.rect);
  } else {
    EXPECT_FALSE(rect.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bounds,
    ::testing::Values(
        BoundsCase{"first_glyph", 0, 1, AxError::success, {104, 104, 8, 16}},
        BoundsCase{"last_glyph_of_full_line", 4, 1, AxError::success, {136, 104, 8, 16}},
        BoundsCase{"first_glyph_after_wrap", 5, 1, AxError::success, {104, 120, 8, 16}},
        BoundsCase{"line_feed_has_no_width", 8, 1, AxError::success, {128, 120, 0, 16}},
        BoundsCase{"glyph_after_line_feed", 9, 1, AxError::success, {104, 136, 8, 16}},
        BoundsCase{"run_on_one_line", 1, 3, AxError::success, {112, 104, 24, 16}},
        BoundsCase{"run_across_wrap_is_boxed", 3, 3, AxError::success, {104, 104, 40, 32}},
        BoundsCase{"insertion_point", 2, 0, AxError::success, {120, 104, 0, 16}},
        BoundsCase{
            "insertion_point_at_wrap_starts_next_line", 5, 0, AxError::success, {104, 120, 0, 16}},
        BoundsCase{"insertion_point_before_line_feed", 8, 0, AxError::success, {128, 120, 0, 16}},
        BoundsCase{"insertion_point_at_end", 11, 0, AxError::success, {120, 136, 0, 16}},
        BoundsCase{"glyph_past_end_is_zero_rect", 11, 1, AxError::success, {0, 0, 0, 0}},
        BoundsCase{"range_running_past_end", 10, 2, AxError::success, {0, 0, 0, 0}},
        BoundsCase{"insertion_point_past_end", 12, 0, AxError::success, {0, 0, 0, 0}},
        BoundsCase{"negative_location", -1, 1, AxError::illegal_argument, {}},
        BoundsCase{"negative_length", 0, -1, AxError::illegal_argument, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, InsertionPointAfterAFinalLineFeedIsOnTheNextLine) {
  add(narrow_field(u"ab\n"));
  EXPECT_EQ(bounds(3, 0).second, (Rect{104, 120, 0, 16}));
}

// An empty field still places an insertion point at the text origin, while a one-glyph range is
// already past the end.
TEST_F(SimTest, EmptyFieldHasAnInsertionPointButNoGlyph) {
  add(narrow_field(u""));
  EXPECT_EQ(bounds(0, 0).second, (Rect{104, 104, 0, 16}));
  EXPECT_EQ(bounds(0, 1).second, (Rect{0, 0, 0, 0}));
}

// EmptyRangeBounds::zero_rect changes only empty ranges; a glyph still gets its box, 104 + 8 =
// 112.
TEST_F(SimTest, FieldThatAnswersZeroRectsForEmptyRanges) {
  Field f = narrow_field(u"abc");
  f.empty_range_bounds = EmptyRangeBounds::zero_rect;
  add(f);
  EXPECT_EQ(bounds(1, 0).second, (Rect{0, 0, 0, 0}));
  EXPECT_EQ(bounds(1, 1).second, (Rect{112, 104, 8, 16}));
}

TEST_F(SimTest, LayoutFollowsFieldChanges) {
  const FieldId id = add(narrow_field(u"abcdef"));
  EXPECT_EQ(bounds(5, 1).second, (Rect{104, 120, 8, 16}));
  desktop_.update_field(id, [](Field& f) {
    f.size.width = 200;  // 24 glyphs a line: no wrap any more
    f.position = {10, 20};
  });
  EXPECT_EQ(bounds(5, 1).second, (Rect{54, 24, 8, 16}));
}

// The layout is kept between requests; a key the field acts on changes it like any change.
TEST_F(SimTest, LayoutFollowsTypedKeys) {
  Field f = narrow_field(u"abcd");
  f.selection = {4, 0};
  add(f);
  EXPECT_EQ(bounds(4, 0).second, (Rect{136, 104, 0, 16}));
  // Posted without flags, A types "a" at the insertion point 4.
  auto source = platform_.keyboard->create_event_source(EventSourceState::hid_system);
  for (bool down : {true, false}) {
    platform_.keyboard->post(EventTap::hid,
                             platform_.keyboard->create_keyboard_event(source, kVirtualKeyA, down));
  }
  // "abcda": the fifth glyph ends line 0, and the insertion point moves to the next line.
  EXPECT_EQ(bounds(4, 1).second, (Rect{136, 104, 8, 16}));
  EXPECT_EQ(bounds(5, 0).second, (Rect{144, 104, 0, 16}));
  // Index 5 is now the end of the text, so a one-glyph range there is past the end.
  EXPECT_EQ(bounds(5, 1).second, (Rect{0, 0, 0, 0}));
}

// The parameter must be a Range value; anything else is an illegal argument, and out stays null.
TEST_F(SimTest, BoundsForRangeNeedsARangeParameter) {
  add(narrow_field(u"abc"));
  const ax::Ref point = ax().create_value(ax::Point{1, 1});
  ax::Ref out;
  EXPECT_EQ(
      ax().copy_parameterized_attribute_value(focused(), ax::attr::bounds_for_range, point, out),
      AxError::illegal_argument);
  EXPECT_EQ(out, nullptr);
}

// --- text markers ---

class TextMarkers : public SimTest {
 protected:
  void SetUp() override {
    Field f = narrow_field(u"abcdefgh\nxy");
    f.text_markers = true;
    f.selection = {2, 3};  // "cde"
    field_ = add(f);
  }

  ax::Ref selected_range() {
    ax::Ref range;
    EXPECT_EQ(copy(focused(), ax::attr::selected_text_marker_range, range), AxError::success);
    // A successful copy must also be a text-marker range and not some other value.
    EXPECT_EQ(ax::type_id(range), ax::TypeId::text_marker_range);
    return range;
  }

  std::optional<Rect> marker_bounds(const ax::Ref& range) {
    ax::Ref rect;
    EXPECT_EQ(ax().copy_parameterized_attribute_value(
                  focused(), ax::attr::bounds_for_text_marker_range, range, rect),
              AxError::success);
    return ax::rect_value(rect);
  }

  ax::Ref right_line(const ax::Ref& marker) {
    ax::Ref line;
    EXPECT_EQ(ax().copy_parameterized_attribute_value(
                  focused(), ax::attr::right_line_text_marker_range_for_text_marker, marker, line),
              AxError::success);
    return line;
  }

  FieldId field_ = 0;
};

TEST_F(TextMarkers, SelectionBoundsMatchCharacterBounds) {
  // A marker range over the selection covers the same characters as the plain range 2..4.
  EXPECT_EQ(marker_bounds(selected_range()), bounds(2, 3).second);
}

TEST_F(TextMarkers, EndMarkerThenRightLineReachesTheWrapPoint) {
  const auto end_marker = ax().lookup_end_marker_function();
  ASSERT_TRUE(end_marker);
  const ax::Ref end = end_marker(selected_range());  // at index 5, the start of line 1
  ASSERT_EQ(ax::type_id(end), ax::TypeId::text_marker);
  // Line 1 runs from "f" to just before the line feed.
  EXPECT_EQ(marker_bounds(right_line(end)), (Rect{104, 120, 24, 16}));
}

TEST_F(TextMarkers, RightLineOfAMarkerMidLineEndsAtTheLinesLastGlyph) {
  desktop_.update_field(field_, [](Field& f) { f.selection = {0, 1}; });
  const ax::Ref end = ax().lookup_end_marker_function()(selected_range());  // index 1
  EXPECT_EQ(marker_bounds(right_line(end)), (Rect{112, 104, 32, 16}));
}

TEST_F(TextMarkers, RightLineAtALineFeedIsEmpty) {
  desktop_.update_field(field_, [](Field& f) { f.selection = {8, 0}; });
  const ax::Ref end = ax().lookup_end_marker_function()(selected_range());
  // The end marker at the line feed, index 8, leaves nothing to its right on the line, so the box
  // has zero width at x 128.
  EXPECT_EQ(marker_bounds(right_line(end)), (Rect{128, 120, 0, 16}));
}

// Every lookup is counted, including one on a desktop that offers no function and answers an empty
// one.
TEST_F(TextMarkers, EachLookupIsCountedAndAbsentFunctionIsEmpty) {
  EXPECT_EQ(desktop_.end_marker_lookups(), 0);
  EXPECT_TRUE(ax().lookup_end_marker_function());
  EXPECT_TRUE(ax().lookup_end_marker_function());
  EXPECT_EQ(desktop_.end_marker_lookups(), 2);

  Desktop without({.own_pid = 1, .trusted = true, .end_marker_function = false, .clock = {}});
  EXPECT_FALSE(without.platform().accessibility->lookup_end_marker_function());
  EXPECT_EQ(without.end_marker_lookups(), 1);
}

TEST_F(TextMarkers, MarkersOfAnotherFieldAreRejected) {
  const ax::Ref range = selected_range();
  Field other = narrow_field(u"zzz");
  other.text_markers = true;
  // The second field's markers are the only ones it accepts; the range taken from the first field
  // is refused.
  add(other);  // now focused
  ax::Ref rect;
  EXPECT_EQ(ax().copy_parameterized_attribute_value(
                focused(), ax::attr::bounds_for_text_marker_range, range, rect),
            AxError::illegal_argument);
}

// The function and the range are kept past the end of the desktop that made them; calling the
// function afterwards answers null.
TEST_F(TextMarkers, AKeptEndMarkerFunctionOutlivesItsDesktop) {
  ax::EndMarkerFunction kept;
  ax::Ref range;
  {
    Desktop gone;
    gone.launch({7, std::nullopt, std::nullopt, Activation::immediate(), false, {}});
    Field f = narrow_field(u"abc");
    f.text_markers = true;
    gone.add_field(7, f);
    auto a = gone.platform().accessibility;
    kept = a->lookup_end_marker_function();
    ax::Ref focus;
    ASSERT_EQ(
        a->copy_attribute_value(a->create_application(7), ax::attr::focused_ui_element, focus),
        AxError::success);
    ASSERT_EQ(a->copy_attribute_value(focus, ax::attr::selected_text_marker_range, range),
              AxError::success);
  }
  EXPECT_EQ(kept(range), nullptr);
}

// Without text markers, the plain attribute is attribute_unsupported and the parameterized one is
// parameterized_attribute_unsupported, even when given a valid Range.
TEST_F(SimTest, FieldWithoutTextMarkersHasNone) {
  add(narrow_field(u"abc"));
  ax::Ref range;
  EXPECT_EQ(copy(focused(), ax::attr::selected_text_marker_range, range),
            AxError::attribute_unsupported);
  const ax::Ref param = ax().create_value(ax::Range{0, 1});
  ax::Ref rect;
  EXPECT_EQ(ax().copy_parameterized_attribute_value(
                focused(), ax::attr::bounds_for_text_marker_range, param, rect),
            AxError::parameterized_attribute_unsupported);
}

}  // namespace
}  // namespace quillbox::platform::sim::testing
