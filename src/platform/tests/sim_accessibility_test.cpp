// The simulated Accessibility interface: elements and their attributes, kinds, overrides,
// trust, setting attributes, the messaging timeout and the count of values still held.
#include <gtest/gtest.h>

#include <ostream>

#include "platform/tests/sim_fixture.h"

namespace quillbox::platform::sim::testing {
namespace {

using ax::AxError;
using ax::TypeId;

Field text_field() {
  Field f;
  f.text = u"Hello world";
  f.selection = {6, 5};
  f.position = {50, 60};
  f.size = {300, 24};
  return f;
}

// The selection {6, 5} starts at index 6 of "Hello world" and spans five units, so the selected
// text read back is "world"; selected text is derived from the text and selection and is not
// stored separately.
TEST_F(SimTest, FocusedFieldAnswersItsAttributes) {
  add(text_field());
  const ax::Ref element = focused();
  ASSERT_EQ(ax::type_id(element), TypeId::element);

  ax::Ref v;
  ASSERT_EQ(copy(element, ax::attr::role, v), AxError::success);
  EXPECT_EQ(ax::string_utf8(v), "AXTextField");
  ASSERT_EQ(copy(element, ax::attr::value, v), AxError::success);
  EXPECT_EQ(ax::string_utf16(v), u"Hello world");
  ASSERT_EQ(copy(element, ax::attr::selected_text, v), AxError::success);
  EXPECT_EQ(ax::string_utf8(v), "world");
  ASSERT_EQ(copy(element, ax::attr::selected_text_range, v), AxError::success);
  EXPECT_EQ(ax::range_value(v), (ax::Range{6, 5}));
  ASSERT_EQ(copy(element, ax::attr::position, v), AxError::success);
  EXPECT_EQ(ax::point_value(v), (ax::Point{50, 60}));
  ASSERT_EQ(copy(element, ax::attr::size, v), AxError::success);
  EXPECT_EQ(ax::size_value(v), (ax::Size{300, 24}));
}

// A field with its role reset and has_value false answers no_value for attributes it would
// normally carry, but attribute_unsupported for ones it never carries, such as an unset editable
// ancestor or an unknown name.
TEST_F(SimTest, MissingAttributesAnswerErrorsAndLeaveTheOutValueAlone) {
  Field f = text_field();
  f.role.reset();
  f.has_value = false;
  add(f);
  const ax::Ref element = focused();
  struct Case {
    std::string_view attribute;
    AxError error;
  };
  for (const Case& c :
       {Case{ax::attr::role, AxError::no_value}, Case{ax::attr::subrole, AxError::no_value},
        Case{ax::attr::value, AxError::no_value}, Case{ax::attr::selected_text, AxError::no_value},
        Case{ax::attr::editable_ancestor, AxError::attribute_unsupported},
        Case{"AXNoSuchAttribute", AxError::attribute_unsupported}}) {
    // Out starts null on each pass, so the second check shows a failed copy writes nothing into
    // it.
    ax::Ref out;
    EXPECT_EQ(copy(element, c.attribute, out), c.error) << c.attribute;
    EXPECT_EQ(out, nullptr) << c.attribute;
  }
}

TEST_F(SimTest, ApplicationWithoutFocusHasNoFocusedElement) {
  const FieldId id = add(text_field());
  // Focusing nothing in the application leaves the application element with no focused element to
  // answer, while the field itself stays registered under id.
  desktop_.focus(kPid, std::nullopt);
  ax::Ref out;
  EXPECT_EQ(copy(app(), ax::attr::focused_ui_element, out), AxError::no_value);
  desktop_.focus(kPid, id);
  EXPECT_EQ(copy(app(), ax::attr::focused_ui_element, out), AxError::success);
}

TEST_F(SimTest, EditableAncestorIsAnElementWhenPresent) {
  Field f = text_field();
  f.role = "AXGroup";
  f.editable_ancestor = true;
  add(f);
  ax::Ref ancestor;
  ASSERT_EQ(copy(focused(), ax::attr::editable_ancestor, ancestor), AxError::success);
  EXPECT_EQ(ax::type_id(ancestor), TypeId::element);
}

// An empty text with an empty selection still answers success with an empty string rather than
// no_value.
TEST_F(SimTest, SecureSubroleAndEmptyStringsAreAnswered) {
  Field f = text_field();
  f.subrole = "AXSecureTextField";
  f.text = u"";
  f.selection = {0, 0};
  add(f);
  ax::Ref v;
  ASSERT_EQ(copy(focused(), ax::attr::subrole, v), AxError::success);
  EXPECT_EQ(ax::string_utf8(v), "AXSecureTextField");
  ASSERT_EQ(copy(focused(), ax::attr::selected_text, v), AxError::success);
  EXPECT_EQ(ax::string_utf8(v), "");
}

// --- overrides ---

struct OverrideCase {
  // Test name, shown by PrintTo and used as the instantiated test's suffix.
  const char* name;
  // Attribute name that the override is stored under and that is then read back.
  std::string attribute;
  // The canned answer or failure that replaces what the field would have given.
  Override with;
  // Error the copy is expected to return.
  AxError error;
  TypeId kind;  // of the answer when it succeeded
};
// Lets gtest print a failing parameter by its short name instead of dumping its bytes.
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class Overridden : public SimTest, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(Overridden, AnswersTheOverrideInsteadOfTheField) {
  const auto& c = GetParam();
  Field f = text_field();
  // Overrides are keyed by the attribute's name string and take the place of whatever the field
  // would answer, whatever that answer's usual type.
  f.overrides[c.attribute] = c.with;
  add(f);
  ax::Ref out;
  EXPECT_EQ(copy(focused(), c.attribute, out), c.error);
  // A null out reports TypeId::none, which is why both the failing case and the
  // success-without-value case expect it.
  EXPECT_EQ(ax::type_id(out), c.kind);
}

// The answer's kind is taken from the override, not from the attribute: a number for AXValue, a
// string for a range attribute, a Size for a Point, and a Range for a marker attribute the plain
// field does not support.
INSTANTIATE_TEST_SUITE_P(
    Cases, Overridden,
    ::testing::Values(OverrideCase{"error", "AXRole", Override::fail(AxError::cannot_complete),
                                   AxError::cannot_complete, TypeId::none},
                      OverrideCase{"number_for_string", "AXValue", Override::answer(42.0),
                                   AxError::success, TypeId::number},
                      OverrideCase{"string_for_range", "AXSelectedTextRange",
                                   Override::answer(u"x"), AxError::success, TypeId::string},
                      OverrideCase{"size_for_point", "AXPosition", Override::answer(ax::Size{1, 2}),
                                   AxError::success, TypeId::value},
                      OverrideCase{"success_without_value", "AXSize", Override::answer(NullValue{}),
                                   AxError::success, TypeId::none},
                      OverrideCase{"boolean_for_ancestor", "AXEditableAncestor",
                                   Override::answer(true), AxError::success, TypeId::boolean},
                      OverrideCase{"attribute_the_field_lacks", "AXSelectedTextMarkerRange",
                                   Override::answer(ax::Range{0, 1}), AxError::success,
                                   TypeId::value}),
    [](const auto& info) { return std::string(info.param.name); });

// The value's kind is checked on reading: a Size stored under AXPosition cannot be read as a
// Point.
TEST_F(SimTest, OverriddenGeometryIsReadAsItsOwnKindOnly) {
  Field f = text_field();
  f.overrides["AXPosition"] = Override::answer(ax::Size{1, 2});
  add(f);
  ax::Ref v;
  ASSERT_EQ(copy(focused(), ax::attr::position, v), AxError::success);
  EXPECT_EQ(ax::point_value(v), std::nullopt);
  EXPECT_EQ(ax::size_value(v), (ax::Size{1, 2}));
}

// A bounds override ignores the range parameter, so two different ranges get the same rectangle.
TEST_F(SimTest, OverriddenBoundsAnswerForEveryRange) {
  Field f = text_field();
  f.overrides["AXBoundsForRange"] = Override::answer(ax::Rect{5, 6, 7, 3.99});
  add(f);
  EXPECT_EQ(bounds(0, 1).second, (ax::Rect{5, 6, 7, 3.99}));
  EXPECT_EQ(bounds(3, 0).second, (ax::Rect{5, 6, 7, 3.99}));
  // Both parameterized requests are counted even though the override answered them.
  EXPECT_EQ(desktop_.attribute_requests(ax::attr::bounds_for_range), 2);
}

// Overrides can also sit on the application element, and its answer need not be an element.
TEST_F(SimTest, ApplicationOverrideCanAnswerAFocusThatIsNoElement) {
  add(text_field());
  desktop_.set_application_override(kPid, ax::attr::focused_ui_element,
                                    Override::answer(u"not an element"));
  ax::Ref out;
  ASSERT_EQ(copy(app(), ax::attr::focused_ui_element, out), AxError::success);
  EXPECT_EQ(ax::type_id(out), TypeId::string);
}

// AnotherElement makes an element value that is not backed by any field, so asking it anything is
// unsupported.
TEST_F(SimTest, AnotherElementHasNoAttributes) {
  Field f = text_field();
  f.overrides["AXEditableAncestor"] = Override::answer(AnotherElement{});
  add(f);
  ax::Ref other;
  ASSERT_EQ(copy(focused(), ax::attr::editable_ancestor, other), AxError::success);
  ASSERT_EQ(ax::type_id(other), TypeId::element);
  ax::Ref role;
  EXPECT_EQ(copy(other, ax::attr::role, role), AxError::attribute_unsupported);
}

// --- trust ---

TEST_F(SimTest, UntrustedProgramGetsNoAnswersUntilTrusted) {
  add(text_field());
  // Trust is checked on each call, so flipping it off affects the already-made application
  // element.
  desktop_.set_trusted(false);
  EXPECT_FALSE(ax().is_process_trusted());
  ax::Ref out;
  EXPECT_EQ(copy(app(), ax::attr::focused_ui_element, out), AxError::api_disabled);
  // Sets are refused as well as gets while untrusted.
  EXPECT_EQ(
      ax().set_attribute_value(app(), ax::attr::manual_accessibility, ax().create_boolean(true)),
      AxError::api_disabled);
  // Once trust returns, the same element answers again without being recreated.
  desktop_.set_trusted(true);
  EXPECT_TRUE(ax().is_process_trusted());
  EXPECT_EQ(copy(app(), ax::attr::focused_ui_element, out), AxError::success);
}

TEST_F(SimTest, PromptIsShownOnlyWhileUntrusted) {
  desktop_.set_trusted(false);
  // A prompt is shown only when one is asked for and the program is not trusted.
  EXPECT_FALSE(ax().is_process_trusted_with_options(true));
  desktop_.set_trusted(true);
  EXPECT_TRUE(ax().is_process_trusted_with_options(true));
  EXPECT_TRUE(ax().is_process_trusted_with_options(false));
  // Worked counts: two calls passed true, so two prompt requests; only the first came while
  // untrusted, so one prompt shown; all three calls checked trust.
  EXPECT_EQ(desktop_.trust_prompt_requests(), 2);
  EXPECT_EQ(desktop_.trust_prompts_shown(), 1);
  EXPECT_EQ(desktop_.trust_checks(), 3);
}

// --- applications that are gone or cannot be reached ---

TEST_F(SimTest, ElementsOfAQuitApplicationCannotComplete) {
  // The element is fetched before the quit so that it outlives its application.
  add(text_field());
  const ax::Ref element = focused();
  desktop_.quit(kPid);
  ax::Ref out;
  EXPECT_EQ(copy(element, ax::attr::value, out), AxError::cannot_complete);
  EXPECT_EQ(copy(app(), ax::attr::focused_ui_element, out), AxError::cannot_complete);
}

TEST_F(SimTest, ElementOfAProcessThatIsNotRunningExistsButCannotComplete) {
  // Making an application element does not check that the process exists; the failure only shows
  // when it is asked something.
  const ax::Ref nobody = ax().create_application(999);
  ASSERT_EQ(ax::type_id(nobody), TypeId::element);
  ax::Ref out;
  EXPECT_EQ(copy(nobody, ax::attr::focused_ui_element, out), AxError::cannot_complete);
}

TEST_F(SimTest, ApplicationElementThatCannotBeMadeIsNull) {
  // Only this launch passes true in the fifth slot, and with it create_application answers null
  // instead of an element.
  desktop_.launch({43, "com.example.broken", "Broken", Activation::immediate(), true, {}});
  EXPECT_EQ(ax().create_application(43), nullptr);
}

TEST_F(SimTest, ForeignObjectsAreIllegalArguments) {
  // A value made by create_value is a Ref but not an element, so it is rejected like null.
  const ax::Ref not_an_element = ax().create_value(ax::Point{});
  ax::Ref out;
  EXPECT_EQ(copy(not_an_element, ax::attr::role, out), AxError::illegal_argument);
  EXPECT_EQ(copy(nullptr, ax::attr::role, out), AxError::illegal_argument);
  // A second Desktop with an element for the same pid: elements are only accepted by the desktop
  // that made them.
  Desktop other;
  other.launch({kPid, std::nullopt, std::nullopt, Activation::immediate(), false, {}});
  const ax::Ref foreign = other.platform().accessibility->create_application(kPid);
  EXPECT_EQ(copy(foreign, ax::attr::role, out), AxError::illegal_argument);
}

// --- setting attributes and the messaging timeout ---

TEST_F(SimTest, SetsOnTheApplicationElementAreRecordedAcceptedOrNot) {
  // The override makes every set of this attribute on the application fail with
  // attribute_unsupported.
  desktop_.set_application_override(kPid, ax::attr::enhanced_user_interface,
                                    Override::fail(AxError::attribute_unsupported));
  const ax::Ref yes = ax().create_boolean(true);
  EXPECT_EQ(ax().set_attribute_value(app(), ax::attr::manual_accessibility, yes), AxError::success);
  EXPECT_EQ(ax().set_attribute_value(app(), ax::attr::enhanced_user_interface, yes),
            AxError::attribute_unsupported);
  EXPECT_EQ(ax().set_attribute_value(app(), ax::attr::manual_accessibility, yes), AxError::success);
  EXPECT_EQ(ax().set_attribute_value(app(), ax::attr::manual_accessibility,
                                     ax().create_value(ax::Point{})),
            AxError::illegal_argument);
  // Worked counts: manual accessibility was tried three times (two accepted, one illegal
  // argument), enhanced interface once and refused, frontmost never, so attribute_sets counts
  // every attempt whatever its outcome.
  EXPECT_EQ(desktop_.attribute_sets(kPid, ax::attr::manual_accessibility), 3);
  EXPECT_EQ(desktop_.attribute_sets(kPid, ax::attr::enhanced_user_interface), 1);
  EXPECT_EQ(desktop_.attribute_sets(kPid, ax::attr::frontmost), 0);
}

// Setting frontmost goes through the same activation path as the workspace, so with immediate
// activation it brings 43 forward and reads back true.
TEST_F(SimTest, SettingFrontmostActivatesTheApplication) {
  desktop_.launch({43, "com.example.other", "Other", Activation::immediate(), false, {}});
  const ax::Ref other = ax().create_application(43);
  EXPECT_EQ(ax().set_attribute_value(other, ax::attr::frontmost, ax().create_boolean(true)),
            AxError::success);
  EXPECT_EQ(desktop_.front(), 43);
  ax::Ref answer;
  ASSERT_EQ(copy(other, ax::attr::frontmost, answer), AxError::success);
  EXPECT_EQ(ax::boolean_value(answer), true);
}

TEST_F(SimTest, SettingFrontmostOnAnApplicationThatNeverComesFails) {
  // Activation::never means the application never comes forward, so the set fails and kPid stays
  // in front, yet the attempt is still counted.
  desktop_.launch({43, "com.example.other", "Other", Activation::never(), false, {}});
  EXPECT_EQ(ax().set_attribute_value(ax().create_application(43), ax::attr::frontmost,
                                     ax().create_boolean(true)),
            AxError::cannot_complete);
  EXPECT_EQ(desktop_.front(), kPid);
  EXPECT_EQ(desktop_.attribute_sets(43, ax::attr::frontmost), 1);
}

// No timeout is recorded until one is set for the process.
TEST_F(SimTest, MessagingTimeoutIsRecordedPerProcess) {
  EXPECT_EQ(desktop_.messaging_timeout(kPid), std::nullopt);
  EXPECT_EQ(ax().set_messaging_timeout(app(), 0.25f), AxError::success);
  EXPECT_EQ(desktop_.messaging_timeout(kPid), 0.25f);
  EXPECT_EQ(desktop_.messaging_timeout_sets(kPid), 1);
  // A negative timeout is rejected and is not counted as a set.
  EXPECT_EQ(ax().set_messaging_timeout(app(), -1.0f), AxError::illegal_argument);
  EXPECT_EQ(desktop_.messaging_timeout_sets(kPid), 1);
}

// --- references ---

TEST_F(SimTest, EveryValueHandedOutIsCountedUntilReleased) {
  // The fixture's app_ is never made here, so the counts below cover only the values this test
  // takes.
  add(text_field());
  EXPECT_EQ(desktop_.outstanding_values(), 0);
  ax::Ref application = ax().create_application(kPid);
  ax::Ref element;
  ASSERT_EQ(copy(application, ax::attr::focused_ui_element, element), AxError::success);
  ax::Ref text;
  ASSERT_EQ(copy(element, ax::attr::value, text), AxError::success);
  const ax::Ref range = ax().create_value(ax::Range{0, 1});
  ax::Ref rect;
  ASSERT_EQ(
      ax().copy_parameterized_attribute_value(element, ax::attr::bounds_for_range, range, rect),
      AxError::success);
  // Worked count: the application, the focused element, its text, the range parameter and the
  // bounds rectangle make five.
  EXPECT_EQ(desktop_.outstanding_values(), 5);

  // Copying a Ref shares the object rather than making a new value.
  ax::Ref second_reference = element;  // a retain: still one object
  EXPECT_EQ(desktop_.outstanding_values(), 5);
  element.reset();
  // The element is still held through second_reference, so releasing one reference frees nothing.
  EXPECT_EQ(desktop_.outstanding_values(), 5);
  second_reference.reset();
  text.reset();
  rect.reset();
  // Left: the application element and the range value.
  EXPECT_EQ(desktop_.outstanding_values(), 2);
  application.reset();
  EXPECT_EQ(desktop_.outstanding_values(), 1);  // the range value, released at scope end
}

// Each copy of the focused element hands back a fresh object, so comparing pointers tells copies
// apart but never matches two of them.
TEST_F(SimTest, EachCopyOfAnElementIsANewValue) {
  add(text_field());
  const ax::Ref first = focused();
  const ax::Ref second = focused();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(desktop_.outstanding_values(), 3);  // the application element and two copies
}

}  // namespace
}  // namespace quillbox::platform::sim::testing
