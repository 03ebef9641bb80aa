// The update archive: a gzip-compressed tar archive that holds the program's executable and
// nothing else.
//
// Accepted: one entry, a regular file named "quillbox" (or "./quillbox"), in the ustar or GNU
// tar header format, followed by the end-of-archive marker (two zero blocks) and nothing but
// zero padding; one gzip member with nothing after it. Refused, each with its own error: an
// entry with an absolute path or a ".." step, a hard or symbolic link, a folder or any other
// kind of entry, extended (pax) or long-name headers, a second entry, a damaged header, a
// truncated or damaged stream, an executable larger than the limit, and an empty one.
//
// GNU tar writes such an archive with `tar -czf update.tar.gz -C <folder> quillbox`.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace quillbox::shell::update {

inline constexpr std::string_view kExecutableName = "quillbox";

// Receives the executable while the archive is read. begin() is called once, before any
// write(), when the entry has been accepted, with its size and permission bits; an error from
// either ends the reading with it.
class ExtractSink {
 public:
  virtual ~ExtractSink() = default;
  virtual Result<void> begin(uint64_t size, unsigned mode) = 0;
  virtual Result<void> write(std::string_view bytes) = 0;
};

// Reads `archive` and hands the executable's bytes to `sink`. The answer is success only when
// the whole archive was read and found to be as described above; on an error the sink may have
// received part of the executable, which the caller must then discard.
Result<void> extract_executable(std::string_view archive, uint64_t max_size, ExtractSink& sink);

// Reads the whole archive as an install would, without writing anything: success only when it
// is as described above and its executable is one this machine can run (executable.h).
Result<void> check_archive(std::string_view archive, uint64_t max_size);

}  // namespace quillbox::shell::update
