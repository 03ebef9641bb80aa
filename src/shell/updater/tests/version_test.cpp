// Release versions: strict reading and semantic-version precedence.
#include "shell/updater/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbox::shell::update {
namespace {

// Parses text and records any failure as a non-fatal expectation. It returns a default
// ReleaseVersion, 0.0.0, so the calling test keeps running and reports every bad case.
ReleaseVersion v(std::string_view text) {
  Result<ReleaseVersion> parsed = parse_release_version(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().message);
  return parsed.ok() ? parsed.value() : ReleaseVersion{};
}

// The parts are read with the leading "v" removed from text. The pre-release is split at its dots,
// and the build metadata is kept whole.
TEST(ReleaseVersion, ReadsPartsAndDropsTheLeadingV) {
  ReleaseVersion parsed = v("v1.20.3-beta.2+build.5");
  EXPECT_EQ(parsed.major, 1u);
  EXPECT_EQ(parsed.minor, 20u);
  EXPECT_EQ(parsed.patch, 3u);
  EXPECT_EQ(parsed.pre_release, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(parsed.build, "build.5");
  EXPECT_EQ(parsed.text, "1.20.3-beta.2+build.5");
  EXPECT_EQ(v("0.1.2").text, "0.1.2");
}

TEST(ReleaseVersion, RefusesWhatIsNotASemanticVersion) {
  // Each entry breaks one rule: a missing, extra or zero-padded part, a doubled or uppercase "v",
  // surrounding spaces, an empty or malformed identifier, or a major of 2^64, one past the largest
  // uint64_t.
  for (const char* text : {"",         "v",           "2",
                           "2.0",      "2.0.0.0",     "02.0.0",
                           "2.00.0",   "2.0.01",      "vv2.0.0",
                           "V2.0.0",   " 2.0.0",      "2.0.0 ",
                           "2.0.0-",   "2.0.0+",      "2.0.0-beta..1",
                           "2.0.0-01", "2.0.0-be_ta", "2.0.0+bu!ld",
                           "a.b.c",    "-1.0.0",      "18446744073709551616.0.0"}) {
    Result<ReleaseVersion> parsed = parse_release_version(text);
    EXPECT_FALSE(parsed.ok()) << '"' << text << '"';
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().message.find("is not a version"), std::string::npos);
    }
  }
}

// Each adjacent pair is checked both ways. This covers 2 < 10 compared as numbers, numbers below
// words, a shorter pre-release list first, and a pre-release below its release.
TEST(ReleaseVersion, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const std::vector<const char*> ordered = {
      "0.1.1",      "0.1.2",        "0.1.10",        "0.2.0",         "1.0.0-0",
      "1.0.0-2",    "1.0.0-10",     "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
      "2.0.0",      "10.0.0"};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(v(ordered[i]), v(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(v(ordered[i + 1]), v(ordered[i])) << ordered[i + 1] << " > " << ordered[i];
  }
}

// Build metadata is ignored in equality, and a stripped "v" doesn't change the version.
TEST(ReleaseVersion, BuildMetadataAndTheLeadingVTakeNoPartInPrecedence) {
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("v0.1.2"), v("0.1.2"));
  EXPECT_FALSE(v("0.1.2+later") > v("0.1.2"));
}

}  // namespace
}  // namespace quillbox::shell::update
