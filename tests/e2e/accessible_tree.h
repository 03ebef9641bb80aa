// The program's windows as assistive tools read them over AT-SPI: the elements under an
// application's root (the web pages' elements included, which live in the web process's own
// connection), each with its role, name, states and actions, and a press through an action.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/atspi_dbus.h"

namespace quillbox::e2e {

struct AccessibleNode {
  platform::linux_os::atspi::ObjectRef ref;
  uint32_t role = 0;  // AT-SPI's role number (atspi-constants.h)
  uint64_t states = 0;
  std::string name;
  std::vector<std::string> actions;  // the Action interface's names, in order
  std::vector<size_t> ancestors;     // indices of the enclosing nodes, outermost first
  bool has_state(uint32_t state) const { return (states >> state) & 1u; }
};

class AccessibleTree {
 public:
  // On the session's accessibility bus; `ok()` is false when there is none.
  AccessibleTree();
  bool ok() const { return bus_ != nullptr; }

  // The root of the application whose process is `pid`, once the registry lists it.
  std::optional<platform::linux_os::atspi::ObjectRef> application(pid_t pid) const;
  // Every element under `root`, depth first, at most `limit`.
  std::vector<AccessibleNode> read(const platform::linux_os::atspi::ObjectRef& root,
                                   size_t limit = 5000) const;
  // Runs the element's action named `action`; false when it has none such or the call failed.
  bool press(const AccessibleNode& node, const std::string& action) const;
  // The element's whole text through its Text interface, or none.
  std::optional<std::string> text(const platform::linux_os::atspi::ObjectRef& ref) const;

 private:
  platform::linux_os::atspi::ConnectionPtr bus_;
};

}  // namespace quillbox::e2e
