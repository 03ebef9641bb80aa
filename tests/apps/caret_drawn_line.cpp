/*
 * Finds, in a screen shot taken around the bubble, the drawn line of text the bubble sits beside,
 * and judges whether the bubble is at its end. drawn_line marks every row holding a dark pixel
 * left of the bubble, takes the run of such rows nearest the bubble's middle, and records the
 * run's rightmost dark column and whether dark pixels go on right of the bubble; at_line_end tests
 * those against the bubble, and describe prints them for a failure.
 */
#include "apps/caret_drawn_line.h"

#include <cstdlib>
#include <vector>

namespace quillbox::apps {

namespace {

// Weighted brightness scaled by 1000: grey 128 gives 128000, under 140000, so it counts as dark.
bool dark(uint32_t p) {
  return e2e::red(p) * 299 + e2e::green(p) * 587 + e2e::blue(p) * 114 < 140 * 1000;
}

}  // namespace

bool DrawnLine::at_line_end(const e2e::WindowInfo& bubble) const {
  if (!found) return false;
  // Kept as a double: height 21 at y 100 gives 110.5.
  const double middle = bubble.y + bubble.height / 2.0;
  return !continues && std::abs(bubble.x - kBubbleGap - right) <= kTolerance &&
         std::abs((top + bottom) / 2.0 - middle) <= kTolerance;
}

std::string DrawnLine::describe(const e2e::WindowInfo& bubble) const {
  std::string text = "bubble at " + std::to_string(bubble.x) + "," + std::to_string(bubble.y) +
                     " " + std::to_string(bubble.width) + "x" + std::to_string(bubble.height);
  if (!found) return text + "; no drawn line there";
  return text + "; drawn line ends at x " + std::to_string(right) + ", rows " +
         std::to_string(top) + " to " + std::to_string(bottom) +
         (continues ? ", and goes on right of the bubble" : "");
}

DrawnLine drawn_line(const e2e::Image& shot, int left, int top, const e2e::WindowInfo& bubble) {
  DrawnLine line;
  // The bubble's own pixels never count as ink.
  const int columns = std::min(shot.width, bubble.x - left);  // left of the bubble only
  if (columns <= 0 || shot.height <= 0) return line;
  std::vector<bool> inked(static_cast<size_t>(shot.height), false);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < columns && !inked[y]; ++x) inked[y] = dark(shot.at(x, y));
  }
  // The run of inked rows nearest the bubble's middle row, at most half its height away.
  const int middle = bubble.y + bubble.height / 2 - top;
  int best = -1;
  // Rows are tried outward from the middle, the upper one first at each distance.
  for (int d = 0; d <= bubble.height / 2 && best < 0; ++d) {
    for (const int y : {middle - d, middle + d}) {
      if (y >= 0 && y < shot.height && inked[y]) {
        best = y;
        break;
      }
    }
  }
  if (best < 0) return line;
  int first = best;
  int last = best;
  while (first > 0 && inked[first - 1]) --first;
  while (last + 1 < shot.height && inked[last + 1]) ++last;
  int right = -1;
  for (int y = first; y <= last; ++y) {
    // Each row scans only columns right of the best found so far.
    for (int x = columns - 1; x > right; --x) {
      if (dark(shot.at(x, y))) {
        right = x;
        break;
      }
    }
  }
  for (int y = first; y <= last && !line.continues; ++y) {
    for (int x = bubble.x + bubble.width - left; x < shot.width && !line.continues; ++x) {
      line.continues = dark(shot.at(x, y));
    }
  }
  line.found = true;
  // Converted to screen coordinates; right and bottom are one past the last inked pixel.
  line.right = left + right + 1;
  line.top = top + first;
  line.bottom = top + last + 1;
  return line;
}

}  // namespace quillbox::apps
