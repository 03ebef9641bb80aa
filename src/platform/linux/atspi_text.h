// The text of an accessible as its user sees it, and the selection in it.
//
// Web engines (Firefox, Chromium) build an editable section of a page, as webmail and mail
// composers use, out of child accessibles: the section's own text holds one embedded-object
// character (U+FFFC) for each child paragraph. Here each such character is replaced by the text
// of its object (through the Hypertext interface, else the children in order when there is one
// child for each), paragraphs joined as the engines' own copy joins them: a blank line between
// two paragraphs, a line feed between other blocks, nothing around an inline object. The
// expanded text is made of runs, each a range of one accessible's own characters (or a joint),
// so that offsets in it map back to the accessible and the character where they lie.
//
// An object that cannot be expanded (no text of its own, an image) keeps its U+FFFC.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/atspi_dbus.h"
#include "platform/linux/atspi_memory.h"

namespace quillbox::platform::linux_os::atspi {

inline constexpr char16_t kEmbeddedObject = u'\uFFFC';

// One run of an expanded text: characters [first, after) of `object`'s own text (`starts` maps
// them to its UTF-16 units), or a joint between two blocks (no object), at UTF-16 unit `start`
// of the expanded text and `length` units long. `depth` is 0 for the accessible itself, 1 for
// its children, and so on.
struct TextRun {
  std::optional<ObjectRef> object;
  std::shared_ptr<const TextSnapshot> own;  // the object's own text; null for a joint
  int32_t first = 0;
  int32_t after = 0;
  int64_t start = 0;
  int64_t length = 0;
  int depth = 0;
};

struct ExpandedText {
  std::u16string text;
  std::vector<TextRun> runs;
  // Every embedded object was replaced by text (an accessible without one is expanded too).
  bool complete = true;

  // Whether the text is nothing but embedded objects that could not be expanded and blanks:
  // it shows the user nothing readable.
  bool only_objects() const;
  // The run that holds UTF-16 unit `unit` of an object's text (a run that ends at `unit` when
  // none starts there), or null for a joint or past the end.
  const TextRun* run_at(int64_t unit) const;
  // The expanded offset of character `c` of `run`'s object.
  static int64_t unit_in(const TextRun& run, int32_t c);
  // The object's character at expanded unit `unit` of `run` (inside it or at its end).
  static int32_t character_in(const TextRun& run, int64_t unit);
};

// What the expansion asks of the application, with the adapter's kept answers.
struct TextReader {
  std::function<AxError(const ObjectRef&, std::shared_ptr<const TextSnapshot>&)> text;
  std::function<AxError(const ObjectRef&, uint32_t&)> role;
  // The objects of the `count` embedded-object characters of an accessible, in order (an entry
  // left empty where one is not known).
  std::function<AxError(const ObjectRef&, const std::shared_ptr<const TextSnapshot>&,
                        std::vector<std::optional<ObjectRef>>&)>
      embedded;
};

// The accessible's text with its embedded objects expanded (at most a few levels deep).
AxError expand_text(const TextReader& reader, const ObjectRef& o,
                    const std::shared_ptr<const TextSnapshot>& own, ExpandedText& out);

// The objects of the embedded-object characters of `o`: its children in order when it has one
// for each such character, else through its Hypertext interface.
AxError embedded_objects(GDBusConnection* c, const ObjectRef& o, int timeout,
                         const TextSnapshot& own, std::vector<std::optional<ObjectRef>>& out);

// The selection in an expanded text, in its UTF-16 units: from where the first run's object
// reports a selection to where the last one's ends, else the caret of the deepest object that
// reports one. Asked of the application (not kept: the objects whose selection did not change
// tell nothing). Success with {0, 0} when nothing has a caret.
AxError expanded_selection(GDBusConnection* c, const ExpandedText& text, int timeout,
                           int64_t& start, int64_t& end);

// Selects characters [start, end) of one accessible (the caret at `start` when they are equal).
AxError select_characters(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t start,
                          int32_t end);

// Whether one of the accessible's ancestors is editable: it is then a part of a larger editable
// text, as a paragraph of a word processor's document is.
AxError inside_editable(GDBusConnection* c, const ObjectRef& o, int timeout, bool& inside);

}  // namespace quillbox::platform::linux_os::atspi
