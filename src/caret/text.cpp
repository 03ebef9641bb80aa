#include "caret/text.h"

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>

namespace quillbox::caret {

namespace {

// Decodes the code point at `i` and moves `i` past it; answers -1 for an invalid sequence
// (a stray or truncated byte, an overlong form, a surrogate, a value past U+10FFFF).
int32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i++);
  if (lead < 0x80) return lead;
  int extra = 0;
  int32_t c = 0;
  int32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (byte(i) & 0xC0) != 0x80) return -1;
    c = (c << 6) | (byte(i++) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  return c;
}

}  // namespace

bool is_blank(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const int32_t c = next_code_point(utf8, i);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

bool is_blank(std::u16string_view utf16) {
  for (char16_t unit : utf16) {
    // Every White_Space character lies in the Basic Multilingual Plane, so a surrogate (paired
    // or not) always ends the test.
    if (unit >= 0xD800 && unit <= 0xDFFF) return false;
    if (!u_isUWhiteSpace(unit)) return false;
  }
  return true;
}

}  // namespace quillbox::caret
