// The embedded web assets: every file of the program's ui/ folder, Brotli-compressed when the
// program is built (tools/embed_assets) and decompressed each time one is served.
//
// A table is a view of constant data compiled into the program: entries sorted by path (bytes
// compared as unsigned), looked up by binary search on the exact path ("/chat.html",
// "/locales/de-CH.json"). There is no index page: "/" and any path the table does not hold find
// nothing. The table also carries the shell's page scripts (the scripts it installs in every
// page) with their content-security-policy hashes, and per page the hashes of its inline
// scripts.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillbox::config {

struct EmbeddedAsset {
  std::string_view path;    // "/chat.html"
  std::string_view brotli;  // the stored Brotli stream
  std::size_t size = 0;     // bytes once decompressed
};

struct EmbeddedPageScript {
  std::string_view name;      // the file's name, "shell.js"
  std::string_view brotli;    // the stored Brotli stream
  std::size_t size = 0;       // bytes once decompressed
  std::string_view csp_hash;  // "'sha256-<base64>'" of the script's bytes
};

struct InlineScriptHashes {
  std::string_view page;                     // "/chat.html"
  std::span<const std::string_view> hashes;  // "'sha256-<base64>'" each
};

class EmbeddedAssetTable {
 public:
  constexpr EmbeddedAssetTable() = default;
  constexpr EmbeddedAssetTable(std::span<const EmbeddedAsset> entries,
                               std::span<const EmbeddedPageScript> page_scripts,
                               std::span<const InlineScriptHashes> inline_script_hashes)
      : entries_(entries), page_scripts_(page_scripts), inline_(inline_script_hashes) {}

  // The entry stored under exactly `path`, or nullptr.
  const EmbeddedAsset* find(std::string_view path) const;
  // The decompressed bytes of the file at `path`; nothing when the table does not hold it or
  // its stored stream does not decompress to the recorded size.
  std::optional<std::string> get(std::string_view path) const;

  std::span<const EmbeddedAsset> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  std::span<const EmbeddedPageScript> page_scripts() const { return page_scripts_; }
  // The policy hashes of the page scripts, in their order.
  std::vector<std::string> page_script_hashes() const;
  std::span<const InlineScriptHashes> inline_script_hashes() const { return inline_; }

 private:
  std::span<const EmbeddedAsset> entries_;
  std::span<const EmbeddedPageScript> page_scripts_;
  std::span<const InlineScriptHashes> inline_;
};

// Decompresses a stored Brotli stream that must give exactly `size` bytes.
Result<std::string> brotli_decompress(std::string_view stream, std::size_t size);

// The program's table, generated from ui/ and the shell's page scripts at build time.
const EmbeddedAssetTable& embedded_assets();

}  // namespace quillbox::config
