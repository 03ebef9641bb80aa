// The program's mark, the pen nib, as a shape on its 32-unit grid (y grows downwards): a
// five-sided nib with a flat top from (10.5, 5.5) to (21.5, 5.5), shoulders at (25, 15) and
// (7, 15) and its point at (16, 27.5), with a slit 1.6 units wide from y 25 up to y 17.1 that
// opens into a round hole of radius 2.2. The slit and the hole are cut out of the nib. The same
// geometry draws the window icon, the packaging icons and the tray glyph.
#pragma once

#include <array>
#include <cmath>

namespace quillbox::config::nib {

struct Point {
  double x;
  double y;
};

inline constexpr std::array<Point, 5> kOutline{
    {{10.5, 5.5}, {21.5, 5.5}, {25.0, 15.0}, {16.0, 27.5}, {7.0, 15.0}}};

inline constexpr double kSlitLeft = 15.2;
inline constexpr double kSlitRight = 16.8;
inline constexpr double kSlitTop = 17.1;
inline constexpr double kSlitBottom = 25.0;
inline constexpr double kHoleRadius = 2.2;
inline constexpr double kHoleCentreX = 16.0;

// The hole's arc joins the slit's two upper corners and passes above them, so its centre lies
// above the slit's top by the distance from the centre to that chord.
inline double hole_centre_y() {
  const double half_chord = (kSlitRight - kSlitLeft) / 2;
  return kSlitTop - std::sqrt(kHoleRadius * kHoleRadius - half_chord * half_chord);
}

inline bool in_outline(double x, double y) {
  bool inside = false;
  for (std::size_t i = 0, j = kOutline.size() - 1; i < kOutline.size(); j = i++) {
    const Point& a = kOutline[i];
    const Point& b = kOutline[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

// The cut-out: the round hole and the slit below it.
inline bool in_cut(double x, double y) {
  const double dx = x - kHoleCentreX;
  const double dy = y - hole_centre_y();
  if (dx * dx + dy * dy < kHoleRadius * kHoleRadius) return true;
  return x > kSlitLeft && x < kSlitRight && y > kSlitTop && y < kSlitBottom;
}

// Whether a point of the 32-unit grid is painted by the mark.
inline bool contains(double x, double y) { return in_outline(x, y) && !in_cut(x, y); }

// Whether a point lies inside a square from (x0, y0) with side `side` whose corners are rounded
// with `radius`.
inline bool in_rounded_square(double x, double y, double x0, double y0, double side,
                              double radius) {
  if (x < x0 || y < y0 || x > x0 + side || y > y0 + side) return false;
  const double cx = std::fmin(std::fmax(x, x0 + radius), x0 + side - radius);
  const double cy = std::fmin(std::fmax(y, y0 + radius), y0 + side - radius);
  const double dx = x - cx;
  const double dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

}  // namespace quillbox::config::nib
