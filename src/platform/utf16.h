// Conversions between UTF-16 (the text of accessibility elements) and UTF-8 (the program's
// own text). Neither fails on any input.
//
// A lone surrogate in UTF-16 becomes U+FFFD. Each UTF-16 unit of valid text maps to the same
// units again after a round trip, and a lone surrogate maps to exactly one unit (U+FFFD), so
// the UTF-16 length of a converted text is always kept.
//
// Invalid UTF-8 (a stray, truncated or overlong sequence, an encoded surrogate, a value past
// U+10FFFF) becomes one U+FFFD per maximal invalid part.
#pragma once

#include <string>
#include <string_view>

namespace quillbox::platform {

std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace quillbox::platform
