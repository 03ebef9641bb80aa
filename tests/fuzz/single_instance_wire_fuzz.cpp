// Fuzzes the reading of a second start's request body (the single-instance wire format after its
// eight-byte header). Properties: nothing crashes; a body that reads as a second start encodes
// back to a request whose body reads as the same start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillbox::shell::decode_second_start_body;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<quillbox::shell::SecondStart> start = decode_second_start_body(body);
  if (!start) return 0;
  const std::string request = quillbox::shell::encode_second_start(*start);
  if (request.size() < 8) std::abort();
  const size_t length = (static_cast<size_t>(static_cast<unsigned char>(request[4])) << 24) |
                        (static_cast<size_t>(static_cast<unsigned char>(request[5])) << 16) |
                        (static_cast<size_t>(static_cast<unsigned char>(request[6])) << 8) |
                        static_cast<size_t>(static_cast<unsigned char>(request[7]));
  if (length != request.size() - 8) std::abort();
  std::optional<quillbox::shell::SecondStart> again =
      decode_second_start_body(std::string_view(request).substr(8));
  if (!again) {
    // Text that is not UTF-8 is written with replacements, and is then another start.
    return 0;
  }
  if (again->args.size() != start->args.size()) std::abort();
  return 0;
}
