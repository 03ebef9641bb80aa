// The release manifest the updater reads at its endpoint: a JSON object
//
//   {"version": "2.0.0", "notes": "…", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/quillbox.tar.gz", "signature": "…"}}}
//
// "version" is required (a release version, see version.h); "notes" and "pub_date" are
// optional texts, kept as written. The archive of a target comes from "platforms" when it names
// the target, else from "url" and "signature" at the top level. Members the updater does not
// know are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/updater/version.h"

namespace quillbox::shell::update {

// The platform target of this build.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatformTarget = "linux-x86_64";
#else
#error "the updater knows no platform target name for this architecture"
#endif

struct ReleaseArchive {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct Manifest {
  ReleaseVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  nlohmann::json platforms = nlohmann::json::object();  // target → {url, signature}
  nlohmann::json top_level = nlohmann::json::object();  // {url, signature} when present
};

// Reads the manifest's shape and version; the error says what is wrong.
Result<Manifest> parse_manifest(std::string_view json);

// The archive the manifest names for `target`.
Result<ReleaseArchive> archive_for(const Manifest& manifest, std::string_view target);

}  // namespace quillbox::shell::update
