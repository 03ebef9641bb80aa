// Signature checks of downloaded updates: minisign signatures verified with libsodium.
//
// The public key is held in its compiled form, the base64 text of a minisign public-key file:
//
//   untrusted comment: <text>\n
//   base64("Ed" | key id (8 bytes) | Ed25519 public key (32 bytes))\n
//
// A signature is the base64 text of a minisign signature file:
//
//   untrusted comment: <text>\n
//   base64(algorithm (2 bytes) | key id (8 bytes) | Ed25519 signature (64 bytes))\n
//   trusted comment: <text>\n
//   base64(Ed25519 signature of (the 64 signature bytes | the trusted comment's text))\n
//
// The algorithm "Ed" signs the data itself; "ED" signs the BLAKE2b-512 hash of the data. Both
// are accepted. A signature verifies only when its key id is the key's, the data signature
// verifies, the global signature over the signature and its trusted comment verifies, and the
// trusted comment carries the release's version (a tab-separated field "version:<version>",
// as scripts/release.sh signs) equal to the one the manifest announced. The last rule keeps an
// authentic archive of an older release from being passed off as a newer one; a signature
// without the field is refused.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillbox::shell::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
  // As minisign prints it: the id as a little-endian number in uppercase hex digits, without
  // leading zeros.
  std::string key_id_text() const;
};

// Reads the compiled form described above (surrounding white space is ignored).
Result<PublicKey> parse_public_key(std::string_view base64_key_file);

// Verifies `data` against `signature` (the base64 text of a signature file) under `key`, with
// `announced_version` for the trusted comment's version field. The error says which rule failed.
Result<void> verify_signature(std::string_view data, std::string_view signature,
                              const PublicKey& key, std::string_view announced_version);

// The version a trusted comment carries: the value of its first tab-separated field that starts
// with "version:", if any.
std::optional<std::string> trusted_comment_version(std::string_view comment);

}  // namespace quillbox::shell::update
