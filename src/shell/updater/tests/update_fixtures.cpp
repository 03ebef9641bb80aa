/*
 * Builds the inputs the updater tests feed in: libsodium Ed25519 key pairs written out as minisign
 * public-key and signature texts, ustar archives gzipped with zlib, files that start with a bare
 * ELF header, and helpers for files, shell commands and temporary folders. TestKey keeps an 8-byte
 * key id with a key pair. signature_file signs the data, or its hash, and then signs that
 * signature together with the trusted comment. base64 wraps single lines and whole files. Archives
 * go from tar to gzip, and update_archive combines the two.
 */
#include "shell/updater/tests/update_fixtures.h"

#include <elf.h>
#include <sodium.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillbox::shell::update::testing {

namespace fs = std::filesystem;

namespace {

// sodium_init must succeed before libsodium is used, and calling it again is harmless. Each helper
// that needs libsodium therefore calls this first instead of depending on a setup order.
void init() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

// Writes the id bytes from last to first in uppercase hex. Ids {0x01, …, 0x08} give
// "0807060504030201", the form placed in the public key's untrusted comment.
std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  std::string out;
  char digits[3];
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    out += digits;
  }
  return out;
}

std::string as_string(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Fills a tar numeric field with width-1 zero-padded octal digits and a NUL. Width 8 and mode 0755
// give "0000755\0".
void put_octal(char* field, size_t width, uint64_t value) {
  // width-1 octal digits and a NUL.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  std::memcpy(field, digits, width - 1);
  field[width - 1] = '\0';
}

}  // namespace

// Each key gets a fresh key pair and its own random id. Two keys share an id only when one is made
// with with_key_id_of.
TestKey::TestKey() {
  init();
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

// Only the id is copied, and the key pair stays the new one. Signatures from this key name the
// other key's id but don't match the other key's public key.
TestKey TestKey::with_key_id_of(const TestKey& other) {
  TestKey key;
  key.key_id_ = other.key_id_;
  return key;
}

std::string TestKey::public_key_file() const {
  // The key line is "Ed", the 8-byte id and the 32-byte public key. These 42 bytes encode to 56
  // base64 characters.
  std::string line =
      "Ed" + as_string(key_id_.data(), key_id_.size()) + as_string(public_.data(), public_.size());
  return "untrusted comment: minisign public key " + key_id_hex(key_id_) + "\n" + base64(line) +
         "\n";
}

std::string TestKey::public_key_base64() const { return base64(public_key_file()); }

// Prehashed signs the 64-byte unkeyed BLAKE2b hash of data (crypto_generichash), and Legacy signs
// data itself. A second, global signature then covers the first signature followed by the trusted
// comment, which ties the comment to it.
std::string TestKey::signature_file(std::string_view data, Form form,
                                    std::string_view trusted_comment) const {
  std::string message(data);
  if (form == Form::Prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    message = as_string(digest, sizeof digest);
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  std::string global_message = as_string(sig, sizeof sig) + std::string(trusted_comment);
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr,
                       reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_.data());
  // The signature line is the algorithm tag, the id and the 64-byte signature, 74 bytes in all.
  // The file holds four lines, each ending in "\n": the untrusted comment, that line in base64,
  // the trusted comment, and the global signature in base64.
  std::string line = std::string(form == Form::Prehashed ? "ED" : "Ed") +
                     as_string(key_id_.data(), key_id_.size()) + as_string(sig, sizeof sig);
  return "untrusted comment: signature from a test key\n" + base64(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64(as_string(global, sizeof global)) + "\n";
}

// The manifest form is base64 of the whole four-line file, not of the signature bytes alone.
std::string TestKey::signature(std::string_view data, Form form,
                               std::string_view trusted_comment) const {
  return base64(signature_file(data, form, trusted_comment));
}

std::string base64(std::string_view bytes) {
  init();
  // sodium_base64_encoded_len counts the terminating NUL. For 3 bytes the buffer is 5 long, and
  // the resize below trims it to the 4 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string unbase64(std::string_view text) {
  init();
  // Decoded bytes are never more than the text's characters, so text.size() is enough room.
  // Newlines in text are skipped, and n receives the decoded length.
  std::string out(text.size(), '\0');
  size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\n", &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64");
  }
  out.resize(n);
  return out;
}

std::string tar(const std::vector<TarEntry>& entries, int end_blocks) {
  std::string out;
  for (const TarEntry& e : entries) {
    // A ustar header block in which unset bytes stay zero. Name, link and prefix are cut at 100,
    // 100 and 155 bytes, and a name of exactly 100 bytes gets no NUL.
    char h[512] = {0};
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    put_octal(h + 100, 8, e.mode);
    put_octal(h + 108, 8, 0);
    put_octal(h + 116, 8, 0);
    put_octal(h + 124, 12, e.data.size());
    // A fixed mtime keeps the archive identical across runs for the same entries.
    put_octal(h + 136, 12, 1700000000);
    // The checksum is summed with its own 8 bytes counted as spaces, as the format requires.
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);  // with its NUL
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 345, e.prefix.data(), std::min<size_t>(e.prefix.size(), 155));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // The sum is written as six octal digits and a NUL, and then the field's last byte is set to a
    // space.
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, sizeof h);
    out += e.data;
    // Data is padded to the next multiple of 512. 700 bytes get 324 zeros, while 0 or 512 bytes
    // get none.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // A tar archive normally ends with two zero blocks. Passing fewer or more builds malformed
  // endings.
  out.append(static_cast<size_t>(end_blocks) * 512, '\0');
  return out;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The buffer is sized from deflateBound plus slack so that one deflate call with Z_FINISH
  // completes the stream. deflateEnd runs before the status check, so the stream is freed on the
  // error path too.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  // total_out is the compressed length, so the unused slack is dropped.
  out.resize(zs.total_out);
  return out;
}

std::string update_archive(std::string_view executable) {
  // The archive has one regular-file entry named "quillbox" with mode 0755, followed by the
  // default two zero blocks.
  return gzip(tar({TarEntry{"quillbox", std::string(executable)}}));
}

std::string elf_file(std::string_view rest, uint16_t machine) {
  // The header is 64 bytes, and every field not set stays zero, so there are no program or section
  // headers. rest starts at offset 64, and "abc" gives a 67-byte file.
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
#if defined(__x86_64__)
  // A machine of 0 selects the build machine's type, so EM_NONE itself can't be requested.
  h.e_machine = machine != 0 ? machine : EM_X86_64;
#else
  h.e_machine = machine != 0 ? machine : EM_AARCH64;
#endif
  h.e_version = EV_CURRENT;
  h.e_ehsize = sizeof h;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(rest);
  return out;
}

std::string random_bytes(size_t n) {
  init();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string read_file(const fs::path& path) {
  // In one copy of the file's buffer, not a character at a time: the files read are whole
  // programs, megabytes that an instrumented build takes seconds over per character.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  // Moving the stream out takes its buffer without another copy.
  return std::move(out).str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  // trunc replaces any earlier content of the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int run(const std::string& command_line) {
  const int status = std::system(command_line.c_str());
  // std::system runs the line through the shell. A normal exit gives its exit code, and any other
  // end, such as a signal, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sh_quote(std::string_view text) {
  // Inside single quotes the shell takes every character literally. Each ' closes the quotes, adds
  // an escaped quote and reopens them, so it's becomes 'it'\''s' and the empty text becomes ''.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place with a unique suffix and creates the folder
  // with owner-only access.
  std::string pattern = (fs::temp_directory_path() / "qb-update-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  // Every entry is listed, folders included, but not "." or "..". Sorting by byte order makes
  // listings comparable whatever order the file system yields.
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quillbox::shell::update::testing
