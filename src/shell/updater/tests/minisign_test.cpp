// Signature checks: both minisign forms verify, and every way a signature can be wrong is an
// error that says which. Files made by the minisign tool itself verify too, and the tool accepts
// the files the test key writes, so both sides follow the same format.
#include "shell/updater/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/updater/tests/update_fixtures.h"

namespace quillbox::shell::update {
namespace {

using testing::TestKey;
using Form = TestKey::Form;

// When the key does not parse, EXPECT_TRUE fails the test and a default PublicKey comes back, so
// callers go on to fail their own checks instead of reading an absent value.
PublicKey parsed_key(const TestKey& key) {
  Result<PublicKey> parsed = parse_public_key(key.public_key_base64());
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message);
  return parsed.ok() ? parsed.value() : PublicKey{};
}

// The signature file's lines, for tampering.
std::vector<std::string> lines_of(const std::string& file) {
  // Each piece runs up to, but not including, the next '\n', so "a\nb\n" gives {"a", "b"}; join
  // below turns that back into the same text.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  // Every line gets a trailing '\n', the last included, matching the newline-terminated signature
  // file.
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Both forms sign the same 100000 random bytes with a trusted comment carrying version:2.0.0,
// which matches the expected version passed in. Only the signing form differs between the two
// rounds.
TEST(Minisign, BothFormsVerify) {
  TestKey key;
  const std::string data = testing::random_bytes(100000);
  for (Form form : {Form::Legacy, Form::Prehashed}) {
    Result<void> verified = verify_signature(
        data, key.signature(data, form, "timestamp:1\tversion:2.0.0"), parsed_key(key), "2.0.0");
    EXPECT_TRUE(verified.ok()) << (verified.ok() ? "" : verified.error().message);
  }
}

struct BadCase {
  const char* name;
  // Makes the signature text and the data checked against it.
  std::function<std::pair<std::string, std::string>(const TestKey&, const std::string&)> make;
  const char* error;  // a part of the expected error text
};

TEST(Minisign, EveryWrongSignatureIsAnError) {
  const TestKey key;
  const std::string data = "the archive's bytes";
  const std::string comment = "timestamp:1\tversion:2.0.0";
  // Each maker returns the base64 signature text and the data to check. The key passed in is the
  // one the loop below trusts, so a case that ignores it signs with a fresh key instead.
  const std::vector<BadCase> cases = {
      {"tampered data",
       [&](const TestKey& k, const std::string& d) {
         return std::pair{k.signature(d), d + "!"};
       },
       "does not match the downloaded archive"},
      {"tampered data, legacy form",
       [&](const TestKey& k, const std::string& d) {
         std::string changed = d;
         // Flipping the low bit of the first byte keeps the length the same, so only the signature
         // over the content can reveal the change.
         changed[0] ^= 1;
         return std::pair{k.signature(d, Form::Legacy), changed};
       },
       "does not match the downloaded archive"},
      {"another key",
       [&](const TestKey&, const std::string& d) {
         return std::pair{TestKey().signature(d), d};
       },
       "signed with another key"},
      {"another key under the same key id",
       [&](const TestKey& k, const std::string& d) {
         // The signature line then names the trusted key's id, so the key-id check passes. The
         // test expects the failure to be reported on the trusted comment instead.
         return std::pair{TestKey::with_key_id_of(k).signature(d, Form::Prehashed, comment), d};
       },
       "trusted comment does not verify"},
      {"changed trusted comment",
       [&](const TestKey& k, const std::string& d) {
         auto lines = lines_of(k.signature_file(d, Form::Prehashed, comment));
         // Index 2 is the trusted comment line. Rewriting its version leaves the global signature
         // over it unchanged, so that signature no longer matches.
         lines[2] = "trusted comment: timestamp:1\tversion:9.0.0";
         return std::pair{testing::base64(join(lines)), d};
       },
       "trusted comment does not verify"},
      {"trusted comment of another version",
       [&](const TestKey& k, const std::string& d) {
         // This signature is valid. It fails only because the version in its comment differs from
         // the "2.0.0" the check is given.
         return std::pair{k.signature(d, Form::Prehashed, "timestamp:1\tversion:1.0.0"), d};
       },
       "signed as version 1.0.0, but the manifest announces 2.0.0"},
      {"truncated signature text",
       [&](const TestKey& k, const std::string& d) {
         std::string text = k.signature(d);
         // Dropping the last 10 characters of the base64 text leaves it unable to decode, so the
         // failure comes before any line is read.
         return std::pair{text.substr(0, text.size() - 10), d};
       },
       "is not base64 text"},
      {"signature file cut after its third line",
       [&](const TestKey& k, const std::string& d) {
         auto lines = lines_of(k.signature_file(d, Form::Prehashed, comment));
         // The signature file has four lines; dropping the last one leaves three.
         lines.pop_back();
         return std::pair{testing::base64(join(lines)), d};
       },
       "four lines"},
      {"signature line cut short",
       [&](const TestKey& k, const std::string& d) {
         auto lines = lines_of(k.signature_file(d, Form::Prehashed, comment));
         // Index 1 holds the base64 signature line. Keeping 70 of its decoded bytes leaves it
         // shorter than the two-byte algorithm, eight-byte key id and 64-byte signature that it
         // carries.
         lines[1] = testing::base64(testing::unbase64(lines[1]).substr(0, 70));
         return std::pair{testing::base64(join(lines)), d};
       },
       "signature line is malformed"},
      {"unknown algorithm",
       [&](const TestKey& k, const std::string& d) {
         auto lines = lines_of(k.signature_file(d, Form::Prehashed, comment));
         std::string raw = testing::unbase64(lines[1]);
         // The algorithm is read from the first two decoded bytes. Overwriting the second with 'X'
         // gives the `EX` that the expected message names.
         raw[1] = 'X';
         lines[1] = testing::base64(raw);
         return std::pair{testing::base64(join(lines)), d};
       },
       "unknown signature algorithm `EX`"},
      {"no trusted comment line",
       [&](const TestKey& k, const std::string& d) {
         auto lines = lines_of(k.signature_file(d, Form::Prehashed, comment));
         // Prefixing "comment: " makes the line start with something other than the
         // trusted-comment label, so no line counts as the trusted comment.
         lines[2] = "comment: " + lines[2];
         return std::pair{testing::base64(join(lines)), d};
       },
       "trusted comment line is missing"},
      {"empty",
       [&](const TestKey&, const std::string& d) {
         return std::pair{std::string(), d};
       },
       "is empty"},
      {"not base64",
       [&](const TestKey&, const std::string& d) {
         return std::pair{std::string("%%%%"), d};
       },
       "is not base64 text"},
  };
  const PublicKey public_key = parsed_key(key);
  for (const BadCase& c : cases) {
    // Every case uses the same key, the same data and the same expected version "2.0.0", so each
    // failure comes only from what its maker changed.
    auto [signature, checked] = c.make(key, data);
    Result<void> verified = verify_signature(checked, signature, public_key, "2.0.0");
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_NE(verified.error().message.find(c.error), std::string::npos)
        << c.name << ": " << verified.error().message;
  }
}

TEST(Minisign, TheVersionGuardReadsTheVersionField) {
  // The version is the text after "version:" in a tab-separated field of its own, kept as written,
  // with any leading "v". In "file:version:2.0.0" the field starts with "file:", so it does not
  // count.
  EXPECT_EQ(trusted_comment_version("timestamp:1\tversion:2.0.0\tfile:x"), "2.0.0");
  EXPECT_EQ(trusted_comment_version("version:v2.0.0"), "v2.0.0");
  EXPECT_EQ(trusted_comment_version("timestamp:1\tfile:version:2.0.0"), std::nullopt);
  EXPECT_EQ(trusted_comment_version("timestamp:1700000000\tfile:quillbox.tar.gz\thashed"),
            std::nullopt);

  TestKey key;
  const std::string data = "bytes";
  // No version field: refused, in both forms (what a plain `minisign -S` writes), since such an
  // archive could be an older release's. A leading "v" on either side is the same version.
  for (Form form : {Form::Legacy, Form::Prehashed}) {
    Result<void> unversioned = verify_signature(
        data, key.signature(data, form, "timestamp:1\tfile:quillbox.tar.gz\thashed"),
        parsed_key(key), "2.0.0");
    ASSERT_FALSE(unversioned.ok());
    EXPECT_EQ(unversioned.error().message,
              "the update signature's trusted comment names no version (a field version:2.0.0 is "
              "needed), so the archive cannot be told from an older release's");
  }
  EXPECT_TRUE(verify_signature(data, key.signature(data, Form::Prehashed, "version:v2.0.0"),
                               parsed_key(key), "2.0.0")
                  .ok());
  // A prerelease tag makes a different version: "2.0.0-rc.1" checked against "2.0.0" is refused,
  // unlike the "v" prefix above.
  EXPECT_FALSE(verify_signature(data, key.signature(data, Form::Prehashed, "version:2.0.0-rc.1"),
                                parsed_key(key), "2.0.0")
                   .ok());
}

TEST(Minisign, TheKeyIdReadsAsMinisignPrintsIt) {
  PublicKey key;
  // key_id_text reads the eight bytes from last to first as hex and drops a leading zero. The
  // bytes 01 1C B2 4A 2A 7E B1 DC give "011CB24A2A7EB1DC", printed as "11CB24A2A7EB1DC".
  key.key_id = {0xDC, 0xB1, 0x7E, 0x2A, 0x4A, 0xB2, 0x1C, 0x01};
  EXPECT_EQ(key.key_id_text(), "11CB24A2A7EB1DC");
  key.key_id = {0xD7, 0x3D, 0xBB, 0xF1, 0xE2, 0x9A, 0x62, 0x81};
  // Reversed, these bytes give "81629AE2F1BB3DD7", which has no leading zero to drop.
  EXPECT_EQ(key.key_id_text(), "81629AE2F1BB3DD7");
}

TEST(Minisign, MalformedPublicKeysAreRefused) {
  TestKey key;
  // The public key file is a comment line followed by the key line. The cases below keep only the
  // key line, shorten the file by six characters and re-add the final newline, or append a third
  // line.
  const std::string file = key.public_key_file();
  struct Case {
    const char* name;
    std::string compiled;
  } cases[] = {
      {"empty", ""},
      {"not base64", "not a key"},
      {"key line only", testing::base64(file.substr(file.find('\n') + 1))},
      {"key line cut", testing::base64(file.substr(0, file.size() - 6) + "\n")},
      {"extra line", testing::base64(file + "more\n")},
  };
  for (const Case& c : cases) {
    Result<PublicKey> parsed = parse_public_key(c.compiled);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_NE(parsed.error().message.find("the update public key is not valid"), std::string::npos)
        << c.name;
  }
}

TEST(Minisign, FilesOfTheMinisignToolVerify) {
  testing::TempDir dir;
  const auto pub = dir.path() / "key.pub";
  const auto sec = dir.path() / "key.sec";
  const auto data_file = dir.path() / "archive";
  const std::string data = testing::random_bytes(70000);
  testing::write_file(data_file, data);
  // -G makes a key pair and -W leaves the secret key without a password, so the signing calls
  // below need no input. Output is discarded, so a failure shows only as a nonzero status.
  ASSERT_EQ(testing::run("minisign -G -W -p " + testing::sh_quote(pub.string()) + " -s " +
                         testing::sh_quote(sec.string()) + " >/dev/null 2>&1"),
            0)
      << "minisign (scripts/debian-packages.txt) must be installed";
  const std::string pub_file = testing::read_file(pub);
  // The file is base64-encoded before parsing because parse_public_key takes the same base64 text
  // as a configured pubkey.
  Result<PublicKey> key = parse_public_key(testing::base64(pub_file));
  ASSERT_TRUE(key.ok()) << key.error().message;
  // The tool names the key id in the comment line as the key reads it.
  EXPECT_EQ(pub_file.substr(0, pub_file.find('\n')),
            "untrusted comment: minisign public key " + key->key_id_text());

  // -l asks the tool for the legacy form; without it the tool writes the prehashed form. -t sets
  // the trusted comment to carry the version that verification expects.
  for (bool legacy : {false, true}) {
    const auto sig = dir.path() / (legacy ? "legacy.minisig" : "hashed.minisig");
    ASSERT_EQ(testing::run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                           testing::sh_quote(sec.string()) + " -m " +
                           testing::sh_quote(data_file.string()) + " -x " +
                           testing::sh_quote(sig.string()) + " -t 'version:2.0.0' >/dev/null 2>&1"),
              0);
    const std::string signature = testing::base64(testing::read_file(sig));
    Result<void> verified = verify_signature(data, signature, *key, "2.0.0");
    EXPECT_TRUE(verified.ok()) << (legacy ? "legacy: " : "hashed: ")
                               << (verified.ok() ? "" : verified.error().message);
    // The same signature must also refuse one extra byte of data and a different expected version.
    EXPECT_FALSE(verify_signature(data + "x", signature, *key, "2.0.0").ok());
    EXPECT_FALSE(verify_signature(data, signature, *key, "2.0.1").ok());
  }

  // The tool's own trusted comment names no version: refused.
  const auto plain = dir.path() / "plain.minisig";
  // Without -t the tool writes its default trusted comment, which has no version field.
  ASSERT_EQ(testing::run("minisign -S -s " + testing::sh_quote(sec.string()) + " -m " +
                         testing::sh_quote(data_file.string()) + " -x " +
                         testing::sh_quote(plain.string()) + " >/dev/null 2>&1"),
            0);
  Result<void> unversioned =
      verify_signature(data, testing::base64(testing::read_file(plain)), *key, "2.0.0");
  ASSERT_FALSE(unversioned.ok());
  EXPECT_NE(unversioned.error().message.find("names no version"), std::string::npos)
      << unversioned.error().message;

  // The other way round: the tool verifies what the test key writes.
  TestKey ours;
  testing::write_file(dir.path() / "ours.pub", ours.public_key_file());
  for (Form form : {Form::Legacy, Form::Prehashed}) {
    // ours.minisig is rewritten on each round, so each run of the tool checks the form just
    // written. -V verifies, and -q keeps the tool quiet.
    testing::write_file(dir.path() / "ours.minisig",
                        ours.signature_file(data, form, "timestamp:1\tversion:2.0.0"));
    EXPECT_EQ(testing::run(
                  "minisign -V -q -p " + testing::sh_quote((dir.path() / "ours.pub").string()) +
                  " -m " + testing::sh_quote(data_file.string()) + " -x " +
                  testing::sh_quote((dir.path() / "ours.minisig").string()) + " >/dev/null 2>&1"),
              0);
  }
}

}  // namespace
}  // namespace quillbox::shell::update
