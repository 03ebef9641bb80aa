/*
 * Converts between UTF-16 and UTF-8 by decoding each input into code points and re-encoding them
 * with the two append helpers. Neither direction fails: bad input becomes U+FFFD. utf16_to_utf8
 * pairs a high surrogate only with a low one right after it, and replaces every other surrogate
 * unit. utf8_to_utf16 classifies each lead byte, then checks its continuation bytes against a
 * range that the lead byte can narrow. The functions share no state.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace quillbox::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks the shortest encoding by magnitude; for 0xE9 the two-byte branch yields 0xC3 then 0xA9
// (0xC0|3, then 0x80|0x29).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A code point from 0x10000 up becomes a pair: 0x10000 minus 0x10000 is 0, giving 0xD800 then
// 0xDC00.
void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // Only a high unit directly followed by a low unit forms a pair. 0xD800 then 0xDC00 combines
    // to 0x10000, and the extra ++i skips the low unit.
    if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                         (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      append_utf8(out, c);
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Decodes by the "maximal subpart" rule: a sequence that starts well but breaks off gives one
// U+FFFD for the bytes read so far, and decoding goes on at the byte that broke it.
std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t c = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    // Leads 0x80-0xC1 and 0xF5-0xFF fall to the last branch and become one U+FFFD each; 0xC0 and
    // 0xC1 could only start overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      c = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      c = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;  // no overlong forms
      if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool complete = true;
    // On a bad or missing byte the loop breaks before ++j, so j points at the byte that broke the
    // sequence and the next round starts there. For E0 80, the 80 is below lo A0, giving one
    // U+FFFD, and that 80 is then read again as a stray byte.
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= text.size()) {
        complete = false;
        break;
      }
      const uint8_t b = byte(j);
      const uint8_t min = k == 0 ? lo : 0x80;
      const uint8_t max = k == 0 ? hi : 0xBF;
      if (b < min || b > max) {
        complete = false;
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    if (complete) {
      // lo and hi exclude encoded surrogates and values past 0x10FFFF, so c is a valid scalar
      // value here.
      append_utf16(out, c);
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
    }
    i = j;
  }
  return out;
}

}  // namespace quillbox::platform
