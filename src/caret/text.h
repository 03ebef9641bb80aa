// Blankness of a text, as the caret loop and the capture test it.
#pragma once

#include <string_view>

namespace quillbox::caret {

// True when nothing is left of `utf8` after removing its leading and trailing Unicode
// White_Space characters (U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). The empty text is blank. An invalid byte sequence
// counts as a character that is not white space.
bool is_blank(std::string_view utf8);
// The same test on UTF-16 as an element holds it; a lone surrogate is not white space.
bool is_blank(std::u16string_view utf16);

}  // namespace quillbox::caret
