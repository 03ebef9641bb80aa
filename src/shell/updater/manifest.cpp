/*
 * Turns the manifest text into a Manifest, then picks the archive for one platform target from it.
 * parse_manifest checks only the shape, the version and the optional texts; it copies "platforms"
 * and any top-level "url" and "signature" as raw JSON without checking them. archive_for checks
 * those entries later, for the one target it is asked about. A manifest whose entry for some other
 * target is broken can therefore still be used.
 */
#include "shell/updater/manifest.h"

#include "common/json_read.h"

namespace quillbox::shell::update {

namespace {

using nlohmann::json;

// Every shape error of the manifest gets this prefix, so the caller's message always says the
// manifest was at fault.
Error bad(std::string_view why) {
  return make_error("the update manifest is not valid: " + std::string(why));
}

// An optional text member: absent or null gives nothing; any other type is an error.
Result<std::optional<std::string>> optional_text(const json& object, const char* name) {
  auto found = object.find(name);
  // A member written as null counts as absent, so {"notes": null} gives a manifest without notes
  // rather than an error.
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return bad(std::string("\"") + name + "\" is not a text");
  return std::optional<std::string>(found->get<std::string>());
}

// Both members must be non-empty strings; `where` names the entry in the error, for example the
// "platforms" entry "linux-x86_64" or simply the manifest.
Result<ReleaseArchive> read_archive(const json& entry, std::string_view where) {
  if (!entry.is_object()) return bad(std::string(where) + " is not an object");
  auto url = entry.find("url");
  auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    return bad(std::string(where) + " has no \"url\" text");
  }
  if (signature == entry.end() || !signature->is_string() ||
      signature->get_ref<const std::string&>().empty()) {
    return bad(std::string(where) + " has no \"signature\" text");
  }
  return ReleaseArchive{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  // Bounded in depth: members of the manifest are copied, and a copy recurses once per level.
  std::optional<json> read = read_json(text);
  if (!read) return bad("it is not JSON");
  const json& doc = *read;
  if (!doc.is_object()) return bad("it is not a JSON object");

  Manifest manifest;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return bad("\"version\" is missing");
  // The version is required and must also parse as a release version; the parser's own message is
  // kept, with the manifest prefix added in front.
  Result<ReleaseVersion> parsed = parse_release_version(version->get_ref<const std::string&>());
  if (!parsed) return bad(parsed.error().message);
  manifest.version = std::move(parsed).value();

  Result<std::optional<std::string>> notes = optional_text(doc, "notes");
  if (!notes) return notes.error();
  manifest.notes = std::move(notes).value();
  Result<std::optional<std::string>> pub_date = optional_text(doc, "pub_date");
  if (!pub_date) return pub_date.error();
  manifest.pub_date = std::move(pub_date).value();

  // Only the object type is checked here; the entries under it are read by archive_for.
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return bad("\"platforms\" is not an object");
    manifest.platforms = *platforms;
  }
  // Just these two members are copied, and each one only when present, so a top_level holding only
  // "url" still counts as non-empty and fails in read_archive for lack of a signature.
  for (const char* name : {"url", "signature"}) {
    if (auto member = doc.find(name); member != doc.end()) manifest.top_level[name] = *member;
  }
  return manifest;
}

Result<ReleaseArchive> archive_for(const Manifest& manifest, std::string_view target) {
  const std::string key(target);
  // An entry for the target wins over the top-level pair, even when that entry is malformed; a
  // broken entry is an error and never falls back to the top level.
  if (auto entry = manifest.platforms.find(key); entry != manifest.platforms.end()) {
    return read_archive(*entry, "the \"platforms\" entry \"" + key + "\"");
  }
  if (!manifest.top_level.empty()) return read_archive(manifest.top_level, "the manifest");
  return make_error("the update manifest names no archive for " + key);
}

}  // namespace quillbox::shell::update
