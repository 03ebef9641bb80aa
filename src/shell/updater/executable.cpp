/*
 * Checks an update's first bytes and archive mode against what this build can run: the ELF magic,
 * 64-bit class, little-endian order, the machine chosen at compile time, an executable or
 * shared-object type, and the owner execute bit. Each failure returns its own reason under one
 * prefix.
 */
#include "shell/updater/executable.h"

#include <elf.h>

#include <cstring>

namespace quillbox::shell::update {

namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "the updater knows no ELF machine for this architecture"
#endif

Error not_runnable(const std::string& why) {
  return make_error("the new program cannot run on this machine: " + why);
}

}  // namespace

Result<void> check_executable(std::string_view head, unsigned mode) {
  if (head.size() < SELFMAG || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) {
    return not_runnable("it is not an ELF executable");
  }
  // The magic is tested first, so a short non-ELF file gets the "not an ELF executable" reason.
  if (head.size() < sizeof(Elf64_Ehdr)) return not_runnable("its ELF header is cut short");
  Elf64_Ehdr header;
  // Copying into a local avoids reading the buffer, which may be unaligned, as a struct.
  std::memcpy(&header, head.data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return not_runnable("it is not a 64-bit program");
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return not_runnable("it is not a little-endian program");
  }
  if (header.e_machine != kMachine) {
    return not_runnable("it is built for another architecture (ELF machine " +
                        std::to_string(header.e_machine) + ", this machine is " +
                        std::to_string(kMachine) + ")");
  }
  // ET_DYN is accepted because position-independent executables carry that type.
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return not_runnable("it is not an executable program (ELF type " +
                        std::to_string(header.e_type) + ")");
  }
  // 0100 is the owner execute bit.
  if ((mode & 0100) == 0) return not_runnable("it is not marked executable");
  return ok();
}

}  // namespace quillbox::shell::update
