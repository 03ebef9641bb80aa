/*
 * Draws the icon by supersampling: each pixel is split into 16 by 16 sample points mapped onto the
 * mark's 32-unit grid, and each point is tested first against the rounded tile, then against the
 * nib. Alpha is the share of all samples inside the tile. Colour blends the tile and mark colours
 * by the share of tile samples that also hit the nib, so edge pixels keep their true colour and
 * only their alpha fades.
 */
#include "config/app_icon.h"

#include <cmath>

#include "config/nib_mark.h"

namespace quillbox::config {

namespace {

// Sub-samples per pixel side: 256 coverage levels per pixel.
constexpr int kSamples = 16;

// Clamps to 0..255 before rounding, so a blend never wraps the byte.
uint8_t to_byte(double v) {
  return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0), 255.0)));
}

}  // namespace

shell::Image draw_app_icon(uint32_t side) {
  shell::Image image;
  image.width = side;
  image.height = side;
  image.rgba.assign(static_cast<std::size_t>(side) * side * 4, '\0');

  // At side 32 a pixel is one unit; at side 128 it is a quarter unit, so the same drawing scales
  // to every icon size.
  const double units_per_pixel = 32.0 / side;
  // 32 minus a 3-unit margin on each side gives a 26-unit tile.
  const double tile_side = 32.0 - 2 * kIconMargin;
  for (uint32_t py = 0; py < side; ++py) {
    for (uint32_t px = 0; px < side; ++px) {
      int tile_hits = 0;
      int mark_hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of the sub-cells: at side 32, pixel 3 with sx 0 gives x =
          // 3.03125.
          const double x = (px + (sx + 0.5) / kSamples) * units_per_pixel;
          const double y = (py + (sy + 0.5) / kSamples) * units_per_pixel;
          if (!nib::in_rounded_square(x, y, kIconMargin, kIconMargin, tile_side,
                                      kIconCornerRadius)) {
            continue;
          }
          ++tile_hits;
          if (nib::contains(x, y)) ++mark_hits;
        }
      }
      // A pixel with no tile samples keeps the zeros from assign, which is fully transparent.
      if (tile_hits == 0) continue;
      // Colour of the covered part of the pixel, alpha the share of the pixel covered.
      const double mark = static_cast<double>(mark_hits) / tile_hits;
      const auto mix = [mark](uint8_t tile, uint8_t glyph) {
        return to_byte(tile * (1 - mark) + glyph * mark);
      };
      char* out = image.rgba.data() + (static_cast<std::size_t>(py) * side + px) * 4;
      out[0] = static_cast<char>(mix(kIconTileColour.r, kIconMarkColour.r));
      out[1] = static_cast<char>(mix(kIconTileColour.g, kIconMarkColour.g));
      out[2] = static_cast<char>(mix(kIconTileColour.b, kIconMarkColour.b));
      // For example, 128 of 256 samples inside gives 127.5, which lround makes 128.
      out[3] = static_cast<char>(to_byte(255.0 * tile_hits / (kSamples * kSamples)));
    }
  }
  return image;
}

}  // namespace quillbox::config
