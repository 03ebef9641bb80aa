/*
 * Tests the lossy UTF-8 decoder, the validity check and white-space trimming against hand-built
 * byte strings.
 */
#include "api/text.h"

#include <gtest/gtest.h>

namespace quillbox::api {
namespace {

struct LossyCase {
  const char* name;
  // The name is printed beside a failing case.
  std::string in;
  std::string out;
};

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  // A truncated but otherwise valid prefix such as E2 82 becomes one replacement. Bytes that can
  // never continue a sequence (after C0, the surrogate lead ED A0, F4 90) each get their own. In
  // the last case the '(' (0x28) ends the bad prefix and is kept.
  const LossyCase cases[] = {
      {"ascii", "plain text", "plain text"},
      {"well-formed", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"truncated three-byte", "a\xE2\x82z", "a" + R + "z"},
      {"truncated at end", "ab\xF0\x9F\x98", "ab" + R},
      {"two bad bytes", "\xFF\xFE", R + R},
      {"overlong", "\xC0\xAF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"bad second byte of four", "\xF0\x28\x8C\xBC", R + "(" + R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
}

TEST(Utf8Lossy, ValidityCheckAgrees) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC"));
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
  // ED BF BF has the right shape but encodes a surrogate, so it is rejected.
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n data: x \r\n"), "data: x");
  // U+00A0, U+3000 and U+2028 are White_Space; U+200B (zero width space) is not.
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8"), "x");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // VT, FF and U+0085 are all White_Space, so the whole string trims to empty.
  EXPECT_EQ(trim_white_space("\x0B\x0C\xC2\x85"), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  // A two-byte letter that is not white space must survive whole, not be cut at a continuation
  // byte.
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace quillbox::api
