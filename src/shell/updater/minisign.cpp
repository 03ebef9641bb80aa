/*
 * Reads a minisign public key and verifies minisign signatures with libsodium. Both inputs arrive
 * as base64 text of a whole minisign file: it is decoded once, split into lines, and each binary
 * line is decoded again with a size bound that matches its expected length. verify_signature
 * checks the rules one at a time, cheapest first: the file shape, the algorithm tag, the key id,
 * the global signature over the trusted comment, the data signature, and finally the version in
 * the trusted comment. Both entry points first go through a one-time libsodium initialisation that
 * is shared across threads.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace quillbox::shell::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kSignatureBytes = crypto_sign_BYTES;           // 64
constexpr size_t kPublicKeyBytes = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr size_t kKeyIdBytes = 8;
// Two bytes of algorithm tag, then the key id and the key or signature; the base64 of 42 bytes is
// exactly 56 characters and that of 74 bytes exactly 100.
constexpr size_t kKeyLineBytes = 2 + kKeyIdBytes + kPublicKeyBytes;        // 42
constexpr size_t kSignatureLineBytes = 2 + kKeyIdBytes + kSignatureBytes;  // 74
// A signature file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxSignatureFileBytes = 16 * 1024;

// The first caller runs sodium_init, and concurrent callers wait for it; its result is cached, so
// a failed initialisation is reported on every later call without being retried.
bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Strips spaces, tabs and line ends from both ends; text made only of these becomes empty, which
// callers report as "it is empty".
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Decodes standard base64 with padding; every character must be used.
std::optional<std::string> decode_base64(std::string_view text, size_t max_bytes) {
  // Rejects text too long to decode to at most max_bytes before any decoding: for max_bytes 42 the
  // limit is (44 / 3) * 4 = 56 characters.
  if (text.size() > (max_bytes + 2) / 3 * 4) return std::nullopt;
  // Three bytes per four characters plus slack, so the output never runs short even for input that
  // is not a multiple of four.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, and `end` must reach the end of the text, so embedded blanks or
  // trailing garbage make the decode fail instead of being skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file: split at "\n", a "\r" before it dropped, one final line end
// allowed.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // "a\nb\n" gives two lines, but "a\nb\n\n" gives three, the last one empty, so an extra blank
  // line changes the line count and the file is refused.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string key_id_hex(const unsigned char* id) {
  std::string out;
  char digits[3];
  // Walks the bytes from last to first, reading the id as a little-endian number; bytes 01 02 00
  // 00 00 00 00 00 print as "0000000000000201" and then as "201".
  for (size_t i = kKeyIdBytes; i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    out += digits;
  }
  // Without leading zeros, as minisign prints it.
  const size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

// Removes one leading "v" only, so "v2.0.0" and "2.0.0" compare equal.
std::string_view without_v(std::string_view version) {
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  return version;
}

Error bad_key(std::string_view why) {
  return make_error("the update public key is not valid: " + std::string(why));
}

Error bad_signature(std::string_view why) {
  return make_error("the update signature is not valid: " + std::string(why));
}

}  // namespace

std::string PublicKey::key_id_text() const { return key_id_hex(key_id.data()); }

Result<PublicKey> parse_public_key(std::string_view base64_key_file) {
  if (!sodium_ready()) return make_error("the signature library could not be initialised");
  std::string_view compiled = trim(base64_key_file);
  if (compiled.empty()) return bad_key("it is empty");
  // The outer file is bounded by the signature-file limit; the key line is then bounded by its
  // exact size, and its length is checked afterwards as well.
  std::optional<std::string> file = decode_base64(compiled, kMaxSignatureFileBytes);
  if (!file) return bad_key("it is not base64 text");
  std::vector<std::string_view> lines = file_lines(*file);
  if (lines.size() != 2) return bad_key("a key file has a comment line and a key line");
  if (!lines[0].starts_with(kUntrustedPrefix)) return bad_key("the comment line is missing");
  std::optional<std::string> key_line = decode_base64(lines[1], kKeyLineBytes);
  if (!key_line || key_line->size() != kKeyLineBytes) return bad_key("the key line is malformed");
  // Only the "Ed" tag is accepted for a key; "ED" appears only in signatures.
  if (key_line->compare(0, 2, "Ed") != 0) return bad_key("it is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), key_line->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), key_line->data() + 2 + kKeyIdBytes, kPublicKeyBytes);
  return key;
}

// For "timestamp:1\tfile:a.tar.gz\tversion:2.0.0" the answer is "2.0.0"; a field counts only when
// "version:" starts it, and the first such field wins.
std::optional<std::string> trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  size_t start = 0;
  for (;;) {
    size_t end = comment.find('\t', start);
    std::string_view field =
        comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

Result<void> verify_signature(std::string_view data, std::string_view signature,
                              const PublicKey& key, std::string_view announced_version) {
  if (!sodium_ready()) return make_error("the signature library could not be initialised");
  std::string_view text = trim(signature);
  if (text.empty()) return bad_signature("it is empty");
  // Each of the four lines is decoded and checked for size before any cryptography runs, so a
  // malformed file never reaches libsodium.
  std::optional<std::string> file = decode_base64(text, kMaxSignatureFileBytes);
  if (!file) return bad_signature("it is not base64 text");
  std::vector<std::string_view> lines = file_lines(*file);
  if (lines.size() != 4) return bad_signature("a signature file has four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return bad_signature("the untrusted comment line is missing");
  }
  std::optional<std::string> sig_line = decode_base64(lines[1], kSignatureLineBytes);
  if (!sig_line || sig_line->size() != kSignatureLineBytes) {
    return bad_signature("the signature line is malformed");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return bad_signature("the trusted comment line is missing");
  }
  std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  std::optional<std::string> global = decode_base64(lines[3], kSignatureBytes);
  if (!global || global->size() != kSignatureBytes) {
    return bad_signature("the global signature line is malformed");
  }

  // The tag is the first two bytes of the signature line: "ED" means the data was hashed with
  // BLAKE2b-512 before signing, and "Ed" means it was signed directly.
  const std::string_view algorithm = std::string_view(*sig_line).substr(0, 2);
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") {
    return bad_signature("unknown signature algorithm `" + std::string(algorithm) + "`");
  }
  const unsigned char* key_id = bytes(*sig_line) + 2;
  // A key id that does not match is reported with both ids, so the message shows which key signed
  // the archive.
  if (std::memcmp(key_id, key.key_id.data(), kKeyIdBytes) != 0) {
    return make_error("the update was signed with another key (key id " + key_id_hex(key_id) +
                      ", expected " + key.key_id_text() + ")");
  }
  const unsigned char* sig = key_id + kKeyIdBytes;

  // The global signature binds the trusted comment to this signature.
  std::string signed_comment(reinterpret_cast<const char*>(sig), kSignatureBytes);
  // The comment is taken after its "trusted comment: " prefix, with any "\r" already dropped by
  // file_lines, so those bytes are the ones the global signature covers.
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  key.key.data()) != 0) {
    return make_error("the update signature's trusted comment does not verify");
  }

  int verified;
  // The prehashed digest is the 64-byte output of crypto_generichash with no key, which is what
  // the "ED" signature was made over.
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];  // BLAKE2b-512
    crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig, digest, sizeof digest, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig, bytes(data), data.size(), key.key.data());
  }
  if (verified != 0)
    return make_error("the update signature does not match the downloaded archive");

  // The version is checked only after both signatures verified, so the compared text is known to
  // come from the key holder.
  std::optional<std::string> signed_version = trusted_comment_version(comment);
  if (!signed_version) {
    return make_error("the update signature's trusted comment names no version (a field version:" +
                      std::string(without_v(announced_version)) +
                      " is needed), so the archive cannot be told from an older release's");
  }
  if (without_v(*signed_version) != without_v(announced_version)) {
    return make_error("the update archive is signed as version " + *signed_version +
                      ", but the manifest announces " + std::string(announced_version));
  }
  return ok();
}

}  // namespace quillbox::shell::update
