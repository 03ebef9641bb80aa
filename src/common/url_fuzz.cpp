// Fuzzes the URL check and the deep-link payload reader: neither may crash, and a payload that
// is accepted holds only strings that the URL check accepts on their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quillbox::is_absolute_url(text);
  std::vector<std::string> urls;
  if (quillbox::read_deep_link_payload(text, &urls)) {
    for (const std::string& url : urls) {
      if (!quillbox::is_absolute_url(url)) std::abort();
    }
  }
  return 0;
}
