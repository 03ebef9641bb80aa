/*
 * Places each UTF-16 unit of a field's text on a fixed-width grid of lines and columns, then
 * answers range bounds and line queries from that grid. The constructor builds every slot once,
 * one per unit plus a trailing slot for the insertion point after the text, so bounds, line_of and
 * line_end only index into slots_. Pixel positions come from left and top, which scale column and
 * line by the glyph width and line height from the field's origin plus its insets.
 */
#include "platform/sim/layout.h"

#include <algorithm>
#include <cmath>

namespace quillbox::platform::sim {

TextLayout::TextLayout(const Field& field)
    : text_(field.text),
      origin_x_(field.position.x + field.layout.inset_x),
      origin_y_(field.position.y + field.layout.inset_y),
      layout_(field.layout),
      empty_range_bounds_(field.empty_range_bounds) {
  const double usable = field.size.width - 2 * field.layout.inset_x;
  const double fit = std::floor(usable / field.layout.glyph_width);
  // The column count is the number of whole glyphs that fit, never below one: width 100, inset 5
  // and glyph width 8 give usable 90, floor(11.25) = 11.
  columns_ = fit >= 1 ? static_cast<int64_t>(fit) : 1;

  slots_.reserve(text_.size() + 1);
  int64_t line = 0;
  int64_t column = 0;
  for (char16_t unit : text_) {
    if (unit == u'\n') {
      // A line feed takes a zero-width slot at the current column, so its bounds sit at the line's
      // end, and the next unit starts at column 0 of the next line.
      slots_.push_back({line, column, 0});
      ++line;
      column = 0;
      continue;
    }
    // The wrap happens only when the next glyph arrives. With 2 columns, "abc" gives a(0,0),
    // b(0,1), c(1,0) and end (1,1), so a full line's end slot can stay at column == columns_.
    if (column == columns_) {
      ++line;
      column = 0;
    }
    slots_.push_back({line, column, 1});
    ++column;
  }
  slots_.push_back({line, column, 0});
}

double TextLayout::left(const Slot& slot) const {
  return origin_x_ + static_cast<double>(slot.column) * layout_.glyph_width;
}

double TextLayout::top(const Slot& slot) const {
  return origin_y_ + static_cast<double>(slot.line) * layout_.line_height;
}

ax::AxError TextLayout::bounds(int64_t location, int64_t length, ax::Rect& out) const {
  if (location < 0 || length < 0) return ax::AxError::illegal_argument;
  const int64_t n = size();
  // A range past the text answers success with an empty rect, not an error. Testing length against
  // n - location avoids overflowing location + length.
  if (location > n || length > n - location) {
    out = {};
    return ax::AxError::success;
  }
  if (length == 0) {
    if (empty_range_bounds_ == EmptyRangeBounds::zero_rect) {
      out = {};
    } else {
      // location may equal n here, which reads the trailing end slot.
      const Slot& at = slots_[static_cast<size_t>(location)];
      out = {left(at), top(at), 0, layout_.line_height};
    }
    return ax::AxError::success;
  }
  double min_x = 0;
  double max_x = 0;
  double min_y = 0;
  double max_y = 0;
  // The result is the box around every slot in the range, so a range crossing a wrap spans full
  // lines vertically and the widest columns horizontally.
  for (int64_t i = location; i < location + length; ++i) {
    const Slot& slot = slots_[static_cast<size_t>(i)];
    const double x0 = left(slot);
    const double x1 = x0 + slot.cells * layout_.glyph_width;
    const double y0 = top(slot);
    const double y1 = y0 + layout_.line_height;
    if (i == location) {
      min_x = x0;
      max_x = x1;
      min_y = y0;
      max_y = y1;
    } else {
      min_x = std::min(min_x, x0);
      max_x = std::max(max_x, x1);
      min_y = std::min(min_y, y0);
      max_y = std::max(max_y, y1);
    }
  }
  out = {min_x, min_y, max_x - min_x, max_y - min_y};
  return ax::AxError::success;
}

int64_t TextLayout::line_of(int64_t index) const {
  index = std::clamp<int64_t>(index, 0, size());
  return slots_[static_cast<size_t>(index)].line;
}

int64_t TextLayout::line_end(int64_t index) const {
  index = std::clamp<int64_t>(index, 0, size());
  const int64_t line = line_of(index);
  int64_t end = index;
  // The loop stops at a line feed or where wrapping moved a glyph to the next line. Starting on a
  // line feed returns index itself.
  while (end < size() && text_[static_cast<size_t>(end)] != u'\n' &&
         slots_[static_cast<size_t>(end)].line == line) {
    ++end;
  }
  return end;
}

}  // namespace quillbox::platform::sim
