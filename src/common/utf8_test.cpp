#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbox {
namespace {

struct SequenceCase {
  std::string text;
  std::size_t length;  // of the well-formed sequence at 0, or 0
  std::size_t bad;     // the maximal ill-formed subpart at 0 when `length` is 0
  char32_t code_point;
};

TEST(Utf8, SequenceAtMeasuresWellFormedAndIllFormedSequences) {
  const std::vector<SequenceCase> cases = {
      {"a", 1, 0, U'a'},
      {"\x7F", 1, 0, 0x7F},
      {"\xC2\x80", 2, 0, 0x80},
      {"\xDF\xBFz", 2, 0, 0x7FF},
      {"\xE0\xA0\x80", 3, 0, 0x800},
      {"\xED\x9F\xBF", 3, 0, 0xD7FF},
      {"\xEE\x80\x80", 3, 0, 0xE000},
      {"\xEF\xBF\xBD", 3, 0, 0xFFFD},
      {"\xF0\x90\x80\x80", 4, 0, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0, 0x10FFFF},
      {"\x80", 0, 1, 0},                  // lone continuation byte
      {"\xC0\xAF", 0, 1, 0},              // overlong lead byte
      {"\xC1\xBF", 0, 1, 0},              // overlong lead byte
      {"\xF5\x80\x80\x80", 0, 1, 0},      // lead byte past U+10FFFF
      {"\xFF", 0, 1, 0},                  // never in UTF-8
      {"\xE0\x9F\xBF", 0, 1, 0},          // overlong three-byte form
      {"\xED\xA0\x80", 0, 1, 0},          // encoded surrogate
      {"\xF0\x8F\xBF\xBF", 0, 1, 0},      // overlong four-byte form
      {"\xF4\x90\x80\x80", 0, 1, 0},      // past U+10FFFF
      {"\xE2\x82", 0, 2, 0},              // truncated at the end
      {"\xE2\x82z", 0, 2, 0},             // broken by an ASCII byte
      {"\xF0\x9F\x98", 0, 3, 0},          // truncated four-byte sequence
      {"\xF0\x9F\x98\xC3\xA9", 0, 3, 0},  // broken by a new lead byte
      {"\xF0\x28\x8C\xBC", 0, 1, 0},      // bad second byte
  };
  for (const SequenceCase& c : cases) {
    std::size_t bad = 99;
    const std::size_t length = utf8_sequence_at(c.text, 0, &bad);
    EXPECT_EQ(length, c.length) << testing::PrintToString(c.text);
    if (length == 0) {
      EXPECT_EQ(bad, c.bad) << testing::PrintToString(c.text);
    } else {
      EXPECT_EQ(bad, 99u) << testing::PrintToString(c.text);
      EXPECT_EQ(utf8_decode_at(c.text, 0, length), c.code_point) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(utf8_sequence_at(c.text, 0), c.length) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, FirstInvalidIsTheOffsetOfTheFirstIllFormedSequence) {
  EXPECT_EQ(first_invalid_utf8(""), 0u);
  EXPECT_EQ(first_invalid_utf8("plain"), 5u);
  EXPECT_EQ(first_invalid_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), 14u);
  EXPECT_EQ(first_invalid_utf8("ab\xFF"), 2u);
  EXPECT_EQ(first_invalid_utf8("\xC3\xA9\xC3"), 2u);
  EXPECT_EQ(first_invalid_utf8("x\xED\xA0\x80y"), 1u);
  EXPECT_EQ(first_invalid_utf8("\xE6\x97\xA5\xE6\x97"), 3u);
}

TEST(Utf8, AppendEncodesEachLengthAndDecodesBack) {
  for (char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000},
                      char32_t{0x10FFFF}}) {
    std::string out = "<";
    append_utf8(&out, cp);
    const std::size_t expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(out.size(), 1 + expected) << static_cast<unsigned>(cp);
    EXPECT_EQ(utf8_sequence_at(out, 1), expected) << static_cast<unsigned>(cp);
    EXPECT_EQ(utf8_decode_at(out, 1, expected), cp) << static_cast<unsigned>(cp);
  }
  std::string euro;
  append_utf8(&euro, 0x20AC);
  EXPECT_EQ(euro, "\xE2\x82\xAC");
}

}  // namespace
}  // namespace quillbox
