// Release versions as the update manifest and the compiled configuration write them: semantic
// versions (major.minor.patch, an optional pre-release after '-', optional build metadata after
// '+'), with one optional leading "v" ("v2.0.0" is 2.0.0).
//
// Parsing is strict: numeric parts without leading zeros, identifiers of ASCII letters, digits
// and '-', none empty, numeric pre-release identifiers without leading zeros. Ordering is
// semantic-version precedence: numeric parts first, a pre-release sorts before its release,
// pre-release identifiers are compared one by one (numbers numerically and below words, words
// in ASCII order, a shorter list first when all shared ones are equal); build metadata is
// ignored.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillbox::shell::update {

struct ReleaseVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers, without the dots
  std::string build;                     // without the '+'
  std::string text;                      // as written, without the leading "v"

  // Precedence; build metadata takes no part in it.
  std::strong_ordering operator<=>(const ReleaseVersion& other) const;
  bool operator==(const ReleaseVersion& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }
};

// Reads a version; the error names the text and what is wrong with it.
Result<ReleaseVersion> parse_release_version(std::string_view text);

}  // namespace quillbox::shell::update
