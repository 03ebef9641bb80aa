// Fuzzes the updater's reading of what the release server sends: the manifest text, the archive
// it names, the signature text (checked against the program's compiled public key) and the
// trusted comment's version. Input: a selector byte, then the text. Properties: nothing
// crashes; a manifest that parses gives an archive or an error with a message; a random
// signature never verifies.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/updater/manifest.h"
#include "shell/updater/minisign.h"

namespace update = quillbox::shell::update;

namespace {

// The release public key in its compiled form: base64 of keys/quillbox-update.pub.
const update::PublicKey& key() {
  static const update::PublicKey k = [] {
    auto parsed = update::parse_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODE2MjlBRTJGMUJCM0RENwpSV1RYUGJ2eDRwcG"
        "lnWjFpbWVkdGRhNll0cWliQTBHNkQyUEJ5SzQwQmIreXgxdkpadHBzcWxxSwo=");
    if (!parsed) std::abort();
    return parsed.value();
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const uint8_t mode = provider.ConsumeIntegral<uint8_t>() % 3;
  if (mode == 0) {
    const std::string text = provider.ConsumeRemainingBytesAsString();
    quillbox::Result<update::Manifest> manifest = update::parse_manifest(text);
    if (!manifest) {
      if (manifest.error().message.empty()) std::abort();
      return 0;
    }
    auto archive = update::archive_for(manifest.value(), update::kPlatformTarget);
    if (!archive && archive.error().message.empty()) std::abort();
  } else if (mode == 1) {
    const std::string signed_data = provider.ConsumeRandomLengthString(256);
    const std::string version = provider.ConsumeRandomLengthString(16);
    const std::string signature = provider.ConsumeRemainingBytesAsString();
    if (update::verify_signature(signed_data, signature, key(), version)) std::abort();
  } else {
    const std::string text = provider.ConsumeRemainingBytesAsString();
    (void)update::parse_public_key(text);
    (void)update::trusted_comment_version(text);
  }
  return 0;
}
