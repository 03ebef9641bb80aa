/*
 * Works out where a window goes to be centred on a monitor: the monitor holding the window's
 * centre, else the one it overlaps most, then the middle of that monitor's work area, turned into
 * logical units by the monitor's scale.
 */
#include <algorithm>
#include <cmath>

#include "shell/backend.h"

namespace quillbox::shell {

namespace {

// Half-open: the right and bottom edges belong to the next monitor; the 64-bit sums keep position
// plus size from overflowing.
bool contains(const Monitor& m, int64_t x, int64_t y) {
  return x >= m.position.x && y >= m.position.y &&
         x < static_cast<int64_t>(m.position.x) + m.size.width &&
         y < static_cast<int64_t>(m.position.y) + m.size.height;
}

// The length two half-open intervals share, 0 when they are disjoint.
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

}  // namespace

std::optional<CenterPlacement> centered_placement(const std::vector<Monitor>& monitors,
                                                  PhysicalPosition outer_position,
                                                  PhysicalSize outer_size) {
  if (monitors.empty()) return std::nullopt;
  const int64_t x0 = outer_position.x;
  const int64_t y0 = outer_position.y;
  const int64_t x1 = x0 + outer_size.width;
  const int64_t y1 = y0 + outer_size.height;
  const int64_t cx = x0 + static_cast<int64_t>(outer_size.width / 2);
  const int64_t cy = y0 + static_cast<int64_t>(outer_size.height / 2);

  size_t chosen = 0;
  bool found = false;
  for (size_t i = 0; i < monitors.size() && !found; ++i) {
    if (contains(monitors[i], cx, cy)) {
      chosen = i;
      found = true;
    }
  }
  if (!found) {
    // When no monitor overlaps the window at all, every area is 0, none beats best, and the first
    // monitor is kept.
    int64_t best = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
      const Monitor& m = monitors[i];
      const int64_t area = overlap(x0, x1, m.position.x, int64_t{m.position.x} + m.size.width) *
                           overlap(y0, y1, m.position.y, int64_t{m.position.y} + m.size.height);
      if (area > best) {
        best = area;
        chosen = i;
      }
    }
  }

  const Monitor& m = monitors[chosen];
  const PhysicalRect& wa = m.work_area;
  const double px =
      static_cast<double>(wa.position.x) +
      (static_cast<double>(wa.size.width) - static_cast<double>(outer_size.width)) / 2;
  const double py =
      static_cast<double>(wa.position.y) +
      (static_cast<double>(wa.size.height) - static_cast<double>(outer_size.height)) / 2;
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  // For example a 1921-wide work area at x 0 and an 800-wide window give 560.5, floored to 560,
  // then 280 at scale 2; a scale of 0 or below counts as 1.
  return CenterPlacement{chosen, LogicalPosition{std::floor(px) / scale, std::floor(py) / scale}};
}

}  // namespace quillbox::shell
