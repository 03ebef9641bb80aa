// The updater component against a manifest and archive served on 127.0.0.1: the version rule,
// the verified download, and every failure of the check and the download.
#include "shell/updater/release_updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/updater/fetch.h"
#include "shell/updater/install.h"
#include "shell/updater/tests/update_fixtures.h"
#include "test_server.h"

namespace quillbox::shell::update {
namespace {

using quillbox::test::Reply;
using quillbox::test::TestServer;
using testing::TestKey;

// gtest builds the fixture anew for each test, so each test gets a new signing key, temporary
// folder and local server. The served archive wraps an ELF file holding 50000 random bytes.
class ReleaseUpdaterTest : public ::testing::Test {
 protected:
  ReleaseUpdaterConfig config() const {
    // The executable path points into the temporary folder, so an install replaces a file there.
    // Version 0.1.2 is older than the 2.0.0 most tests serve.
    ReleaseUpdaterConfig c;
    c.pubkey = key_.public_key_base64();
    c.current_version = "0.1.2";
    c.executable = dir_.path() / "quillbox";
    return c;
  }
  std::string manifest_url() const { return server_.origin() + "/latest.json"; }
  std::string archive_url() const { return server_.origin() + "/quillbox-2.0.0.tar.gz"; }

  // A manifest for `version` whose linux-x86_64 archive is `archive_url()`.
  std::string manifest(std::string_view version, std::string_view signature) const {
    // The darwin entry's address and signature are unusable. Its presence does not affect the
    // linux-x86_64 lookup, which is the only entry the updater uses.
    return Json{{"version", version},
                {"notes", "New things"},
                {"pub_date", "2026-01-02T03:04:05Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", archive_url()}, {"signature", signature}}},
                  {"darwin-x86_64", {{"url", "https://elsewhere.invalid/x"}, {"signature", "x"}}}}}}
        .dump();
  }

  // Serves release 2.0.0 signed by `key_` with the version in its trusted comment.
  void serve_release() {
    // The manifest carries a prehashed signature whose trusted comment names version:2.0.0, which
    // matches the release it announces.
    server_.on("GET", "/latest.json",
               Reply::json(200, manifest("2.0.0", key_.signature(archive_, TestKey::Form::Prehashed,
                                                                 "timestamp:1\tversion:2.0.0"))));
    server_.on("GET", "/quillbox-2.0.0.tar.gz", Reply(200).body(archive_));
  }

  UpdateInfo checked(ReleaseUpdater& updater) {
    Result<std::optional<UpdateInfo>> found = updater.check(manifest_url());
    EXPECT_TRUE(found.ok()) << found.error().message;
    EXPECT_TRUE(found.ok() && found->has_value());
    // On failure the expectations have already failed the test, and an empty UpdateInfo comes back
    // so callers can go on without reading an absent value.
    return found.ok() && found->has_value() ? **found : UpdateInfo{};
  }

  TestKey key_;
  testing::TempDir dir_;
  TestServer server_;
  const std::string executable_ = testing::elf_file("new program " + testing::random_bytes(50000));
  const std::string archive_ = testing::update_archive(executable_);
};

TEST_F(ReleaseUpdaterTest, ANewerReleaseIsAnUpdate) {
  serve_release();
  ReleaseUpdater updater(config());
  UpdateInfo info = checked(updater);
  EXPECT_EQ(info.version, "2.0.0");
  EXPECT_EQ(info.current_version, "0.1.2");
  EXPECT_EQ(info.notes, "New things");
  EXPECT_EQ(info.pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(info.url, archive_url());
  // A check makes exactly one request, for the manifest, and asks for JSON. The archive is fetched
  // only by download.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/latest.json");
  EXPECT_EQ(server_.requests()[0].header("Accept"), "application/json");
}

TEST_F(ReleaseUpdaterTest, AReleaseThatIsNotNewerIsNoUpdate) {
  ReleaseUpdater updater(config());
  // None of these versions is newer than 0.1.2: the same version with a "v" prefix or build
  // metadata, a prerelease of it, and two older versions. Each check must succeed with no update.
  for (const char* version : {"0.1.2", "v0.1.2", "0.1.2+build.7", "0.1.2-rc.1", "0.1.1", "0.0.9"}) {
    server_.enqueue("GET", "/latest.json", Reply::json(200, manifest(version, "c2ln")));
    Result<std::optional<UpdateInfo>> found = updater.check(manifest_url());
    ASSERT_TRUE(found.ok()) << version << ": " << found.error().message;
    EXPECT_FALSE(found->has_value()) << version;
  }
  // Not newer: a manifest without our target is no error either.
  server_.enqueue("GET", "/latest.json", Reply::json(200, R"({"version":"0.1.0","platforms":{}})"));
  Result<std::optional<UpdateInfo>> found = updater.check(manifest_url());
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_FALSE(found->has_value());
}

TEST_F(ReleaseUpdaterTest, DownloadAnswersTheVerifiedArchive) {
  serve_release();
  ReleaseUpdater updater(config());
  UpdateInfo info = checked(updater);
  // download returns the archive bytes only after they verify. The archive request sends a single
  // Accept header asking for a binary body.
  Result<std::string> bytes = updater.download(info);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_TRUE(testing::same_bytes(*bytes, archive_));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/quillbox-2.0.0.tar.gz");
  EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
  EXPECT_EQ(requests[1].header_count("Accept"), 1u);

  // And the install puts the archive's executable in place.
  testing::write_file(dir_.path() / "quillbox", "old");
  // Before an install there is nothing to take.
  EXPECT_EQ(updater.take_replaced_program(), std::nullopt);
  // install replaces the file at the configured executable path with the executable from the
  // archive and keeps the old file. take_replaced_program then reports both paths.
  ASSERT_TRUE(updater.install(*bytes).ok());
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir_.path() / "quillbox"), executable_));
  // The restart takes what the install replaced, once.
  std::optional<ReplacedProgram> replaced = updater.take_replaced_program();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->program, dir_.path() / "quillbox");
  EXPECT_EQ(testing::read_file(replaced->kept), "old");
  // A second take returns nothing, so the replaced program is handed out only once.
  EXPECT_EQ(updater.take_replaced_program(), std::nullopt);
}

TEST_F(ReleaseUpdaterTest, AnArchiveThatCannotBeInstalledIsRefusedUntilTheManifestChanges) {
  const std::string sig_comment = "timestamp:1\tversion:2.0.0";
  struct Case {
    const char* name;
    std::string archive;
    const char* error;
  };
  // Each archive is signed correctly for 2.0.0, so it passes verification and is refused only when
  // its contents are inspected. The cases are a script instead of an ELF file, an ELF file for
  // another architecture, a path that leaves the folder, an absolute path, a link entry, and no
  // entry for the program.
  const std::vector<Case> cases = {
      {"a text file", testing::update_archive("#!/bin/sh\necho 'Quillbox 2.0.0'\n"),
       "not an ELF executable"},
      {"another architecture", testing::update_archive(testing::elf_file("x", 183)),
       "another architecture"},
      {"a path out of the folder",
       testing::gzip(testing::tar({testing::TarEntry{"../quillbox", executable_}})),
       "leaves its folder: ../quillbox"},
      {"an absolute path",
       testing::gzip(testing::tar({testing::TarEntry{"/quillbox", executable_}})),
       "absolute path: /quillbox"},
      {"a link", testing::gzip(testing::tar({testing::TarEntry{"quillbox", "", '2', "/bin/sh"}})),
       "has a link: quillbox"},
      {"no program", testing::gzip(testing::tar({testing::TarEntry{"README", "x"}})),
       "holds README, not the program's executable"},
  };
  for (const Case& c : cases) {
    // A new updater for each case keeps a refusal recorded for one case from carrying into the
    // next.
    ReleaseUpdater updater(config());
    const std::string signature = key_.signature(c.archive, TestKey::Form::Legacy, sig_comment);
    server_.on("GET", "/latest.json", Reply::json(200, manifest("2.0.0", signature)));
    server_.on("GET", "/quillbox-2.0.0.tar.gz", Reply(200).body(c.archive));
    const size_t requests = server_.request_count();
    Result<std::string> bytes = updater.download(checked(updater));
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().message.rfind("release 2.0.0 cannot be installed: ", 0), 0u)
        << c.name << ": " << bytes.error().message;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos)
        << c.name << ": " << bytes.error().message;

    // The same manifest again: refused by the check, with no download.
    Result<std::optional<UpdateInfo>> again = updater.check(manifest_url());
    // The repeat check fetches the same manifest and fails with the earlier reason, without
    // touching the archive.
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_NE(again.error().message.find("release 2.0.0 was refused ("), std::string::npos)
        << again.error().message;
    EXPECT_NE(again.error().message.find(c.error), std::string::npos) << again.error().message;
    EXPECT_NE(again.error().message.find("not offered again until the manifest changes"),
              std::string::npos);
    EXPECT_EQ(server_.request_count(), requests + 3) << c.name;  // two manifests, one archive
  }

  // A manifest that names another archive (a fixed release) is checked and downloaded anew.
  ReleaseUpdater updater(config());
  // A shell script is not an ELF file, so this release is refused. serve_release then puts a
  // different archive and signature into the manifest; that counts as a changed manifest, so the
  // release is checked and downloaded again.
  const std::string text = testing::update_archive("#!/bin/sh\n");
  server_.on("GET", "/latest.json",
             Reply::json(
                 200, manifest("2.0.0", key_.signature(text, TestKey::Form::Legacy, sig_comment))));
  server_.on("GET", "/quillbox-2.0.0.tar.gz", Reply(200).body(text));
  ASSERT_FALSE(updater.download(checked(updater)).ok());
  serve_release();
  Result<std::string> fixed = updater.download(checked(updater));
  ASSERT_TRUE(fixed.ok()) << fixed.error().message;
  EXPECT_TRUE(testing::same_bytes(*fixed, archive_));
}

TEST_F(ReleaseUpdaterTest, EveryDownloadThatDoesNotVerifyIsAnError) {
  std::string tampered = archive_;
  // XOR with 0x20 flips one bit of the middle byte and keeps the size, so only signature
  // verification can catch it.
  tampered[tampered.size() / 2] ^= 0x20;
  const std::string good_sig =
      key_.signature(archive_, TestKey::Form::Prehashed, "timestamp:1\tversion:2.0.0");
  struct Case {
    const char* name;
    std::string signature;
    Reply reply;
    const char* error;
  };
  // The "connection cut" reply announces the full length but sends only 1000 bytes before closing.
  // Its expected text is empty, so that case only needs a nonempty error message.
  const std::vector<Case> cases = {
      {"tampered archive", good_sig, Reply(200).body(tampered), "does not match"},
      {"another key", TestKey().signature(archive_), Reply(200).body(archive_),
       "signed with another key"},
      {"wrong trusted-comment version",
       key_.signature(archive_, TestKey::Form::Legacy, "timestamp:1\tversion:1.9.0"),
       Reply(200).body(archive_), "signed as version 1.9.0"},
      {"truncated signature", good_sig.substr(0, good_sig.size() / 2), Reply(200).body(archive_),
       "the update signature is not valid"},
      {"not found", good_sig, Reply(404).body("missing"),
       "Download request failed with status: 404"},
      {"server error", good_sig, Reply(503), "Download request failed with status: 503"},
      {"connection cut", good_sig,
       Reply(200).content_length(archive_.size()).body(archive_.substr(0, 1000)).cut(), ""},
  };
  ReleaseUpdater updater(config());
  for (const Case& c : cases) {
    server_.enqueue("GET", "/latest.json", Reply::json(200, manifest("2.0.0", c.signature)));
    server_.enqueue("GET", "/quillbox-2.0.0.tar.gz", c.reply);
    UpdateInfo info = checked(updater);
    Result<std::string> bytes = updater.download(info);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos)
        << c.name << ": " << bytes.error().message;
    EXPECT_FALSE(bytes.error().message.empty()) << c.name;
  }
}

// The archive requests the server has seen.
size_t archive_requests(const TestServer& server) {
  size_t n = 0;
  // Only requests for the archive path are counted; manifest fetches are left out.
  for (const auto& r : server.requests()) n += r.path() == "/quillbox-2.0.0.tar.gz" ? 1 : 0;
  return n;
}

TEST_F(ReleaseUpdaterTest, AReleaseRefusedForWhatItIsIsNotFetchedAgainUntilTheManifestChanges) {
  std::string tampered = archive_;
  tampered[tampered.size() / 2] ^= 0x20;
  const std::string good_sig =
      key_.signature(archive_, TestKey::Form::Prehashed, "timestamp:1\tversion:2.0.0");
  struct Case {
    const char* name;
    std::string signature;
    std::string body;
    size_t max_archive_bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"tampered archive", good_sig, tampered, kMaxArchiveBytes, "does not match"},
      {"another key", TestKey().signature(archive_), archive_, kMaxArchiveBytes,
       "signed with another key"},
      {"wrong trusted-comment version",
       key_.signature(archive_, TestKey::Form::Legacy, "timestamp:1\tversion:1.9.0"), archive_,
       kMaxArchiveBytes, "signed as version 1.9.0"},
      {"larger than allowed", good_sig, archive_, archive_.size() - 1, "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseUpdaterConfig small = config();
    // For the last case, a bound one byte under the archive's size makes the download exceed it.
    // That refusal is remembered like the signature refusals.
    small.max_archive_bytes = c.max_archive_bytes;
    ReleaseUpdater updater(small);
    server_.on("GET", "/latest.json", Reply::json(200, manifest("2.0.0", c.signature)));
    server_.on("GET", "/quillbox-2.0.0.tar.gz", Reply(200).body(c.body));
    const size_t before = archive_requests(server_);
    Result<std::string> bytes = updater.download(checked(updater));
    ASSERT_FALSE(bytes.ok());
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << bytes.error().message;

    // Every later check of the same manifest is refused without a download.
    for (int i = 0; i < 2; ++i) {
      Result<std::optional<UpdateInfo>> again = updater.check(manifest_url());
      ASSERT_FALSE(again.ok());
      EXPECT_NE(again.error().message.find("release 2.0.0 was refused ("), std::string::npos)
          << again.error().message;
      EXPECT_NE(again.error().message.find(c.error), std::string::npos) << again.error().message;
    }
    // Only the first download fetched the archive; both later checks were refused from the
    // recorded result.
    EXPECT_EQ(archive_requests(server_), before + 1);
  }

  // Another signature is another release: checked and downloaded anew.
  ReleaseUpdater updater(config());
  // This Legacy-form signature differs from the Prehashed one that serve_release later puts into
  // the manifest.
  server_.on("GET", "/latest.json",
             Reply::json(200, manifest("2.0.0", key_.signature(archive_, TestKey::Form::Legacy,
                                                               "timestamp:1\tversion:2.0.0"))));
  server_.on("GET", "/quillbox-2.0.0.tar.gz", Reply(200).body(tampered));
  ASSERT_FALSE(updater.download(checked(updater)).ok());
  serve_release();  // signed in the other form
  Result<std::string> fixed = updater.download(checked(updater));
  ASSERT_TRUE(fixed.ok()) << fixed.error().message;
  EXPECT_TRUE(testing::same_bytes(*fixed, archive_));
}

TEST_F(ReleaseUpdaterTest, AFailedTransferIsTriedAgainAtTheNextCheck) {
  const std::string good_sig =
      key_.signature(archive_, TestKey::Form::Prehashed, "timestamp:1\tversion:2.0.0");
  server_.on("GET", "/latest.json", Reply::json(200, manifest("2.0.0", good_sig)));
  ReleaseUpdater updater(config());
  // A server error, a missing file and a connection cut mid-body are transfer failures, not
  // refusals. Each next check still offers the release and downloads it again, so the three
  // failures and the final success make four archive requests.
  for (Reply failed :
       {Reply(503), Reply(404).body("missing"),
        Reply(200).content_length(archive_.size()).body(archive_.substr(0, 1000)).cut()}) {
    server_.enqueue("GET", "/quillbox-2.0.0.tar.gz", failed);
    ASSERT_FALSE(updater.download(checked(updater)).ok());
  }
  server_.on("GET", "/quillbox-2.0.0.tar.gz", Reply(200).body(archive_));
  Result<std::string> bytes = updater.download(checked(updater));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(archive_requests(server_), 4u);
}

TEST_F(ReleaseUpdaterTest, TheDownloadTimeFollowsTheSizeBound) {
  // A server that sends the archive in small chunks, fast enough never to count as stalled, but
  // slower than the bound allows: 2 KiB every 100 ms, while the whole must arrive within 1.5 s.
  ReleaseUpdaterConfig bounded = config();
  // The time allowed is archive_time_base plus max_archive_bytes divided by min_archive_rate
  // seconds. Here that is 0.5 s + 1 s = 1.5 s.
  bounded.max_archive_bytes = archive_.size();
  bounded.min_archive_rate = archive_.size();                  // the whole in one second …
  bounded.archive_time_base = std::chrono::milliseconds(500);  // … after half a second
  Reply slow = Reply(200).content_length(archive_.size());
  // Each 2048-byte slice is followed by a 100 ms pause. With 50000 random bytes inside, the
  // archive spans about 25 slices, hence the 2.5 s noted below.
  for (size_t at = 0; at < archive_.size(); at += 2048) {
    slow.body(archive_.substr(at, 2048)).pause(std::chrono::milliseconds(100));
  }
  server_.on("GET", "/latest.json",
             Reply::json(200, manifest("2.0.0", key_.signature(archive_, TestKey::Form::Prehashed,
                                                               "timestamp:1\tversion:2.0.0"))));
  server_.on("GET", "/quillbox-2.0.0.tar.gz", slow);
  ReleaseUpdater updater(bounded);
  // At that pace the whole takes 2.5 s or more.
  Result<std::string> bytes = updater.download(checked(updater));
  ASSERT_FALSE(bytes.ok()) << "the whole archive arrived";
  EXPECT_NE(bytes.error().message.find("timed out"), std::string::npos) << bytes.error().message;
}

TEST_F(ReleaseUpdaterTest, TheArchiveSizeIsBounded) {
  serve_release();
  ReleaseUpdaterConfig small = config();
  // A bound one byte under the archive's size, with the length announced, must give exactly this
  // message naming the bound.
  small.max_archive_bytes = archive_.size() - 1;
  ReleaseUpdater updater(small);
  Result<std::string> bytes = updater.download(checked(updater));
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message,
            "the update archive is larger than " + std::to_string(archive_.size() - 1) + " bytes");

  // Also when the server announces no length (asked by an updater that has not refused the
  // release yet).
  server_.on("GET", "/quillbox-2.0.0.tar.gz", Reply(200).chunked().body(archive_));
  ReleaseUpdater fresh(small);
  // With chunked transfer no length is announced, so the size is only known as bytes arrive, and
  // the bound must still stop the download.
  Result<std::string> chunked = fresh.download(checked(fresh));
  ASSERT_FALSE(chunked.ok());
  EXPECT_NE(chunked.error().message.find("is larger than"), std::string::npos);
}

TEST_F(ReleaseUpdaterTest, EveryCheckThatFailsIsAnError) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // Each failure comes from check itself: a 404, a body that is not JSON, a version that is not
  // one, no linux-x86_64 archive, an archive address over plain http, and a body of (1 << 20) + 1
  // = 1048577 spaces, one byte over 1 MiB.
  const std::vector<Case> cases = {
      {"not found", Reply(404), "Manifest request failed with status: 404"},
      {"not JSON", Reply(200).body("<html>"), "the update manifest is not valid: it is not JSON"},
      {"bad version", Reply::json(200, R"({"version":"two"})"), "is not a version"},
      {"no archive for this target",
       Reply::json(
           200,
           R"({"version":"2.0.0","platforms":{"darwin-x86_64":{"url":"https://a","signature":"s"}}})"),
       "names no archive for linux-x86_64"},
      {"archive over plain http",
       Reply::json(200,
                   R"({"version":"2.0.0","url":"http://example.com/a.tar.gz","signature":"s"})"),
       "`http://example.com/a.tar.gz` is not an https:// address"},
      {"manifest too large", Reply(200).body(std::string((1 << 20) + 1, ' ')),
       "the update manifest is larger than 1 MiB"},
  };
  ReleaseUpdater updater(config());
  for (const Case& c : cases) {
    server_.enqueue("GET", "/latest.json", c.reply);
    Result<std::optional<UpdateInfo>> found = updater.check(manifest_url());
    ASSERT_FALSE(found.ok()) << c.name;
    EXPECT_NE(found.error().message.find(c.error), std::string::npos)
        << c.name << ": " << found.error().message;
  }
}

TEST_F(ReleaseUpdaterTest, NoServerIsAnError) {
  // ClosedPort gives an origin where no server listens. The connection failure must come back as a
  // nonempty error.
  quillbox::test::ClosedPort closed;
  ReleaseUpdater updater(config());
  Result<std::optional<UpdateInfo>> found = updater.check(closed.origin() + "/latest.json");
  ASSERT_FALSE(found.ok());
  EXPECT_FALSE(found.error().message.empty());
}

TEST_F(ReleaseUpdaterTest, ARedirectToPlainHttpIsNotFollowed) {
  // The redirect points back to the same loopback server, yet only one request arrives there, so
  // the redirect is not followed.
  server_.on("GET", "/latest.json",
             Reply(302).header("Location", server_.origin() + "/moved.json"));
  server_.on("GET", "/moved.json", Reply::json(200, manifest("2.0.0", "c2ln")));
  ReleaseUpdater updater(config());
  Result<std::optional<UpdateInfo>> found = updater.check(manifest_url());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ReleaseUpdaterTest, AMissingOrMalformedKeyFailsBeforeAnyRequest) {
  serve_release();
  // An empty key and a base64 text that does not parse as a key are both refused. The final count
  // of zero shows the check fails before the manifest is fetched.
  for (const char* pubkey : {"", "bm90IGEga2V5"}) {
    ReleaseUpdaterConfig c = config();
    c.pubkey = pubkey;
    ReleaseUpdater updater(c);
    Result<std::optional<UpdateInfo>> found = updater.check(manifest_url());
    ASSERT_FALSE(found.ok()) << pubkey;
    EXPECT_NE(found.error().message.find("the update public key is not valid"), std::string::npos);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(FetchUrl, OnlyHttpsOrLoopbackHttp) {
  // These are accepted: https to any host, and http only to a loopback host (any 127.x.y.z
  // address, localhost or [::1]). The scheme is matched regardless of case.
  for (const char* url :
       {"https://download.quillbox.invalid/latest.json", "http://127.0.0.1:8080/latest.json",
        "http://127.5.6.7/a", "http://localhost/a", "http://[::1]:9/a", "HTTP://127.0.0.1/a"}) {
    EXPECT_TRUE(check_fetch_url(url).ok()) << url;
  }
  for (const char* url : {"http://example.com/latest.json", "http://10.0.0.1/a",
                          "http://127.0.0.1.example.com/a", "http://[::2]/a", "ftp://127.0.0.1/a",
                          "file:///etc/passwd", "latest.json", "", "https//missing-colon"}) {
    EXPECT_FALSE(check_fetch_url(url).ok()) << url;
  }
}

TEST(UpdaterComponent, MadeFromTheContextsSettings) {
  TestKey key;
  Context context;
  context.version = "0.1.2";
  context.component_settings = {{"updater", {{"pubkey", key.public_key_base64()}}}};

  // Without UpdaterOptions the factory returns a component whose check fails with a fixed message
  // and whose install fails as well.
  auto none = make_updater_component(context, std::nullopt);
  Result<std::optional<UpdateInfo>> refused = none->check("http://127.0.0.1:1/latest.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "the application was built without the updater component");
  EXPECT_FALSE(none->install("x").ok());

  // With options, the factory builds a ReleaseUpdater from the context: the pubkey from the
  // "updater" settings, the context's version, the running executable, and an archive bound of 512
  // << 20 = 536870912 bytes.
  auto made = make_updater_component(context, UpdaterOptions{});
  auto* release = dynamic_cast<ReleaseUpdater*>(made.get());
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release->config().pubkey, key.public_key_base64());
  EXPECT_EQ(release->config().current_version, "0.1.2");
  EXPECT_EQ(release->config().executable, *running_executable());
  EXPECT_EQ(release->config().max_archive_bytes, size_t{512} << 20);

  // An executable path given in UpdaterOptions takes the place of the running executable's path.
  auto injected = make_updater_component(context, UpdaterOptions{"/tmp/somewhere/quillbox"});
  EXPECT_EQ(dynamic_cast<ReleaseUpdater*>(injected.get())->config().executable,
            "/tmp/somewhere/quillbox");
}

}  // namespace
}  // namespace quillbox::shell::update
