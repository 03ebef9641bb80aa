// Whether an update's executable is one this machine can run: an ELF file of this machine's
// class (64-bit), byte order and architecture, of an executable type (a fixed-address or a
// position-independent executable), marked executable for its owner in the archive. Checked
// before an update is offered and again before an install renames it over the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillbox::shell::update {

// The ELF header's size in a 64-bit file: all the check reads of the file.
inline constexpr size_t kElfHeaderBytes = 64;

// `head` is the file's beginning (at least kElfHeaderBytes when the file is that long), `mode`
// its permission bits in the archive. The error says what the file is not.
Result<void> check_executable(std::string_view head, unsigned mode);

// Keeps what check_executable needs while an executable is read piece by piece.
class ExecutableHead {
 public:
  void begin(unsigned mode) {
    mode_ = mode;
    head_.clear();
  }
  void take(std::string_view bytes) {
    if (head_.size() < kElfHeaderBytes)
      head_.append(bytes.substr(0, kElfHeaderBytes - head_.size()));
  }
  Result<void> check() const { return check_executable(head_, mode_); }

 private:
  unsigned mode_ = 0;
  std::string head_;
};

}  // namespace quillbox::shell::update
