// Fuzzes the settings reader. Property: a text that is accepted, written and read again gives
// an equal record, and writing that record again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillbox::Result<quillbox::Settings> first = quillbox::parse_settings(text);
  if (!first.ok()) return 0;
  std::string written = quillbox::serialize_settings(*first);
  quillbox::Result<quillbox::Settings> again = quillbox::parse_settings(written);
  if (!again.ok() || !(*again == *first)) std::abort();
  if (quillbox::serialize_settings(*again) != written) std::abort();
  return 0;
}
