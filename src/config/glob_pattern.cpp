/*
 * Compiles a glob pattern into a flat list of tokens in one left-to-right pass, and rejects
 * malformed input with the position where the problem starts. parse keeps the source text
 * alongside the tokens. matches runs match_from from the first token, which uses one byte of text
 * for each single-character token. At each star run it backtracks over every possible length.
 */
#include "config/glob_pattern.h"

namespace quillbox::config {

namespace {

Error malformed(std::string_view pattern, std::size_t at, std::string_view what) {
  return make_error("invalid glob pattern \"" + std::string(pattern) + "\": " + std::string(what) +
                    " at position " + std::to_string(at));
}

}  // namespace

Result<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  GlobPattern glob;
  glob.text_ = std::string(pattern);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    Token token;
    if (c == '?') {
      token.kind = Token::Kind::AnyChar;
      ++i;
    } else if (c == '*') {
      std::size_t run = 1;
      while (i + run < pattern.size() && pattern[i + run] == '*') ++run;
      if (run > 2) return malformed(pattern, i, "more than two '*' in a row");
      if (run == 2) {
        // i == 0 covers a pattern that starts with '**', and i + 2 == size covers one that ends
        // with it, as "**" alone does.
        const bool starts_component = i == 0 || pattern[i - 1] == '/';
        const bool ends_component = i + 2 == pattern.size() || pattern[i + 2] == '/';
        if (!starts_component || !ends_component) {
          return malformed(pattern, i, "'**' must be a whole path component");
        }
      }
      token.kind = Token::Kind::AnyRun;
      i += run;
    } else if (c == '[') {
      token.kind = Token::Kind::Class;
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        token.negated = true;
        ++j;
      }
      bool closed = false;
      while (j < pattern.size()) {
        if (pattern[j] == ']') {
          closed = true;
          break;
        }
        // Members are taken as raw bytes: a '\' inside a class is an ordinary member, not an
        // escape.
        unsigned char low = static_cast<unsigned char>(pattern[j]);
        unsigned char high = low;
        // A '-' forms a range only between two members, so "[a-]" holds 'a' and '-', and "[-a]"
        // holds '-' and 'a'.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          high = static_cast<unsigned char>(pattern[j + 2]);
          if (high < low) return malformed(pattern, j, "reversed range in a character class");
          j += 3;
        } else {
          ++j;
        }
        token.ranges.emplace_back(low, high);
      }
      if (!closed) return malformed(pattern, i, "unclosed character class");
      if (token.ranges.empty()) return malformed(pattern, i, "empty character class");
      // j sits on the closing ']', so the next token starts just after it.
      i = j + 1;
    } else if (c == '\\') {
      if (i + 1 == pattern.size()) return malformed(pattern, i, "'\\' at the end");
      token.literal = pattern[i + 1];
      i += 2;
    } else if (c == ']') {
      return malformed(pattern, i, "']' without '['");
    } else {
      token.literal = c;
      ++i;
    }
    glob.tokens_.push_back(std::move(token));
  }
  return glob;
}

bool GlobPattern::matches(std::string_view text) const { return match_from(0, text); }

bool GlobPattern::match_from(std::size_t token, std::string_view text) const {
  for (; token < tokens_.size(); ++token) {
    const Token& t = tokens_[token];
    if (t.kind == Token::Kind::AnyRun) {
      // Tries each length for the run, from empty up to the rest of the text, and succeeds at the
      // first length after which the remaining tokens match; for "*-x" on "a-x", length 0 fails
      // and length 1 succeeds.
      for (std::size_t skip = 0; skip <= text.size(); ++skip) {
        if (match_from(token + 1, text.substr(skip))) return true;
      }
      return false;
    }
    // Every token other than AnyRun consumes exactly one byte, so running out of text fails.
    if (text.empty()) return false;
    const auto c = static_cast<unsigned char>(text.front());
    switch (t.kind) {
      case Token::Kind::Literal:
        if (text.front() != t.literal) return false;
        break;
      case Token::Kind::AnyChar:
        break;
      case Token::Kind::Class: {
        bool in = false;
        // Compares as unsigned bytes, as parse stored the range ends, so bytes above 0x7F sort
        // after ASCII.
        for (const auto& [low, high] : t.ranges) in = in || (c >= low && c <= high);
        // A byte passes when its membership differs from negated, meaning it is inside a plain
        // class or outside a negated one.
        if (in == t.negated) return false;
        break;
      }
      // AnyRun has already returned above; this case only keeps every kind in the switch.
      case Token::Kind::AnyRun:
        break;
    }
    text.remove_prefix(1);
  }
  // Once the tokens are used up, the match holds only if the text is used up too, so patterns
  // match whole texts and not prefixes.
  return text.empty();
}

}  // namespace quillbox::config
