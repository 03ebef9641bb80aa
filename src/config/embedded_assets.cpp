/*
 * Serves files from a path-sorted table of Brotli streams. find binary-searches for the exact
 * path, get decompresses the found entry through brotli_decompress, and page_script_hashes copies
 * each page script's policy hash into an owned string.
 */
#include "config/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace quillbox::config {

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view path) const {
  // lower_bound needs entries_ sorted with the same < as this lambda; it stops at the first entry
  // not less than path, so an exact match still has to be checked.
  const auto it = std::lower_bound(
      entries_.begin(), entries_.end(), path,
      [](const EmbeddedAsset& entry, std::string_view p) { return entry.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (!entry) return std::nullopt;
  auto bytes = brotli_decompress(entry->brotli, entry->size);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::string> EmbeddedAssetTable::page_script_hashes() const {
  std::vector<std::string> hashes;
  for (const EmbeddedPageScript& script : page_scripts_) hashes.emplace_back(script.csp_hash);
  return hashes;
}

Result<std::string> brotli_decompress(std::string_view stream, std::size_t size) {
  // One spare byte of room tells a stream that is longer than recorded from an exact one.
  std::string out(size + 1, '\0');
  std::size_t decoded = out.size();
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                              &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS)
    return make_error("corrupt Brotli stream, or longer than recorded");
  // Size 4 with a stream of 5 bytes fits the 5-byte buffer, gives decoded 5 and is rejected here;
  // a stream of 6 or more bytes overflows the buffer and fails above.
  if (decoded != size) {
    return make_error("Brotli stream gives " + std::to_string(decoded) + " bytes, expected " +
                      std::to_string(size));
  }
  out.resize(size);
  return out;
}

}  // namespace quillbox::config
