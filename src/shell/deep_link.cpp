/*
 * Reads the deep-link schemes out of the component settings and picks from the process arguments
 * those whose URL scheme is one of them. Both sides are lower-cased, so a plain equality test
 * compares schemes without regard to case.
 */
#include "shell/deep_link.h"

#include <algorithm>
#include <cctype>

namespace quillbox::shell {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scheme of `arg` when it starts like an absolute URL, lower-cased; empty otherwise.
std::string scheme_of(const std::string& arg) {
  if (arg.empty() || !std::isalpha(static_cast<unsigned char>(arg[0]))) return {};
  for (size_t i = 1; i < arg.size(); ++i) {
    const auto c = static_cast<unsigned char>(arg[i]);
    if (c == ':') return lower(arg.substr(0, i));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

}  // namespace

std::vector<std::string> deep_link_schemes(const Json& component_settings) {
  std::vector<std::string> out;
  if (!component_settings.is_object()) return out;
  auto dl = component_settings.find("deep-link");
  if (dl == component_settings.end() || !dl->is_object()) return out;
  auto desktop = dl->find("desktop");
  if (desktop == dl->end() || !desktop->is_object()) return out;
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end()) return out;
  // A lone text is taken as it is; in an array, entries that are not non-empty texts are skipped.
  if (schemes->is_string()) {
    out.push_back(lower(schemes->get<std::string>()));
  } else if (schemes->is_array()) {
    for (const Json& s : *schemes) {
      if (s.is_string() && !s.get<std::string>().empty())
        out.push_back(lower(s.get<std::string>()));
    }
  }
  return out;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  // Index 0, the program path, is never examined; repeated links are all kept.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string scheme = scheme_of(argv[i]);
    if (!scheme.empty() && std::find(schemes.begin(), schemes.end(), scheme) != schemes.end()) {
      links.push_back(argv[i]);
    }
  }
  return links;
}

}  // namespace quillbox::shell
