// Where the screen shows the line the bubble sits on: the drawn glyphs left of the bubble, found
// in a grab of the screen, as dark pixels on a light ground.
#pragma once

#include <string>

#include "e2e/harness.h"

namespace quillbox::apps {

// How far left of the bubble a grab looks for its line's glyphs, and how far right of it for
// more of them.
inline constexpr int kLookLeft = 120;
inline constexpr int kLookRight = 30;
// The bubble's gap to the caret's x (caret + 1 + 2 at a scale of 1).
inline constexpr int kBubbleGap = 3;
// How far the bubble may lie from the drawn line's end and centre.
inline constexpr int kTolerance = 3;

struct DrawnLine {
  bool found = false;  // glyphs on the bubble's line, left of it
  int right = 0;       // screen x just right of the rightmost glyph pixel
  int top = 0;         // screen rows of the line's glyphs, [top, bottom)
  int bottom = 0;
  bool continues = false;  // glyphs on those rows right of the bubble: it sits inside the line

  // The bubble sits just right of the line's end, centred on it.
  bool at_line_end(const e2e::WindowInfo& bubble) const;
  std::string describe(const e2e::WindowInfo& bubble) const;
};

// The line in `shot`, a grab whose top-left corner lies at (`left`, `top`) on the screen: the run
// of rows holding dark pixels left of the bubble that meets the bubble's middle row (else the
// nearest one within the bubble's height), the right edge of its pixels, and whether it goes on
// right of the bubble.
DrawnLine drawn_line(const e2e::Image& shot, int left, int top, const e2e::WindowInfo& bubble);

}  // namespace quillbox::apps
