#include "common/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace quillbox {
namespace {

using Cp = char32_t;
using Cps = std::u32string;
constexpr Cp kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------------------------
// UTF-8

// Decodes well-formed UTF-8; false on any ill-formed sequence.
bool decode_utf8(std::string_view s, Cps* out) {
  out->clear();
  out->reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = utf8_sequence_at(s, i);
    if (len == 0) return false;
    out->push_back(utf8_decode_at(s, i, len));
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Code point classes

bool is_alpha(Cp c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(Cp c) { return c >= '0' && c <= '9'; }
bool is_hex(Cp c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(Cp c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
Cp to_lower(Cp c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool is_forbidden_host(Cp c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(Cp c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_special_scheme(std::u32string_view s) {
  return s == U"http" || s == U"https" || s == U"ws" || s == U"wss" || s == U"ftp" || s == U"file";
}

// ---------------------------------------------------------------------------------------------
// IPv6

bool parse_ipv6(std::u32string_view in) {
  std::array<unsigned, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compress) return false;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= static_cast<size_t>(length);
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (!is_digit(at(p))) return false;
        while (is_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return false;
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return false;
          ++p;
        }
        address[static_cast<size_t>(piece)] = address[static_cast<size_t>(piece)] * 0x100 + *v4;
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return false;
    } else if (at(p) != kEof) {
      return false;
    }
    address[static_cast<size_t>(piece)] = value;
    ++piece;
  }
  return compress.has_value() || piece == 8;
}

// ---------------------------------------------------------------------------------------------
// IPv4

struct Ipv4Number {
  bool ok = false;
  uint64_t value = 0;  // saturates above 2^32
};

Ipv4Number parse_ipv4_number(std::string_view in) {
  if (in.empty()) return {};
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  Ipv4Number n{true, 0};
  for (char ch : in) {
    Cp c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return {};
    }
    n.value = n.value * radix + digit;
    if (n.value > (uint64_t{1} << 32)) n.value = (uint64_t{1} << 32) + 1;
  }
  return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).ok;
}

bool parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    Ipv4Number n = parse_ipv4_number(part);
    if (!n.ok) return false;
    numbers.push_back(n.value);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  return numbers.back() < (uint64_t{1} << (8 * (5 - numbers.size())));
}

// ---------------------------------------------------------------------------------------------
// Hosts

const UIDNA* uts46() {
  struct Closer {
    void operator()(UIDNA* p) const { uidna_close(p); }
  };
  static const std::unique_ptr<UIDNA, Closer> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &err);
    return std::unique_ptr<UIDNA, Closer>(U_SUCCESS(err) ? p : nullptr);
  }();
  return idna.get();
}

// UTS #46 ToASCII of a non-ASCII (or "xn--") domain; nullopt on failure.
std::optional<std::string> idna_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  // CheckHyphens and VerifyDnsLength are off.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// The host parser for a special URL's host (not opaque).
bool parse_domain_host(std::u32string_view input) {
  // Percent-decode the UTF-8 form of the input.
  std::string encoded;
  for (Cp c : input) append_utf8(&encoded, c);
  std::string bytes;
  bytes.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && is_hex(Cp(encoded[i + 1])) &&
        is_hex(Cp(encoded[i + 2]))) {
      bytes.push_back(
          static_cast<char>(hex_value(Cp(encoded[i + 1])) * 16 + hex_value(Cp(encoded[i + 2]))));
      i += 2;
    } else {
      bytes.push_back(encoded[i]);
    }
  }
  // UTF-8 decode without BOM: ill-formed bytes become U+FFFD, which UTS #46 disallows, so they
  // fail here directly.
  Cps domain;
  if (!decode_utf8(bytes, &domain)) return false;

  bool ascii = true;
  for (Cp c : domain) ascii = ascii && c < 0x80;
  bool xn_label = false;
  for (std::string_view label : split_dots(bytes)) xn_label = xn_label || starts_with_xn(label);

  std::string result;
  if (ascii && !xn_label) {
    result.reserve(domain.size());
    for (Cp c : domain) result.push_back(static_cast<char>(to_lower(c)));
  } else {
    std::optional<std::string> mapped = idna_to_ascii(bytes);
    if (!mapped) return false;
    result = std::move(*mapped);
  }
  if (result.empty()) return false;
  for (char ch : result) {
    if (is_forbidden_domain(static_cast<unsigned char>(ch))) return false;
  }
  if (ends_in_a_number(result)) return parse_ipv4(result);
  return true;
}

bool parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return false;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (Cp c : input) {
      if (is_forbidden_host(c)) return false;
    }
    return true;
  }
  return parse_domain_host(input);
}

bool valid_port(std::u32string_view digits) {
  uint32_t value = 0;
  for (Cp c : digits) {
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The basic URL parser, with no base URL and no state override. Only the states that can fail
// are followed; once the path start, path, opaque path, query or fragment state is reached the
// parse succeeds.

class UrlChecker {
 public:
  explicit UrlChecker(std::u32string_view input) : in_(input) {}

  bool run() {
    // Scheme start and scheme states.
    if (!is_alpha(at(0))) return false;
    size_t p = 1;
    while (is_alpha(at(p)) || is_digit(at(p)) || at(p) == '+' || at(p) == '-' || at(p) == '.') {
      ++p;
    }
    if (at(p) != ':') return false;  // no scheme, and no base
    Cps scheme;
    for (size_t i = 0; i < p; ++i) scheme.push_back(to_lower(in_[i]));
    special_ = is_special_scheme(scheme);
    ++p;
    if (scheme == U"file") return file(p);
    if (special_) {
      // Special authority slashes and ignore-slashes states.
      while (at(p) == '/' || at(p) == '\\') ++p;
      return authority(p);
    }
    if (at(p) == '/' && at(p + 1) == '/') return authority(p + 2);
    return true;  // path or opaque path
  }

 private:
  Cp at(size_t i) const { return i < in_.size() ? in_[i] : kEof; }

  bool ends_authority(Cp c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  bool authority(size_t p) {
    size_t start = p;  // the host starts after the last '@'
    bool at_sign_seen = false;
    for (; !ends_authority(at(p)); ++p) {
      if (at(p) == '@') {
        at_sign_seen = true;
        start = p + 1;
      }
    }
    if (at_sign_seen && start == p) return false;
    return host(start, p);
  }

  // Host and port states over [p, end), where `end` ends the authority.
  bool host(size_t p, size_t end) {
    size_t start = p;
    bool inside_brackets = false;
    for (; p < end; ++p) {
      Cp c = in_[p];
      if (c == ':' && !inside_brackets) break;
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
    }
    std::u32string_view buffer(in_.data() + start, p - start);
    if (p < end) {  // a ':' before the port
      if (buffer.empty()) return false;
      if (!parse_host(buffer, !special_)) return false;
      std::u32string_view port(in_.data() + p + 1, end - p - 1);
      for (Cp c : port) {
        if (!is_digit(c)) return false;
      }
      return valid_port(port);
    }
    if (special_ && buffer.empty()) return false;
    return buffer.empty() || parse_host(buffer, !special_);
  }

  bool file(size_t p) {
    if (at(p) != '/' && at(p) != '\\') return true;  // path
    ++p;
    if (at(p) != '/' && at(p) != '\\') return true;  // path
    ++p;
    size_t start = p;
    while (!(at(p) == kEof || at(p) == '/' || at(p) == '\\' || at(p) == '?' || at(p) == '#')) {
      ++p;
    }
    std::u32string_view buffer(in_.data() + start, p - start);
    if (buffer.size() == 2 && is_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|')) {
      return true;  // a Windows drive letter, kept for the path
    }
    return buffer.empty() || parse_host(buffer, false);
  }

  std::u32string_view in_;
  bool special_ = false;
};

// ---------------------------------------------------------------------------------------------
// JSON

class PayloadReader {
 public:
  explicit PayloadReader(std::string_view s) : s_(s) {}

  bool read(std::vector<std::string>* out) {
    skip_ws();
    if (!take('[')) return false;
    skip_ws();
    if (!take(']')) {
      while (true) {
        skip_ws();
        std::string text;
        if (!read_string(&text)) return false;
        out->push_back(std::move(text));
        skip_ws();
        if (take(',')) continue;
        if (take(']')) break;
        return false;
      }
    }
    skip_ws();
    return p_ == s_.size();
  }

 private:
  void skip_ws() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) {
      ++p_;
    }
  }
  bool take(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool hex4(unsigned* v) {
    if (s_.size() - p_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      Cp c = static_cast<unsigned char>(s_[p_ + static_cast<size_t>(i)]);
      if (!is_hex(c)) return false;
      *v = *v * 16 + static_cast<unsigned>(hex_value(c));
    }
    p_ += 4;
    return true;
  }
  bool read_string(std::string* out) {
    if (!take('"')) return false;
    size_t raw_start = p_;
    while (true) {
      if (p_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"' || c == '\\' || c < 0x20) {
        const std::string_view raw = s_.substr(raw_start, p_ - raw_start);
        if (first_invalid_utf8(raw) != raw.size()) return false;
        out->append(raw);
        if (c < 0x20) return false;
        ++p_;
        if (c == '"') return true;
        if (p_ >= s_.size()) return false;
        char e = s_[p_++];
        switch (e) {
          case '"':
            out->push_back('"');
            break;
          case '\\':
            out->push_back('\\');
            break;
          case '/':
            out->push_back('/');
            break;
          case 'b':
            out->push_back('\b');
            break;
          case 'f':
            out->push_back('\f');
            break;
          case 'n':
            out->push_back('\n');
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'u': {
            unsigned cp = 0;
            if (!hex4(&cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              unsigned low = 0;
              if (!take('\\') || !take('u') || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return false;
        }
        raw_start = p_;
        continue;
      }
      ++p_;
    }
  }

  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

bool is_absolute_url(std::string_view input) {
  Cps cps;
  if (!decode_utf8(input, &cps)) return false;
  // Strip leading and trailing C0 control or space, then remove ASCII tab and newline.
  size_t begin = 0, end = cps.size();
  while (begin < end && cps[begin] <= 0x20) ++begin;
  while (end > begin && cps[end - 1] <= 0x20) --end;
  Cps cleaned;
  cleaned.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (cps[i] != 0x09 && cps[i] != 0x0A && cps[i] != 0x0D) cleaned.push_back(cps[i]);
  }
  return UrlChecker(cleaned).run();
}

bool read_deep_link_payload(std::string_view json, std::vector<std::string>* urls) {
  std::vector<std::string> found;
  if (!PayloadReader(json).read(&found)) return false;
  for (const std::string& url : found) {
    if (!is_absolute_url(url)) return false;
  }
  if (urls) *urls = std::move(found);
  return true;
}

}  // namespace quillbox
