/*
 * Builds one flat UTF-16 text for an accessible by putting, in place of each embedded-object
 * character, the text of the child it stands for, recursively, and keeps a list of runs that maps
 * each stretch of that text back to the object and character range it came from.
 * `embedded_objects` finds which child each such character stands for, `expand_text` builds the
 * text and runs through a `TextReader`, and `ExpandedText`'s methods convert between expanded
 * units and an object's own characters. `expanded_selection` and `select_characters` read and set
 * selections through those runs, and `inside_editable` walks up the parents looking for an
 * editable ancestor.
 */
#include "platform/linux/atspi_text.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <map>
#include <utility>

namespace quillbox::platform::linux_os::atspi {

namespace {

constexpr const char* kHypertext = "org.a11y.atspi.Hypertext";
constexpr const char* kHyperlink = "org.a11y.atspi.Hyperlink";
// Children nested deeper than this are not opened: their object characters stay in the text and
// the result is marked incomplete.
constexpr int kMaxDepth = 3;
// Once this many runs exist, later text and joints are no longer appended.
constexpr std::size_t kMaxRuns = 512;
constexpr gsize kMaxChildren = 4096;
constexpr int kMaxAncestors = 16;

// Roles whose children are set apart by a line break when two of them follow each other with
// nothing between.
bool is_block(uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_PANEL:
      return true;
    default:
      return false;
  }
}

bool is_blank_unit(char16_t u) {
  return u == u' ' || u == u'\t' || u == u'\n' || u == u'\r' || u == u'\u00A0';
}

const std::u16string& units_of(const TextSnapshot& own) {
  static const std::u16string kNone;
  const ax::String* s = ax::as_string(own.value);
  return s != nullptr ? s->utf16() : kNone;
}

// Appends to `out` as it walks; `last_block` lets a joint go between two adjacent block children,
// because any own text appended in between resets it.
struct Expansion {
  const TextReader& reader;
  ExpandedText& out;
  // The role of the block object appended last, while nothing else followed it.
  std::optional<uint32_t> last_block;

  void append_own(const ObjectRef& o, const std::shared_ptr<const TextSnapshot>& own, int32_t first,
                  int32_t after, int depth) {
    // An empty range returns before `last_block` is reset, so two object characters side by side
    // still count as adjacent blocks.
    if (first >= after || out.runs.size() >= kMaxRuns) return;
    const std::u16string& units = units_of(*own);
    const int64_t from = own->unit_of(first);
    // `unit_of` past the text adds one unit per missing character, so the end is clamped to the
    // units actually held.
    const int64_t to = std::min<int64_t>(own->unit_of(after), static_cast<int64_t>(units.size()));
    if (to <= from) return;
    out.runs.push_back(
        {o, own, first, after, static_cast<int64_t>(out.text.size()), to - from, depth});
    out.text.append(units, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    last_block.reset();
  }

  // A joint run has no object, so the lookups that map units back to characters skip it.
  void append_joint(std::u16string_view joint) {
    if (out.runs.size() >= kMaxRuns) return;
    out.runs.push_back({std::nullopt, nullptr, 0, 0, static_cast<int64_t>(out.text.size()),
                        static_cast<int64_t>(joint.size()), 0});
    out.text.append(joint);
  }

  AxError expand(const ObjectRef& o, const std::shared_ptr<const TextSnapshot>& own, int depth) {
    const std::u16string& units = units_of(*own);
    std::vector<int32_t> embeds;
    for (int32_t c = 0; c < own->characters; ++c) {
      const int64_t u = own->unit_of(c);
      if (u < static_cast<int64_t>(units.size()) &&
          units[static_cast<std::size_t>(u)] == kEmbeddedObject) {
        embeds.push_back(c);
      }
    }
    // Text with no object characters, or at the depth limit, is appended whole in one run.
    if (embeds.empty() || depth >= kMaxDepth) {
      if (!embeds.empty()) out.complete = false;
      append_own(o, own, 0, own->characters, depth);
      return AxError::success;
    }
    std::vector<std::optional<ObjectRef>> objects;
    // Only `cannot_complete` stops the walk; on any other error the list may be short, and the
    // resize below pads it with none so each unmatched character is kept as it is.
    if (AxError error = reader.embedded(o, own, objects); error == AxError::cannot_complete) {
      return error;
    }
    objects.resize(embeds.size());
    int32_t from = 0;
    for (std::size_t k = 0; k < embeds.size(); ++k) {
      const int32_t c = embeds[k];
      append_own(o, own, from, c, depth);
      from = c + 1;
      std::shared_ptr<const TextSnapshot> child_text;
      uint32_t role = 0;
      if (objects[k]) {
        const AxError error = reader.text(*objects[k], child_text);
        if (error == AxError::cannot_complete) return error;
        if (error != AxError::success) child_text.reset();
        if (child_text && reader.role(*objects[k], role) != AxError::success) role = 0;
      }
      if (!child_text) {
        // Nothing to show for it: the character stays.
        out.complete = false;
        append_own(o, own, c, c + 1, depth);
        continue;
      }
      if (last_block && is_block(role)) {
        // Two paragraphs in a row get a blank line between them ("\n\n"); any other pair of blocks
        // gets a single "\n".
        const bool paragraphs = *last_block == ATSPI_ROLE_PARAGRAPH && role == ATSPI_ROLE_PARAGRAPH;
        append_joint(paragraphs ? u"\n\n" : u"\n");
      }
      if (AxError error = expand(*objects[k], child_text, depth + 1); error != AxError::success) {
        return error;
      }
      // A non-block child clears `last_block`, so the next block gets no joint.
      last_block = is_block(role) ? std::optional<uint32_t>(role) : std::nullopt;
    }
    append_own(o, own, from, own->characters, depth);
    return AxError::success;
  }
};

// The first selection of `o` in its characters (start < end), else none; and its caret offset
// (negative when it holds no caret).
AxError raw_selection(GDBusConnection* c, const ObjectRef& o, int timeout,
                      std::optional<std::pair<int32_t, int32_t>>& selected, int32_t& caret) {
  Reply count = call(c, o.bus, o.path, kText, "GetNSelections", nullptr, "(i)", timeout);
  if (!count) return count.error;
  gint32 n = 0;
  g_variant_get(count.value.get(), "(i)", &n);
  selected.reset();
  if (n > 0) {
    Reply r =
        call(c, o.bus, o.path, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", timeout);
    if (!r) return r.error;
    gint32 s = 0;
    gint32 e = 0;
    g_variant_get(r.value.get(), "(ii)", &s, &e);
    // A reversed answer is ordered first; an empty or negative range counts as no selection.
    if (s > e) std::swap(s, e);
    if (s < e && s >= 0) selected = std::make_pair(s, e);
  }
  Reply offset = get_property(c, o.bus, o.path, kText, "CaretOffset", timeout);
  if (!offset) return offset.error;
  // A caret offset that is not an int32 reads as -1, which no run's range contains.
  caret = g_variant_is_of_type(offset.value.get(), G_VARIANT_TYPE_INT32)
              ? g_variant_get_int32(offset.value.get())
              : -1;
  return AxError::success;
}

bool answered_true(const Reply& reply) {
  if (!reply) return false;
  gboolean done = FALSE;
  g_variant_get(reply.value.get(), "(b)", &done);
  return done != FALSE;
}

// The accessible an `(so)` answer names, or none for the null accessible.
std::optional<ObjectRef> object_of(GVariant* value) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  // Both a bare `(so)` and one wrapped in a tuple are accepted, as the Parent property and the
  // Hypertext calls return them.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
    g_variant_get(value, "(&s&o)", &bus, &path);
  } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("((so))"))) {
    g_variant_get(value, "((&s&o))", &bus, &path);
  }
  if (bus == nullptr || path == nullptr || *bus == '\0' ||
      std::string_view(path) == "/org/a11y/atspi/null") {
    return std::nullopt;
  }
  return ObjectRef{bus, path};
}

}  // namespace

// Empty text, or blanks alone, gives false: at least one object character is needed.
bool ExpandedText::only_objects() const {
  bool any_object = false;
  for (char16_t u : text) {
    if (u == kEmbeddedObject) {
      any_object = true;
    } else if (!is_blank_unit(u)) {
      return false;
    }
  }
  return any_object;
}

// A unit inside a run wins; otherwise the last run that ends exactly at it is returned, so the end
// of the text still maps to a run. With runs [0,5) and [5,8), unit 5 gives the second run and unit
// 8 also gives the second run.
const TextRun* ExpandedText::run_at(int64_t unit) const {
  const TextRun* ending = nullptr;
  for (const TextRun& run : runs) {
    if (!run.object) continue;
    if (run.start <= unit && unit < run.start + run.length) return &run;
    if (run.start + run.length == unit) ending = &run;
  }
  return ending;
}

// Example: own text "a", U+1F600, "b", run first 1, after 3, start 10: character 2 gives 10 + (3 −
// 1) = 12.
int64_t ExpandedText::unit_in(const TextRun& run, int32_t c) {
  const int32_t clamped = std::clamp(c, run.first, run.after);
  return run.start + (run.own->unit_of(clamped) - run.own->unit_of(run.first));
}

int32_t ExpandedText::character_in(const TextRun& run, int64_t unit) {
  // The unit is clamped into the run and converted to the object's own units, then rounded down to
  // the character that holds it.
  const int64_t local =
      run.own->unit_of(run.first) + std::clamp<int64_t>(unit - run.start, 0, run.length);
  return std::clamp(run.own->character_at(local, false), run.first, run.after);
}

AxError expand_text(const TextReader& reader, const ObjectRef& o,
                    const std::shared_ptr<const TextSnapshot>& own, ExpandedText& out) {
  out = {};
  Expansion expansion{reader, out, std::nullopt};
  return expansion.expand(o, own, 0);
}

AxError embedded_objects(GDBusConnection* c, const ObjectRef& o, int timeout,
                         const TextSnapshot& own, std::vector<std::optional<ObjectRef>>& out) {
  const std::u16string& units = units_of(own);
  std::vector<int32_t> embeds;
  for (int32_t ch = 0; ch < own.characters; ++ch) {
    const int64_t u = own.unit_of(ch);
    if (u < static_cast<int64_t>(units.size()) &&
        units[static_cast<std::size_t>(u)] == kEmbeddedObject) {
      embeds.push_back(ch);
    }
  }
  out.clear();
  // When the children count matches the object characters, they are taken in order as the objects
  // those characters stand for; otherwise each character is looked up through Hypertext.
  Reply children = call(c, o.bus, o.path, kAccessible, "GetChildren", nullptr, "(a(so))", timeout);
  if (children.error == AxError::cannot_complete) return children.error;
  if (children) {
    const std::vector<ObjectRef> list = object_list(children.value.get(), kMaxChildren);
    if (list.size() == embeds.size()) {
      out.assign(list.begin(), list.end());
      return AxError::success;
    }
  }
  for (const int32_t ch : embeds) {
    std::optional<ObjectRef> found;
    Reply index = call(c, o.bus, o.path, kHypertext, "GetLinkIndex", g_variant_new("(i)", ch),
                       "(i)", timeout);
    if (index.error == AxError::cannot_complete) return index.error;
    gint32 link = -1;
    if (index) g_variant_get(index.value.get(), "(i)", &link);
    // A missing or negative link index leaves that entry as none, so the caller keeps the
    // character.
    if (link >= 0) {
      Reply hyperlink = call(c, o.bus, o.path, kHypertext, "GetLink", g_variant_new("(i)", link),
                             "((so))", timeout);
      if (hyperlink.error == AxError::cannot_complete) return hyperlink.error;
      if (hyperlink) {
        if (const std::optional<ObjectRef> h = object_of(hyperlink.value.get())) {
          Reply object = call(c, h->bus, h->path, kHyperlink, "GetObject", g_variant_new("(i)", 0),
                              "((so))", timeout);
          if (object.error == AxError::cannot_complete) return object.error;
          if (object) found = object_of(object.value.get());
        }
      }
    }
    out.push_back(std::move(found));
  }
  return AxError::success;
}

AxError expanded_selection(GDBusConnection* c, const ExpandedText& text, int timeout,
                           int64_t& start, int64_t& end) {
  struct Answer {
    std::optional<std::pair<int32_t, int32_t>> selected;
    int32_t caret = -1;
  };
  // Each object is asked once, even when its text is split into several runs by its children.
  std::map<std::string, Answer> answers;  // by bus and path
  std::optional<int64_t> from;
  std::optional<int64_t> to;
  const TextRun* caret_run = nullptr;
  int64_t caret_at = 0;
  for (const TextRun& run : text.runs) {
    if (!run.object) continue;
    const std::string key = run.object->bus + " " + run.object->path;
    auto it = answers.find(key);
    if (it == answers.end()) {
      Answer a;
      if (AxError error = raw_selection(c, *run.object, timeout, a.selected, a.caret);
          error != AxError::success) {
        return error;
      }
      it = answers.emplace(key, a).first;
    }
    const Answer& a = it->second;
    if (a.selected && a.selected->first < run.after && a.selected->second > run.first) {
      // `from` is set by the first run the selection overlaps and `to` by the last, so a selection
      // that crosses children covers all of them.
      if (!from) from = ExpandedText::unit_in(run, std::max(a.selected->first, run.first));
      to = ExpandedText::unit_in(run, std::min(a.selected->second, run.after));
    }
    // The caret may lie at either end of a run, inclusive; the deepest run holding it wins and
    // ties keep the earlier run, so a caret inside a child maps into the child rather than the
    // parent.
    if (a.caret >= run.first && a.caret <= run.after &&
        (caret_run == nullptr || run.depth > caret_run->depth)) {
      caret_run = &run;
      caret_at = ExpandedText::unit_in(run, a.caret);
    }
  }
  if (from && to && *from < *to) {
    start = *from;
    end = *to;
  } else {
    // Without a non-empty selection, both ends go to the caret, or to 0 when no run holds it.
    start = end = caret_run != nullptr ? caret_at : 0;
  }
  return AxError::success;
}

AxError select_characters(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t start,
                          int32_t end) {
  if (start == end) {
    Reply moved = call(c, o.bus, o.path, kText, "SetCaretOffset", g_variant_new("(i)", start),
                       "(b)", timeout);
    if (!moved) return moved.error;
    return answered_true(moved) ? AxError::success : AxError::failure;
  }
  Reply count = call(c, o.bus, o.path, kText, "GetNSelections", nullptr, "(i)", timeout);
  if (!count) return count.error;
  gint32 n = 0;
  g_variant_get(count.value.get(), "(i)", &n);
  // An existing first selection is replaced; with none, a new one is added. A false answer is
  // reported as a failure.
  Reply set = n > 0 ? call(c, o.bus, o.path, kText, "SetSelection",
                           g_variant_new("(iii)", 0, start, end), "(b)", timeout)
                    : call(c, o.bus, o.path, kText, "AddSelection",
                           g_variant_new("(ii)", start, end), "(b)", timeout);
  if (!set) return set.error;
  return answered_true(set) ? AxError::success : AxError::failure;
}

AxError inside_editable(GDBusConnection* c, const ObjectRef& o, int timeout, bool& inside) {
  inside = false;
  ObjectRef at = o;
  // Starts from the parent, so `o`'s own states are not checked; the walk stops at a missing
  // parent, at the application root, or after kMaxAncestors levels with `inside` still false.
  for (int level = 0; level < kMaxAncestors; ++level) {
    Reply parent = get_property(c, at.bus, at.path, kAccessible, "Parent", timeout);
    if (!parent) return parent.error;
    const std::optional<ObjectRef> up = object_of(parent.value.get());
    if (!up || up->path == kRootPath) return AxError::success;
    uint64_t states = 0;
    if (AxError error = read_states(c, *up, timeout, states); error != AxError::success) {
      return error;
    }
    if ((states & (uint64_t{1} << ATSPI_STATE_EDITABLE)) != 0) {
      inside = true;
      return AxError::success;
    }
    at = *up;
  }
  return AxError::success;
}

}  // namespace quillbox::platform::linux_os::atspi
