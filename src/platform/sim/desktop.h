// A simulated desktop for tests: running applications with focused text fields, a front
// application, the Accessibility interface over those fields, a pasteboard, synthetic keys
// that the front application acts on, a credential store and the privacy pane, all in memory.
//
// `platform()` gives the facilities of platform.h bound to this desktop; the program under
// test uses them exactly as it uses the real ones. The test drives the desktop through the
// members below (launch, focus, change text, inject failures) and reads back what the
// program did (keys posted, attributes set, values still held).
//
// Behaviour of a field (what a real text field answers):
//   - Layout: fixed-width glyphs. The text starts at the field's position plus the inset;
//     each UTF-16 unit takes one cell of `glyph_width` × `line_height`; a line holds
//     floor((width − 2 × inset_x) / glyph_width) cells (at least one) and wraps to the next
//     line when full; a line feed (U+000A) ends its line and takes a cell of width 0 right
//     after the line's last glyph.
//   - "AXBoundsForRange" {location, length}:
//       length > 0 inside the text: the smallest rectangle around the cells of the range
//         (one glyph's cell for one character; a range over several lines gives the box
//         around all its cells);
//       length 0 at 0 ≤ location ≤ n (n = the text's length): the insertion point, a
//         rectangle of width 0 and one line's height where the character at `location` starts
//         (at the end of the last line for n; at the start of the next line after a final line
//         feed). With `EmptyRangeBounds::zero_rect` a field answers {0, 0, 0, 0} here instead,
//         as many web and custom fields do;
//       location + length past n: success with the rectangle {0, 0, 0, 0} (no character, no
//         place), which callers must treat as unusable;
//       a negative location or length: `illegal_argument`.
//   - Text markers (when `text_markers` is on): "AXSelectedTextMarkerRange" answers the
//     selection as a text-marker range; "AXBoundsForTextMarkerRange" answers what
//     "AXBoundsForRange" answers for the same range; "AXRightLineTextMarkerRangeForTextMarker"
//     answers the range from the marker to the end of its visual line (a marker at a wrap
//     point belongs to the line that starts there); the end-marker function answers a marker
//     at the range's end.
//   - Keys, acted on by the front application's focused field on key down: Cmd+A selects all,
//     Cmd+C copies a non-empty selection to the pasteboard as plain text (nothing from a
//     secure field), Cmd+V replaces the selection with the pasteboard's plain text and puts
//     the insertion point after it. Without Command, A, C and V type "a", "c" and "v". Every
//     posted event is recorded, acted on or not.
//   - A paragraph of a document (`document` set) shows only its own text in every attribute,
//     as a word processor's paragraph does, and answers "AXValueIsWholeText" false. Cmd+A
//     selects the whole document (the field reports all of its own text selected); Cmd+C copies
//     the selected text of every paragraph, joined by line feeds; Cmd+V or typing replaces the
//     selection in every paragraph it reaches. A selection may start in the paragraph before
//     or end in the one after (`Document::before_selected`, `after_selected`).
//   - "AXSelectedTextRange" is settable while `selection_settable`: the selection becomes the
//     range, within the field alone.
//   - Activation: an application becomes frontmost at once, after its delay, or never, both
//     for `activate_with_options` and for setting "AXFrontmost" on its element.
//
// Every facility call is thread-safe (one lock per desktop) and deterministic for a given
// sequence of calls and clock readings. Misuse of the test-facing members (an unknown process
// id or field) throws std::invalid_argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace quillbox::platform::sim {

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;

// How an application answers a request to come to the front.
struct Activation {
  enum class Kind { immediate, delayed, never };
  Kind kind = Kind::immediate;
  std::chrono::milliseconds delay{0};

  static Activation immediate() { return {}; }
  static Activation after(std::chrono::milliseconds delay) { return {Kind::delayed, delay}; }
  static Activation never() { return {Kind::never, {}}; }
};

// A value that an attribute answers in place of its own.
struct NullValue {};       // success, but no value at all
struct AnotherElement {};  // an element that is not the one asked about (no attributes)
using FakeValue = std::variant<NullValue, bool, double, std::u16string, ax::Point, ax::Size,
                               ax::Rect, ax::Range, AnotherElement>;

// Replaces what one attribute (plain or parameterised, by name) answers: an error, or a value
// of the test's choice. For a set request only the error counts.
struct Override {
  ax::AxError error = ax::AxError::success;
  FakeValue value = NullValue{};

  static Override fail(ax::AxError error) { return {error, NullValue{}}; }
  static Override answer(FakeValue value) { return {ax::AxError::success, std::move(value)}; }
};
using Overrides = std::map<std::string, Override, std::less<>>;

struct Layout {
  double glyph_width = 8;
  double line_height = 16;
  double inset_x = 4;
  double inset_y = 4;
};

enum class EmptyRangeBounds {
  caret,      // the insertion point (width 0)
  zero_rect,  // {0, 0, 0, 0}
};

// The rest of a document that a field is one paragraph of: the text before and after it (other
// paragraphs, which no attribute of the field shows), and how far the selection reaches into
// them: the last `before_selected` units of `before`, the first `after_selected` of `after`.
struct Document {
  std::u16string before;
  std::u16string after;
  int64_t before_selected = 0;
  int64_t after_selected = 0;
  bool operator==(const Document&) const = default;
};

struct Field {
  std::optional<std::string> role = std::string("AXTextField");  // none: "AXRole" has no value
  std::optional<std::string> subrole;                            // e.g. "AXSecureTextField"
  bool has_value = true;  // false: "AXValue" and "AXSelectedText" have no value
  std::u16string text;
  ax::Range selection;  // answered as set, even when outside the text
  ax::Point position{100, 100};
  ax::Size size{300, 24};
  Layout layout;
  EmptyRangeBounds empty_range_bounds = EmptyRangeBounds::caret;
  bool text_markers = false;         // the text-marker attributes exist
  bool editable_ancestor = false;    // "AXEditableAncestor" answers an element
  bool selection_settable = true;    // "AXSelectedTextRange" can be set
  std::optional<Document> document;  // the field is one paragraph of this document
  Overrides overrides;
};

struct Application {
  int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
  Activation activation;
  bool element_fails = false;  // its application element cannot be made (null)
  Overrides overrides;         // on its application element
};

using FieldId = uint64_t;

struct PasteboardContent {
  enum class Kind { empty, text, other };
  Kind kind = Kind::empty;
  std::string data;  // the text, or a name of the other content ("image")
  bool operator==(const PasteboardContent&) const = default;
};

struct KeyRecord {
  VirtualKey key = 0;
  bool down = false;
  EventFlags flags = 0;
  EventTap tap = EventTap::hid;
  EventSourceState source_state = EventSourceState::hid_system;
  TimePoint time;
  std::optional<int32_t> front_pid;  // the application in front when it was posted
};

enum class CredentialOp { store, read, remove };

struct Options {
  int32_t own_pid = 1000;           // the program's own process id
  bool trusted = true;              // the Accessibility permission
  bool end_marker_function = true;  // the private end-marker function exists
  Clock clock;                      // default: std::chrono::steady_clock::now
};

class Desktop {
 public:
  explicit Desktop(Options options = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The facilities bound to this desktop. They keep its state alive.
  Platform platform() const;

  // --- applications ---
  // Starts an application (its process id must not be running). It is not put in front.
  void launch(Application app);
  // Ends an application: its elements stop answering, and it leaves the front.
  void quit(int32_t pid);
  // Puts an application (or nothing) in front at once, dropping any pending activation.
  void set_front(std::optional<int32_t> pid);
  std::optional<int32_t> front() const;
  void set_activation(int32_t pid, Activation activation);
  void set_application_override(int32_t pid, std::string_view attribute, Override value);

  // --- fields ---
  // Adds a field to a running application and focuses it there.
  FieldId add_field(int32_t pid, Field field);
  // Focuses a field of the application, or none (its "AXFocusedUIElement" has no value).
  void focus(int32_t pid, std::optional<FieldId> field);
  // Changes a field in place (text, selection, frame, overrides, ...). `change` runs under
  // the desktop's lock and must not call the desktop.
  void update_field(FieldId field, const std::function<void(Field&)>& change);
  Field field(FieldId field) const;

  // --- trust and the privacy pane ---
  void set_trusted(bool trusted);
  int trust_checks() const;           // calls of either trust question
  int trust_prompt_requests() const;  // trust questions that asked for the prompt
  int trust_prompts_shown() const;    // of those, the ones asked while not trusted
  int privacy_pane_requests() const;

  // --- pasteboard ---
  void set_pasteboard_available(bool available);
  void set_pasteboard(PasteboardContent content);
  PasteboardContent pasteboard() const;
  // While set, every write fails with this text and changes nothing.
  void set_pasteboard_write_error(std::optional<std::string> error);
  int pasteboard_writes() const;  // successful writes
  int pasteboard_clears() const;

  // --- keys ---
  void set_event_source_fails(bool fails);
  void set_key_event_fails(bool fails);
  std::vector<KeyRecord> keys() const;
  long outstanding_event_objects() const;  // event sources and key events still held

  // --- credential store ---
  std::optional<std::string> stored_token() const;
  void set_stored_token(std::optional<std::string> token);
  // While set, that operation fails with this text and changes nothing.
  void set_credential_error(CredentialOp op, std::optional<std::string> error);

  // --- what the program did ---
  // Accessibility objects made by this desktop that are still held by someone.
  long outstanding_values() const;
  int end_marker_lookups() const;
  // Requests (copy or parameterised copy) of an attribute, on any element.
  int attribute_requests(std::string_view attribute) const;
  // Set requests of an attribute on the application element of `pid`, accepted or not.
  int attribute_sets(int32_t pid, std::string_view attribute) const;
  // The messaging timeout set last on an element of `pid`, and how often one was set.
  std::optional<float> messaging_timeout(int32_t pid) const;
  int messaging_timeout_sets(int32_t pid) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillbox::platform::sim
