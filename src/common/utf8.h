// UTF-8 decoding and encoding shared by the URL reader, the settings file and the backend client.
//
// Well-formed means the Unicode definition: no overlong forms, no encoded surrogates
// (U+D800 to U+DFFF) and nothing past U+10FFFF. Each caller decides what an ill-formed sequence
// means for it (a rejected input, an error offset, a U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillbox {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `text[i]` (i <
// text.size()), or 0 when none does; then `*bad` (when not null) receives the length of the
// maximal ill-formed subpart there (at least 1): the lead byte and the continuation bytes that
// could still have led to a well-formed sequence, the unit that takes one U+FFFD.
inline std::size_t utf8_sequence_at(std::string_view text, std::size_t i,
                                    std::size_t* bad = nullptr) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // no overlong forms
    if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    if (bad) *bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < len && i + k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
  }
  if (k == len) return len;
  if (bad) *bad = k;
  return 0;
}

// The code point of the well-formed sequence of `len` bytes at `text[i]` (as utf8_sequence_at
// measured it).
inline char32_t utf8_decode_at(std::string_view text, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (len == 1) return b;
  char32_t cp = b & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  }
  return cp;
}

// The offset of the first byte that does not start a well-formed UTF-8 sequence, or
// text.size() when the whole text is well-formed.
inline std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_at(text, i);
    if (len == 0) return i;
    i += len;
  }
  return text.size();
}

// Appends the UTF-8 form of a Unicode scalar value.
inline void append_utf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quillbox
