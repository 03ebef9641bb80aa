// Semantic versions ("0.1.2", "1.0.0-beta.2+build.5"), parsed strictly: three numeric parts
// without leading zeros, an optional pre-release after '-' and build metadata after '+', each a
// dot-separated list of non-empty identifiers of ASCII letters, digits and '-' (numeric
// pre-release identifiers without leading zeros).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillbox::config {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;  // without the '-'
  std::string build;        // without the '+'

  bool operator==(const SemVer&) const = default;
  std::string to_string() const;
};

Result<SemVer> parse_semver(std::string_view text);

}  // namespace quillbox::config
