// Text helpers for reply bodies: lossy UTF-8 decoding and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace quillbox::api {

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the Unicode and WHATWG rule): "\xE2\x82" is one U+FFFD, "\xFF\xFF"
// two. Well-formed input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `text` (well-formed UTF-8) without the Unicode White_Space characters at either end: U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000.
std::string_view trim_white_space(std::string_view text);

}  // namespace quillbox::api
