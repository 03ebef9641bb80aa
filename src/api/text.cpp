/*
 * Builds the reply-text helpers on the byte-level routines of common/utf8.h. Lossy decoding copies
 * each well-formed sequence and emits one U+FFFD per ill-formed stretch the decoder reports.
 * Trimming walks whole characters inward from both ends while they are White_Space.
 */
#include "api/text.h"

#include "common/utf8.h"

namespace quillbox::api {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is copied in one go, with no per-sequence scan.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The extra 8 bytes leave room for a few replacements, each growing one bad byte to three.
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    // On failure `bad` gives the length of the ill-formed subpart to skip. The loop only advances
    // if that is at least 1.
    const size_t len = utf8_sequence_at(bytes, i, &bad);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == bytes.size(); }

std::string_view trim_white_space(std::string_view text) {
  // Leading characters.
  size_t start = 0;
  while (start < text.size()) {
    const size_t len = utf8_sequence_at(text, start);
    // A byte that starts no well-formed sequence stops the trim just as a non-space character
    // does.
    if (!len || !is_white_space(utf8_decode_at(text, start, len))) break;
    start += len;
  }
  // Trailing characters: step back to the first byte of the last character.
  size_t end = text.size();
  while (end > start) {
    size_t first = end - 1;
    while (first > start && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
    const size_t len = utf8_sequence_at(text, first);
    // The sequence must reach exactly to `end`. For "\xC3\xA9", first is 0 and len is 2, which
    // equals end - first, but é is not white space, so trimming stops.
    if (len != end - first || !is_white_space(utf8_decode_at(text, first, len))) break;
    end = first;
  }
  return text.substr(start, end - start);
}

}  // namespace quillbox::api
