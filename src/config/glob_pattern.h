// Glob patterns that name windows in a permission grant ("chat", "bubble", "panel-*").
//
// Syntax: `?` matches one character, `*` any run of characters, `**` any run as a whole path
// component ("**", "a/**/b"), `[abc]`, `[a-z]` and `[!a-z]` one character of (or not of) a
// class, and `\` takes the next character literally. Matching is by bytes over the whole text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillbox::config {

class GlobPattern {
 public:
  // Checks the pattern and answers it, or an error saying what is malformed and where: an
  // unclosed or empty character class, a reversed range, a trailing `\`, or `**` that is not a
  // whole component (also three or more `*` in a row).
  static Result<GlobPattern> parse(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyChar, AnyRun, Class } kind = Kind::Literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // inclusive
  };

  GlobPattern() = default;
  bool match_from(std::size_t token, std::string_view text) const;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace quillbox::config
