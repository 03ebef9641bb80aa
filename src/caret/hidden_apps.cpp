#include "caret/hidden_apps.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <optional>
#include <string>

namespace quillbox::caret {

namespace {

// The full Unicode lower-case mapping, without any language's special rules.
std::string full_lower(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool prefix_matches(std::string_view pattern, const std::string& lowered_bundle_id) {
  return std::string_view(lowered_bundle_id).starts_with(full_lower(pattern));
}

}  // namespace

bool hidden_app_matches(std::string_view id, std::string_view bundle_id) {
  if (id.ends_with('*')) {
    id.remove_suffix(1);
    return prefix_matches(id, full_lower(bundle_id));
  }
  return ascii_case_equal(id, bundle_id);
}

bool is_hidden_app(const std::vector<HiddenApp>& hidden, std::string_view bundle_id) {
  std::optional<std::string> lowered;  // the identifier lower-cased, made once when needed
  for (const HiddenApp& entry : hidden) {
    std::string_view id = entry.id;
    if (id.ends_with('*')) {
      id.remove_suffix(1);
      if (!lowered) lowered = full_lower(bundle_id);
      if (prefix_matches(id, *lowered)) return true;
    } else if (ascii_case_equal(id, bundle_id)) {
      return true;
    }
  }
  return false;
}

}  // namespace quillbox::caret
