// The role names this program's callers ask of an accessible, from AT-SPI's role and states.
#pragma once

#include <atspi/atspi-constants.h>

#include <cstdint>
#include <string>

namespace quillbox::platform::linux_os::atspi {

// Whether `state` is among `states` (AT-SPI's two 32-bit words as one set).
inline bool has_state(uint64_t states, AtspiStateType state) {
  return (states >> static_cast<unsigned>(state)) & 1u;
}

// The Mac's role name for an AT-SPI role and state set.
std::string role_name(uint32_t role, uint64_t states);

}  // namespace quillbox::platform::linux_os::atspi
