// The Accessibility access layer against the simulated desktop: the rectangle rule, strings,
// absent values, the once-only end-marker lookup, the permission request, and that every value
// read is released.
#include "caret/ax_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/sim/desktop.h"
#include "platform/utf16.h"

namespace quillbox::caret {
namespace {

namespace sim = platform::sim;
using ax::AxError;

// The process id under which each test launches the editor and builds its application element.
constexpr int32_t kPid = 42;
// Lets the rectangle cases show that a NaN size is rejected while a NaN origin is not.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class AxAccessTest : public ::testing::Test {
 protected:
  // Each test starts with the editor in front and one field reading "hello"; subclasses pass other
  // desktop options.
  explicit AxAccessTest(sim::Options options = {}) : desktop_(options) {
    desktop_.launch(
        {kPid, "com.example.editor", "Editor", sim::Activation::immediate(), false, {}});
    desktop_.set_front(kPid);
    sim::Field field;
    field.text = u"hello";
    field_ = desktop_.add_field(kPid, field);
  }

  // The fixture's own references are dropped first, so the count that remains is only what the
  // code under test failed to release.
  void TearDown() override {
    app_.reset();
    element_.reset();
    EXPECT_EQ(desktop_.outstanding_values(), 0) << "a value was not released";
  }

  ax::Accessibility& access() { return *platform_.accessibility; }

  // Created on first use and cached, so a test makes at most one application element.
  const ax::Ref& app() {
    if (!app_) app_ = access().create_application(kPid);
    return app_;
  }
  const ax::Ref& element() {
    // Read from the application's focused-element attribute, then kept for the rest of the test.
    if (!element_) element_ = copy_attribute(access(), app(), ax::attr::focused_ui_element);
    return element_;
  }

  // insert_or_assign replaces an earlier answer, so a test can answer the same attribute several
  // times in a row.
  void answer(std::string_view attribute, sim::Override value) {
    desktop_.update_field(field_, [&](sim::Field& f) {
      f.overrides.insert_or_assign(std::string(attribute), value);
    });
  }

  sim::Desktop desktop_;
  platform::Platform platform_ = desktop_.platform();
  sim::FieldId field_ = 0;
  ax::Ref app_;
  ax::Ref element_;
};

struct RectCase {
  ax::Rect rect;
  bool usable;
};

// Lets gtest print a failing parameter case as its rectangle and expected verdict.
void PrintTo(const RectCase& c, std::ostream* os) {
  *os << "{" << c.rect.x << ", " << c.rect.y << ", " << c.rect.width << ", " << c.rect.height
      << (c.usable ? "} usable" : "} unusable");
}

class RectRuleTest : public AxAccessTest, public ::testing::WithParamInterface<RectCase> {};

// A usable rectangle must come back unchanged; the comparison is skipped when x is NaN, since NaN
// never compares equal.
TEST_P(RectRuleTest, BoundsForRangeAppliesTheRule) {
  const RectCase& c = GetParam();
  answer(ax::attr::bounds_for_range, sim::Override::answer(c.rect));
  const std::optional<ax::Rect> r = bounds_for_range(access(), element(), 0, 1);
  EXPECT_EQ(r.has_value(), c.usable);
  if (r && !std::isnan(c.rect.x)) {
    EXPECT_EQ(*r, c.rect);
  }
}

// From the cases: heights 4 to 60 are usable, widths below 3000 are usable, the origin {0, 0} is
// not, but a single zero coordinate is; a NaN size is unusable and a NaN origin usable.
INSTANTIATE_TEST_SUITE_P(
    Rects, RectRuleTest,
    ::testing::Values(RectCase{{10, 10, 8, 4}, true}, RectCase{{10, 10, 8, 60}, true},
                      RectCase{{10, 10, 8, 3.99}, false}, RectCase{{10, 10, 8, 60.01}, false},
                      RectCase{{10, 10, 2999.9, 16}, true}, RectCase{{10, 10, 3000, 16}, false},
                      RectCase{{0, 0, 8, 16}, false}, RectCase{{0, 5, 8, 16}, true},
                      RectCase{{5, 0, 8, 16}, true}, RectCase{{10, 10, 8, kNaN}, false},
                      RectCase{{10, 10, kNaN, 16}, false}, RectCase{{kNaN, 0, 8, 16}, true},
                      RectCase{{kNaN, kNaN, 8, 16}, true}));

// A point, a string, a null value and a failed call all yield no rectangle.
TEST_F(AxAccessTest, RectangleOfAnotherKindOrAFailureIsAbsent) {
  answer(ax::attr::bounds_for_range, sim::Override::answer(ax::Point{10, 10}));
  EXPECT_FALSE(bounds_for_range(access(), element(), 0, 1));
  answer(ax::attr::bounds_for_range, sim::Override::answer(std::u16string(u"rect")));
  EXPECT_FALSE(bounds_for_range(access(), element(), 0, 1));
  answer(ax::attr::bounds_for_range, sim::Override::answer(sim::NullValue{}));
  EXPECT_FALSE(bounds_for_range(access(), element(), 0, 1));
  answer(ax::attr::bounds_for_range, sim::Override::fail(AxError::cannot_complete));
  EXPECT_FALSE(bounds_for_range(access(), element(), 0, 1));
}

// Index 1 is the second glyph: x = 104 + 1 × 8 = 112.
TEST_F(AxAccessTest, BoundsOfARealCharacter) {
  // The default layout: glyphs 8 wide from x 104, lines 16 high from y 104.
  EXPECT_EQ(bounds_for_range(access(), element(), 1, 1), (ax::Rect{112, 104, 8, 16}));
  // Past the end the field answers {0, 0, 0, 0}, which is not usable.
  EXPECT_FALSE(bounds_for_range(access(), element(), 9, 1));
  // A negative index is absent as well.
  EXPECT_FALSE(bounds_for_range(access(), element(), -1, 1));
}

// An empty string is a present empty value; a number or an unknown attribute gives nothing.
TEST_F(AxAccessTest, StringAttributes) {
  EXPECT_EQ(string_attribute(access(), element(), ax::attr::value), "hello");
  answer(ax::attr::value, sim::Override::answer(std::u16string()));
  EXPECT_EQ(string_attribute(access(), element(), ax::attr::value), "");
  answer(ax::attr::value, sim::Override::answer(3.0));
  EXPECT_EQ(string_attribute(access(), element(), ax::attr::value), std::nullopt);
  EXPECT_EQ(string_attribute(access(), element(), "AXNoSuchAttribute"), std::nullopt);
}

// Each lone surrogate becomes U+FFFD, itself one UTF-16 unit, so the text still has 4 units and
// ranges in units stay aligned.
TEST_F(AxAccessTest, LoneSurrogateKeepsTheNumberOfUnits) {
  const std::u16string text = {u'a', char16_t(0xD800), u'b', char16_t(0xDFFF)};
  answer(ax::attr::value, sim::Override::answer(text));
  const std::optional<std::string> read = string_attribute(access(), element(), ax::attr::value);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "a\uFFFDb\uFFFD");
  EXPECT_EQ(platform::utf8_to_utf16(*read).size(), text.size());
}

// A successful read that returns null is treated like a missing attribute.
TEST_F(AxAccessTest, SuccessWithoutAValueIsAbsent) {
  answer(ax::attr::role, sim::Override::answer(sim::NullValue{}));
  EXPECT_EQ(copy_attribute(access(), element(), ax::attr::role), nullptr);
  EXPECT_EQ(copy_attribute(access(), element(), "AXNoSuchAttribute"), nullptr);
}

// The rejected set still returns, and exactly one attempt reaches the application.
TEST_F(AxAccessTest, RejectedSetReturnsNormally) {
  desktop_.set_application_override(kPid, ax::attr::manual_accessibility,
                                    sim::Override::fail(AxError::attribute_unsupported));
  set_attribute_true(access(), app(), ax::attr::manual_accessibility);
  EXPECT_EQ(desktop_.attribute_sets(kPid, ax::attr::manual_accessibility), 1);
}

// Eight threads race on the first get, yet only one lookup reaches the desktop.
TEST_F(AxAccessTest, EndMarkerIsLookedUpOnceEvenByConcurrentFirstUses) {
  EndMarkerSlot slot;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(slot.get(access())); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(slot.get(access()));
  EXPECT_EQ(desktop_.end_marker_lookups(), 1);
}

class MissingEndMarkerTest : public AxAccessTest {
 protected:
  // Options under which the desktop offers no end marker.
  MissingEndMarkerTest() : AxAccessTest(sim::Options{1000, true, false, {}}) {}
};

// The failed lookup is remembered: three gets, one lookup.
TEST_F(MissingEndMarkerTest, IsNeverLookedUpAgain) {
  EndMarkerSlot slot;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(slot.get(access()));
  EXPECT_EQ(desktop_.end_marker_lookups(), 1);
}

// When trusted, the prompt is asked for but not shown; the privacy pane opens on both calls.
TEST_F(AxAccessTest, PermissionRequestOpensThePaneAlsoWhenTrusted) {
  request_accessibility(platform_);
  EXPECT_EQ(desktop_.trust_prompt_requests(), 1);
  EXPECT_EQ(desktop_.trust_prompts_shown(), 0);
  EXPECT_EQ(desktop_.privacy_pane_requests(), 1);

  desktop_.set_trusted(false);
  request_accessibility(platform_);
  EXPECT_EQ(desktop_.trust_prompts_shown(), 1);
  EXPECT_EQ(desktop_.privacy_pane_requests(), 2);
}

}  // namespace
}  // namespace quillbox::caret
