/*
 * Reads semantic versions strictly and orders them by precedence. parse_release_version first
 * splits off build metadata after the first '+', then the pre-release after the first '-' of what
 * remains, and then requires exactly three dot-separated numbers. split keeps empty pieces, so
 * is_identifier and read_number reject empty parts such as "1..2" or a trailing '-'. operator<=>
 * compares the numbers, then applies the rule that a release outranks its pre-releases, then
 * compares identifiers through compare_identifier. Every parse error goes through bad, so all
 * messages share the "is not a version" wording.
 */
#include "shell/updater/version.h"

#include <algorithm>
#include <charconv>

namespace quillbox::shell::update {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits, no leading zero (except "0" itself), fits 64 bits.
bool read_number(std::string_view s, uint64_t& out) {
  // "0" passes but "01" doesn't. from_chars reports an out-of-range error for
  // 18446744073709551616, so values over 64 bits fail too.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty pieces are kept: "a..b" gives {"a", "", "b"}, "a." gives {"a", ""}, and "" gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

Error bad(std::string_view text, std::string_view why) {
  return make_error("`" + std::string(text) + "` is not a version: " + std::string(why));
}

// Two numeric identifiers have no leading zeros, so the shorter one is smaller ("2" < "10"). Equal
// lengths compare digit by digit. A number always sorts below a word, and two words compare in
// ASCII order, so "alpha" < "beta".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // Without leading zeros, a longer number is the greater one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A release is greater than any of its pre-releases.
  if (pre_release.empty() || other.pre_release.empty()) {
    return other.pre_release.size() == pre_release.size() ? std::strong_ordering::equal
           : pre_release.empty()                          ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
  }
  const size_t shared = std::min(pre_release.size(), other.pre_release.size());
  for (size_t i = 0; i < shared; ++i) {
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list wins, so alpha < alpha.1.
  return pre_release.size() <=> other.pre_release.size();
}

Result<ReleaseVersion> parse_release_version(std::string_view text) {
  std::string_view rest = text;
  // Only one "v" is removed. "vv2.0.0" keeps a "v" in its major part and fails there.
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  ReleaseVersion v;
  v.text = std::string(rest);

  // Everything after the first '+' is build metadata, and its identifiers may contain '-'.
  // Removing it first keeps a '-' inside it from being read as a pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : split(build, '.')) {
      if (!is_identifier(id)) return bad(text, "malformed build metadata");
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first '-' starts the pre-release, so "1.0.0-a-b" has the one identifier "a-b". "-1.0.0"
  // leaves an empty core that fails the three-part check.
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(id)) return bad(text, "malformed pre-release");
      if (is_digits(id) && id.size() > 1 && id[0] == '0') {
        return bad(text, "a numeric pre-release identifier has a leading zero");
      }
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) return bad(text, "it needs major.minor.patch");
  if (!read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch)) {
    return bad(text, "major, minor and patch must be numbers without leading zeros");
  }
  return v;
}

}  // namespace quillbox::shell::update
