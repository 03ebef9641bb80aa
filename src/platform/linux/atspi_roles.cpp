#include "platform/linux/atspi_roles.h"

namespace quillbox::platform::linux_os::atspi {

std::string role_name(uint32_t role, uint64_t states) {
  const bool single = has_state(states, ATSPI_STATE_SINGLE_LINE);
  const bool multi = has_state(states, ATSPI_STATE_MULTI_LINE);
  const bool editable = has_state(states, ATSPI_STATE_EDITABLE);
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "AXTextField";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_EDITBAR:
      return multi ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_TEXT:
      return single ? "AXTextField" : "AXTextArea";
    case ATSPI_ROLE_TERMINAL:
      // Not a text area here: the paste-back and copy keys are Ctrl+V, Ctrl+A and Ctrl+C, which
      // a terminal passes to the program in it (Ctrl+C interrupts it).
      return "AXGroup";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXComboBox";
    case ATSPI_ROLE_SPIN_BUTTON:
      return editable ? "AXTextField" : "AXIncrementor";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
      return editable ? "AXTextArea" : "AXStaticText";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "AXButton";
    case ATSPI_ROLE_CHECK_BOX:
      return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "AXRadioButton";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    case ATSPI_ROLE_MENU_BAR:
      return "AXMenuBar";
    case ATSPI_ROLE_MENU:
      return "AXMenu";
    case ATSPI_ROLE_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "AXList";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
      return "AXTable";
    case ATSPI_ROLE_SCROLL_PANE:
      return "AXScrollArea";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return editable ? "AXTextArea" : "AXWebArea";
    default:
      // Paragraphs, sections and documents are text areas where the user can type in them.
      return editable ? (single ? "AXTextField" : "AXTextArea") : "AXGroup";
  }
}

}  // namespace quillbox::platform::linux_os::atspi
