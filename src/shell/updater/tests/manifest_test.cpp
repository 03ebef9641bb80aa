// The release manifest: its two forms, the target lookup, and malformed manifests.
#include "shell/updater/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace quillbox::shell::update {
namespace {

// The platforms form keeps one url and signature per target name. A leading "v" on the version is
// dropped, so "v2.0.0" reads as "2.0.0". The lookup goes through kPlatformTarget, which the last
// check pins to "linux-x86_64", so the expected url is that entry's.
TEST(Manifest, ReadsThePlatformsForm) {
  Result<Manifest> m = parse_manifest(R"({
    "version": "v2.0.0", "notes": "Fixes", "pub_date": "2026-01-02T03:04:05Z",
    "platforms": {
      "linux-x86_64": {"url": "https://dl.example/q-2.0.0.tar.gz", "signature": "c2ln"},
      "darwin-aarch64": {"url": "https://dl.example/q.app.tar.gz", "signature": "b3RoZXI="}
    }})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->version.text, "2.0.0");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2026-01-02T03:04:05Z");
  Result<ReleaseArchive> a = archive_for(*m, kPlatformTarget);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->url, "https://dl.example/q-2.0.0.tar.gz");
  EXPECT_EQ(a->signature, "c2ln");
  EXPECT_EQ(kPlatformTarget, "linux-x86_64");
}

// With no "platforms" object, the top-level url and signature serve as the archive for whatever
// target is asked. An absent "notes" or "pub_date" comes back as std::nullopt rather than as empty
// text.
TEST(Manifest, ReadsTheTopLevelForm) {
  Result<Manifest> m =
      parse_manifest(R"({"version":"2.0.0","url":"https://dl.example/a","signature":"c2ln"})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->notes, std::nullopt);
  EXPECT_EQ(m->pub_date, std::nullopt);
  Result<ReleaseArchive> a = archive_for(*m, "linux-x86_64");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->url, "https://dl.example/a");
}

// With both forms present, a target listed under "platforms" gets its own entry, and any other
// target falls back to the top-level url and signature.
TEST(Manifest, TheTargetsEntryComesBeforeTheTopLevelOne) {
  Result<Manifest> m = parse_manifest(R"({"version":"2.0.0",
    "url":"https://dl.example/top","signature":"dG9w",
    "platforms":{"linux-x86_64":{"url":"https://dl.example/linux","signature":"bGludXg="}}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(archive_for(*m, "linux-x86_64")->url, "https://dl.example/linux");
  EXPECT_EQ(archive_for(*m, "darwin-aarch64")->url, "https://dl.example/top");
}

// Each error must contain its case's text and also begin with the shared prefix; rfind with
// position 0 can only match at the start, so a result of 0 means the message starts with it. A
// version that is a number rather than a text is reported as missing, and the two-part "2.0" is
// refused as not a version.
TEST(Manifest, MalformedManifestsAreErrors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"", "it is not JSON"},
      {"{\"version\":", "it is not JSON"},
      {"[1]", "it is not a JSON object"},
      {"{}", "\"version\" is missing"},
      {R"({"version":2})", "\"version\" is missing"},
      {R"({"version":"2.0"})", "is not a version"},
      {R"({"version":"2.0.0","notes":5})", "\"notes\" is not a text"},
      {R"({"version":"2.0.0","pub_date":{}})", "\"pub_date\" is not a text"},
      {R"({"version":"2.0.0","platforms":[]})", "\"platforms\" is not an object"},
  };
  for (const Case& c : cases) {
    Result<Manifest> m = parse_manifest(c.json);
    ASSERT_FALSE(m.ok()) << c.json;
    EXPECT_NE(m.error().message.find(c.error), std::string::npos)
        << c.json << ": " << m.error().message;
    EXPECT_EQ(m.error().message.rfind("the update manifest is not valid: ", 0), 0u);
  }
}

// Members of the manifest are copied: one nested far past anything real is refused, not copied.
TEST(Manifest, NestingPastTheBoundIsAnError) {
  // 200000 opening brackets followed by as many closing ones make well-formed JSON of that depth,
  // so the only acceptable outcome is the "not JSON" error from the depth bound.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Result<Manifest> m = parse_manifest(R"({"version":"2.0.0","platforms":{"x":)" + deep + "}}");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message.find("it is not JSON"), std::string::npos) << m.error().message;
}

// All of these manifests parse. A missing or malformed archive entry only shows when archive_for
// looks up a target. An empty signature text counts as no signature, and a top-level url without a
// signature fails the same way as a platform entry without one.
TEST(Manifest, AnArchiveEntryNeedsAUrlAndASignature) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"version":"2.0.0"})", "names no archive for linux-x86_64"},
      {R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"https://a","signature":"s"}}})",
       "names no archive for linux-x86_64"},
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":"https://a"}})", "is not an object"},
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "has no \"url\" text"},
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://a","signature":""}}})",
       "has no \"signature\" text"},
      {R"({"version":"2.0.0","url":"https://a"})", "has no \"signature\" text"},
  };
  for (const Case& c : cases) {
    Result<Manifest> m = parse_manifest(c.json);
    ASSERT_TRUE(m.ok()) << c.json << ": " << m.error().message;
    Result<ReleaseArchive> a = archive_for(*m, "linux-x86_64");
    ASSERT_FALSE(a.ok()) << c.json;
    EXPECT_NE(a.error().message.find(c.error), std::string::npos)
        << c.json << ": " << a.error().message;
  }
}

}  // namespace
}  // namespace quillbox::shell::update
