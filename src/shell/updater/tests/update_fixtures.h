// Test support for the updater: signing keys made at test time, minisign files written from
// them, tar and gzip writers for update archives (also malformed ones), and private folders.
//
// Nothing here uses the project's own signing key.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillbox::shell::update::testing {

// An Ed25519 key pair with a minisign key id.
class TestKey {
 public:
  TestKey();  // a new random key pair and key id
  // The same key id as `other` with a new key pair (a forged id).
  static TestKey with_key_id_of(const TestKey& other);

  // The compiled form: base64 of the minisign public-key file.
  std::string public_key_base64() const;
  // The public-key file itself ("untrusted comment: …\n<key line>\n").
  std::string public_key_file() const;

  enum class Form { Legacy, Prehashed };  // "Ed" and "ED"
  // A minisign signature file for `data`, and its base64 text (what a manifest carries).
  std::string signature_file(std::string_view data, Form form,
                             std::string_view trusted_comment) const;
  std::string signature(std::string_view data, Form form = Form::Prehashed,
                        std::string_view trusted_comment = "timestamp:1700000000\tfile:a") const;

  const std::array<unsigned char, 8>& key_id() const { return key_id_; }

 private:
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 32> public_{};
  std::array<unsigned char, 64> secret_{};
};

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// One tar entry as written (ustar headers).
struct TarEntry {
  TarEntry(std::string name_, std::string data_, char type_ = '0', std::string link_ = "",
           std::string prefix_ = "")
      : name(std::move(name_)),
        data(std::move(data_)),
        type(type_),
        link(std::move(link_)),
        prefix(std::move(prefix_)) {}
  std::string name;
  std::string data;
  char type;
  std::string link;    // for links
  std::string prefix;  // the ustar prefix field
  unsigned mode = 0755;
};

// A tar archive of the entries, ended by `end_blocks` zero blocks.
std::string tar(const std::vector<TarEntry>& entries, int end_blocks = 2);
std::string gzip(std::string_view data);
// The archive an update carries: a gzip'd tar holding "quillbox" with these bytes.
std::string update_archive(std::string_view executable);

// A file that starts like a program of this machine: a 64-bit little-endian ELF header of an
// executable for `machine` (this machine's by default) followed by `rest`. Not a program that
// runs (it has no program headers): the kernel refuses to start it.
std::string elf_file(std::string_view rest, uint16_t machine = 0);
// The update archive of such a file.
inline std::string elf_update_archive(std::string_view rest) {
  return update_archive(elf_file(rest));
}

// Random bytes (for archive contents).
std::string random_bytes(size_t n);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Runs a command line through /bin/sh; answers its exit status.
int run(const std::string& command_line);
// Quotes a text for /bin/sh.
std::string sh_quote(std::string_view text);

// Byte strings compared without printing them whole.
inline ::testing::AssertionResult same_bytes(const std::string& actual,
                                             const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the " << actual.size() << " bytes differ from the " << expected.size() << " expected";
}

// A fresh private folder, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Files in `dir` (names only), sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

}  // namespace quillbox::shell::update::testing
