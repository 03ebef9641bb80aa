// The application icon: the pen-nib mark in near-white on a dark tile with rounded corners,
// inside a transparent margin. At 32 pixels it is the shell's default window icon; the
// packaging icons are the same drawing at their sizes.
#pragma once

#include <cstdint>

#include "shell/shell.h"

namespace quillbox::config {

struct Rgb {
  uint8_t r;
  uint8_t g;
  uint8_t b;
};

// The tile is the pages' text colour, the mark their background colour.
inline constexpr Rgb kIconTileColour{32, 30, 29};
inline constexpr Rgb kIconMarkColour{243, 242, 242};

// Margin and corner radius on the 32-unit grid of the mark; both scale with the icon.
inline constexpr double kIconMargin = 3.0;
inline constexpr double kIconCornerRadius = 5.0;

// Draws the icon with `side` pixels per side as 8-bit RGBA rows from top to bottom, with
// anti-aliased edges (straight, not premultiplied, alpha).
shell::Image draw_app_icon(uint32_t side);

}  // namespace quillbox::config
