// The text layout of a simulated field: where each UTF-16 unit of its text sits on screen.
// See desktop.h for the rules; this file only computes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ax.h"
#include "platform/sim/desktop.h"

namespace quillbox::platform::sim {

class TextLayout {
 public:
  explicit TextLayout(const Field& field);

  int64_t size() const { return static_cast<int64_t>(text_.size()); }
  int64_t columns() const { return columns_; }

  // The answer of "AXBoundsForRange" for {location, length}, or illegal_argument.
  ax::AxError bounds(int64_t location, int64_t length, ax::Rect& out) const;
  // The end of the visual line that the position `index` (0..size) lies on: the index after
  // its last glyph, before any line feed.
  int64_t line_end(int64_t index) const;
  // The visual line of the position `index` (0..size).
  int64_t line_of(int64_t index) const;

 private:
  struct Slot {
    int64_t line = 0;
    int64_t column = 0;
    double cells = 0;  // 1 for a glyph, 0 for a line feed or the end of the text
  };

  double left(const Slot& slot) const;
  double top(const Slot& slot) const;

  std::u16string text_;
  std::vector<Slot> slots_;  // one per unit, plus the insertion point at the end
  int64_t columns_ = 1;
  double origin_x_ = 0;
  double origin_y_ = 0;
  Layout layout_;
  EmptyRangeBounds empty_range_bounds_;
};

}  // namespace quillbox::platform::sim
