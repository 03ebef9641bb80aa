/*
 * Table-driven tests of parse_semver. Valid versions must parse to the expected fields and print
 * back unchanged through to_string, and malformed ones must fail with a message that quotes the
 * input.
 */
#include "config/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbox::config {
namespace {

TEST(SemVer, ParsesValidVersions) {
  struct Case {
    std::string text;
    SemVer expected;
  };
  // The last case is the largest uint64_t value, the edge of parse_number's overflow check; the
  // value one above it is in the refused list below.
  const std::vector<Case> cases{
      {"0.1.2", {0, 1, 2, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-beta.2", {1, 0, 0, "beta.2", ""}},
      {"1.0.0-alpha-1", {1, 0, 0, "alpha-1", ""}},
      {"1.0.0+build.5", {1, 0, 0, "", "build.5"}},
      {"1.0.0-rc.1+001", {1, 0, 0, "rc.1", "001"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const Case& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.expected) << c.text;
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, RefusesMalformedVersions) {
  const std::vector<std::string> cases{
      "",
      "0.1",
      "0.1.2.3",
      "v0.1.2",
      "0.1.x",
      "01.1.2",
      "0.01.2",
      "0.1.02",
      "0..2",
      "0.1.2-",
      "0.1.2+",
      "0.1.2-a..b",
      "0.1.2-01",
      "0.1.2-a_b",
      "0.1.2+a b",
      " 0.1.2",
      "0.1.2 ",
      "-1.0.0",
      "18446744073709551616.0.0",
  };
  for (const std::string& text : cases) {
    auto v = parse_semver(text);
    ASSERT_FALSE(v.ok()) << "\"" << text << "\" was accepted";
    // The message must contain the whole input in quotes, as bad in semver.cpp builds it.
    EXPECT_NE(v.error().message.find("invalid semantic version \"" + text + "\""),
              std::string::npos)
        << v.error().message;
  }
}

}  // namespace
}  // namespace quillbox::config
