// Accessibility value kinds and their readers, and the UTF-16/UTF-8 conversions.
#include <gtest/gtest.h>

#include <ostream>

#include <memory>

#include "platform/ax.h"
#include "platform/utf16.h"

namespace quillbox::platform {
namespace {

// One conversion case: the UTF-16 input, the UTF-8 expected from it, and a name used both as the
// test's name and in failure output.
struct Utf16Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};
// Lets GoogleTest print a case by its name instead of by its raw bytes.
void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class Utf16ToUtf8 : public testing::TestWithParam<Utf16Case> {};

// The second check relies on each lone surrogate turning into exactly one U+FFFD, which is one
// UTF-16 unit again, so the unit count matches even for the invalid cases.
TEST_P(Utf16ToUtf8, ConvertsAndKeepsTheUtf16Length) {
  const auto& c = GetParam();
  const std::string utf8 = utf16_to_utf8(c.utf16);
  EXPECT_EQ(utf8, c.utf8);
  // The length in UTF-16 units survives the round trip, valid or not.
  EXPECT_EQ(utf8_to_utf16(utf8).size(), c.utf16.size());
}

// The last argument names each instantiated test after its case, so a failure reports which case
// broke.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16ToUtf8,
    testing::Values(
        Utf16Case{"empty", u"", ""}, Utf16Case{"ascii", u"Hello\n", "Hello\n"},
        Utf16Case{"two_and_three_bytes", u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        Utf16Case{"surrogate_pair", u"a\U0001F600b",
                  "a\xF0\x9F\x98\x80"
                  "b"},
        Utf16Case{"lone_high", std::u16string{u'a', char16_t(0xD83D), u'b'},
                  "a\xEF\xBF\xBD"
                  "b"},
        Utf16Case{"lone_low", std::u16string{char16_t(0xDE00), u'x'}, "\xEF\xBF\xBDx"},
        Utf16Case{"high_at_end", std::u16string{u'x', char16_t(0xD800)}, "x\xEF\xBF\xBD"},
        Utf16Case{"low_then_high", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
                  "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf16Case{"nul_inside", std::u16string{u'a', u'\0', u'b'}, std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8ToUtf16 : public testing::TestWithParam<Utf8Case> {};

// The invalid cases pin how many replacements utf8_to_utf16 yields: a lead byte whose sequence
// breaks off gives one replacement for the part read, and each byte that cannot start a sequence
// gives its own.
TEST_P(Utf8ToUtf16, ReplacesEachInvalidPartOnce) {
  EXPECT_EQ(utf8_to_utf16(GetParam().utf8), GetParam().utf16);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16,
    testing::Values(Utf8Case{"valid", "a\xC3\xA9\xF0\x9F\x98\x80", u"a\u00e9\U0001F600"},
                    Utf8Case{"stray_continuation",
                             "a\x80"
                             "b",
                             u"a\uFFFDb"},
                    Utf8Case{"truncated_at_end", "a\xE2\x82", u"a\uFFFD"},
                    Utf8Case{"truncated_then_ascii", "\xE2\x82x", u"\uFFFDx"},
                    Utf8Case{"overlong_slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    Utf8Case{"overlong_three", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"encoded_surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"past_max", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"invalid_lead", "\xFF", u"\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each reader returns nullopt for a Ref of another kind, and an empty Ref reports TypeId::none and
// answers nullopt everywhere.
TEST(AxValues, ReadersAnswerOnlyTheirOwnKind) {
  const ax::Ref rect = std::make_shared<ax::Value>(ax::Rect{1, 2, 3, 4});
  const ax::Ref range = std::make_shared<ax::Value>(ax::Range{5, 6});
  const ax::Ref text = std::make_shared<ax::String>(u"x");
  const ax::Ref null;

  EXPECT_EQ(ax::type_id(rect), ax::TypeId::value);
  EXPECT_EQ(ax::value_type(rect), ax::ValueType::rect);
  EXPECT_EQ(ax::rect_value(rect), (ax::Rect{1, 2, 3, 4}));
  EXPECT_EQ(ax::range_value(rect), std::nullopt);
  EXPECT_EQ(ax::point_value(rect), std::nullopt);

  EXPECT_EQ(ax::value_type(range), ax::ValueType::range);
  EXPECT_EQ(ax::range_value(range), (ax::Range{5, 6}));

  EXPECT_EQ(ax::type_id(text), ax::TypeId::string);
  // A string is not a Value, so it reports the illegal value kind rather than any of the four.
  EXPECT_EQ(ax::value_type(text), ax::ValueType::illegal);
  EXPECT_EQ(ax::rect_value(text), std::nullopt);
  EXPECT_EQ(ax::string_utf8(text), "x");
  EXPECT_EQ(ax::string_utf8(rect), std::nullopt);

  EXPECT_EQ(ax::type_id(null), ax::TypeId::none);
  EXPECT_EQ(ax::string_utf16(null), std::nullopt);
  EXPECT_EQ(ax::boolean_value(null), std::nullopt);
}

// Pins the numeric codes of the four value kinds (point 1, size 2, rect 3, range 4), so reordering
// the enumeration fails here.
TEST(AxValues, ValueKindCodesAreOneToFour) {
  EXPECT_EQ(static_cast<int>(ax::Value(ax::Point{}).value_type()), 1);
  EXPECT_EQ(static_cast<int>(ax::Value(ax::Size{}).value_type()), 2);
  EXPECT_EQ(static_cast<int>(ax::Value(ax::Rect{}).value_type()), 3);
  EXPECT_EQ(static_cast<int>(ax::Value(ax::Range{}).value_type()), 4);
}

// The String object keeps the lone surrogate unit as given; only the UTF-8 reader replaces it.
TEST(AxValues, StringKeepsLoneSurrogatesAndConvertsSafely) {
  const std::u16string units{u'a', char16_t(0xD800)};
  const ax::Ref text = std::make_shared<ax::String>(units);
  EXPECT_EQ(ax::string_utf16(text), units);
  EXPECT_EQ(ax::string_utf8(text), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillbox::platform
