// The Accessibility facility: whether this program may read other applications' user
// interface, the element of an application, and the attributes of elements.
//
// On the Mac this is the system's Accessibility interface. Here it is one of:
//   - sim::Desktop (tests): applications with focused text fields, laid out like real ones;
//   - the shipped Linux adapter, AT-SPI (linux/desktop_platform.h): trusted while the AT-SPI
//     registry answers, with the focused element, roles, text, selection and bounds of
//     applications that expose AT-SPI; no text markers, nothing settable (without a
//     registry it is untrusted and the program runs without caret tracking);
//   - the unavailable adapter (linux/linux_platform.h, kept for tests of the untrusted road):
//     never trusted, every request answers `AxError::api_disabled`.
//
// Ownership (see ax.h): a value written to an out parameter belongs to the caller; elements
// and parameters passed in are borrowed. Out parameters are written only on success, so the
// caller sets them to null beforehand.
//
// Threads: every member may be called from any thread at once. A request blocks until the
// other application answers or the element's messaging timeout runs out.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/ax.h"

namespace quillbox::platform::ax {

// The answer of an attribute request. Only `success` (0) carries a value.
enum class AxError : int32_t {
  success = 0,
  failure = 1,                // a system error with no more precise code
  illegal_argument = 2,       // a parameter of the wrong kind or out of range
  invalid_element = 3,        // the element no longer exists
  cannot_complete = 4,        // the application did not answer (busy, gone, timed out)
  attribute_unsupported = 5,  // the element has no such attribute
  parameterized_attribute_unsupported = 6,  // the element has no such parameterised attribute
  no_value = 7,                             // the attribute exists but has no value now
  api_disabled = 8,                         // this program is not trusted, or there is no facility
  not_implemented = 9,                      // the application does not implement accessibility
};

// The private function that answers a new text marker for the end of a text-marker range, or
// null. The answer belongs to the caller. Valid for the life of the process.
using EndMarkerFunction = std::function<Ref(const Ref& text_marker_range)>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this program is trusted to use the Accessibility interface now.
  virtual bool is_process_trusted() = 0;
  // The same answer; with `prompt` true the system shows its own prompt asking the user to
  // trust the program when it is not trusted yet (no prompt when it already is).
  virtual bool is_process_trusted_with_options(bool prompt) = 0;

  // The element of the application with process id `pid` (owned by the caller), or null when
  // it cannot be made. Making one does not check that the process exists: requests on the
  // element of a process that is not running answer an error.
  virtual Ref create_application(int32_t pid) = 0;

  // How long a request on `element` (and on elements read from it) may wait for its
  // application; 0 restores the system default.
  virtual AxError set_messaging_timeout(const Ref& element, float seconds) = 0;

  // Reads `attribute` (UTF-8 name, e.g. "AXFocusedUIElement") of `element` into `value`.
  virtual AxError copy_attribute_value(const Ref& element, std::string_view attribute,
                                       Ref& value) = 0;
  // Reads the parameterised `attribute` of `element` for `parameter` into `value`.
  virtual AxError copy_parameterized_attribute_value(const Ref& element, std::string_view attribute,
                                                     const Ref& parameter, Ref& value) = 0;
  // Sets `attribute` of `element` to `value`.
  virtual AxError set_attribute_value(const Ref& element, std::string_view attribute,
                                      const Ref& value) = 0;
  // Whether `attribute` of `element` can be set; `settable` is written only on success.
  virtual AxError is_attribute_settable(const Ref& element, std::string_view attribute,
                                        bool& settable) = 0;

  // New values (owned by the caller), or null when one cannot be made.
  virtual Ref create_value(const Point& point) = 0;  // value kind 1
  virtual Ref create_value(const Size& size) = 0;    // value kind 2
  virtual Ref create_value(const Rect& rect) = 0;    // value kind 3
  virtual Ref create_value(const Range& range) = 0;  // value kind 4
  // The shared boolean values (true / false); a caller holds and releases them like any other.
  virtual Ref create_boolean(bool value) = 0;

  // Looks the private end-marker function up by name in the loaded system libraries. Each
  // call is one lookup; an empty function means the system does not have it. The program
  // looks it up once per process and keeps the answer, including an empty one.
  virtual EndMarkerFunction lookup_end_marker_function() = 0;
};

// The attribute names the program uses.
namespace attr {
inline constexpr std::string_view focused_ui_element = "AXFocusedUIElement";
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view subrole = "AXSubrole";
inline constexpr std::string_view editable_ancestor = "AXEditableAncestor";
inline constexpr std::string_view position = "AXPosition";
inline constexpr std::string_view size = "AXSize";
inline constexpr std::string_view selected_text_range = "AXSelectedTextRange";
inline constexpr std::string_view value = "AXValue";
inline constexpr std::string_view selected_text = "AXSelectedText";
inline constexpr std::string_view selected_text_marker_range = "AXSelectedTextMarkerRange";
inline constexpr std::string_view bounds_for_range = "AXBoundsForRange";
inline constexpr std::string_view bounds_for_text_marker_range = "AXBoundsForTextMarkerRange";
inline constexpr std::string_view right_line_text_marker_range_for_text_marker =
    "AXRightLineTextMarkerRangeForTextMarker";
inline constexpr std::string_view manual_accessibility = "AXManualAccessibility";
inline constexpr std::string_view enhanced_user_interface = "AXEnhancedUserInterface";
inline constexpr std::string_view frontmost = "AXFrontmost";
// A boolean: whether the element's "AXValue" is all the text that select-all selects in it.
// False for a part of a larger editable text (one paragraph of a document), where Cmd+A selects
// more than the element holds. An element that does not answer it is a field of its own.
inline constexpr std::string_view value_is_whole_text = "AXValueIsWholeText";
}  // namespace attr

// Role and subrole texts the program tests for.
namespace role {
inline constexpr std::string_view text_field = "AXTextField";
inline constexpr std::string_view text_area = "AXTextArea";
inline constexpr std::string_view combo_box = "AXComboBox";
inline constexpr std::string_view search_field = "AXSearchField";
inline constexpr std::string_view secure_text_field = "AXSecureTextField";  // a subrole
}  // namespace role

}  // namespace quillbox::platform::ax
