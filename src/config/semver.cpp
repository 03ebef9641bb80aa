/*
 * Parses a version by peeling it from the right: first build metadata after the first '+', then a
 * pre-release after the first '-' of what remains, then exactly three dot-separated numbers.
 * parse_number checks each number and check_identifiers each dotted list. Every error goes through
 * bad, which quotes the whole input, and to_string writes the parts back in the same layout.
 */
#include "config/semver.h"

#include <limits>

namespace quillbox::config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Error bad(std::string_view text, std::string_view why) {
  return make_error("invalid semantic version \"" + std::string(text) + "\": " + std::string(why));
}

// The overflow test runs before each multiply. For 18446744073709551615 the last step has value
// 1844674407370955161 and digit 5, equal to (max - 5) / 10, so it is accepted; a final digit 6
// gives a bound of 1844674407370955160 and is refused.
Result<uint64_t> parse_number(std::string_view full, std::string_view part, const char* name) {
  if (part.empty()) return bad(full, std::string(name) + " part is empty");
  // A lone "0" passes; only a zero followed by more digits is refused.
  if (part.size() > 1 && part.front() == '0') {
    return bad(full, std::string(name) + " part has a leading zero");
  }
  uint64_t value = 0;
  for (char c : part) {
    if (!is_digit(c)) return bad(full, std::string(name) + " part is not a number");
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return bad(full, std::string(name) + " part is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Checks a dot-separated list of identifiers; `numeric_rule` forbids leading zeros in
// identifiers made only of digits (pre-release only).
Result<void> check_identifiers(std::string_view full, std::string_view list, const char* name,
                               bool numeric_rule) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = list.find('.', start);
    const std::string_view ident =
        list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty list, a leading or trailing dot and two dots in a row all produce an empty
    // identifier, so "0.1.2-" and "0.1.2-a..b" fail here.
    if (ident.empty()) return bad(full, std::string(name) + " has an empty identifier");
    bool all_digits = true;
    for (char c : ident) {
      if (!is_ident_char(c)) return bad(full, std::string(name) + " has an invalid character");
      all_digits = all_digits && is_digit(c);
    }
    if (numeric_rule && all_digits && ident.size() > 1 && ident.front() == '0') {
      return bad(full, std::string(name) + " has a numeric identifier with a leading zero");
    }
    if (dot == std::string_view::npos) return ok();
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  std::string_view rest = text;
  std::string_view build;
  // has_build tells "0.1.2+" (an empty build, refused later) apart from a version with no build at
  // all; has_pre does the same for '-'.
  bool has_build = false;
  // Splitting off '+' first keeps a dash inside build metadata from being read as a pre-release.
  // Because only the first dash is used, "alpha-1" stays whole, and "-1.0.0" leaves an empty core
  // that fails the dot check.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  std::string_view pre;
  bool has_pre = false;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  const std::size_t dot1 = rest.find('.');
  const std::size_t dot2 =
      dot1 == std::string_view::npos ? std::string_view::npos : rest.find('.', dot1 + 1);
  // Exactly two dots are required; no dot, one dot, or a third dot after the second all fail.
  if (dot2 == std::string_view::npos || rest.find('.', dot2 + 1) != std::string_view::npos) {
    return bad(text, "expected major.minor.patch");
  }
  SemVer v;
  auto major = parse_number(text, rest.substr(0, dot1), "major");
  if (!major) return major.error();
  auto minor = parse_number(text, rest.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
  if (!minor) return minor.error();
  auto patch = parse_number(text, rest.substr(dot2 + 1), "patch");
  if (!patch) return patch.error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    if (auto checked = check_identifiers(text, pre, "pre-release", true); !checked) {
      return checked.error();
    }
    v.pre_release = std::string(pre);
  }
  if (has_build) {
    if (auto checked = check_identifiers(text, build, "build metadata", false); !checked) {
      return checked.error();
    }
    v.build = std::string(build);
  }
  return v;
}

}  // namespace quillbox::config
