/*
 * Checks the icon files under icons/ against what the program uses. The tray icon must equal the
 * bytes tray_icon_png gives, and it is decoded with libpng to test its size, colour and the shape
 * of its opaque pixels. The packaging PNGs are decoded to check their sides. The .icns and .ico
 * containers are walked entry by entry with small big- and little-endian readers, and each entry
 * is decoded as a PNG. The last test checks that each icon the compiled configuration lists
 * exists.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "config/app_icon.h"
#include "config/compiled_config.h"
#include "config/tray_icon.h"

namespace quillbox::config {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;
};

// Decodes a PNG with libpng into 8-bit RGBA; an empty result when it is not a PNG.
Decoded decode_png(std::string_view bytes) {
  // libpng's simplified API needs a zeroed png_image with version set before reading; a failed
  // read returns the empty Decoded, whose zero width the tests check.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  // Setting format after begin_read asks libpng to convert any colour type to 8-bit RGBA, so
  // PNG_IMAGE_SIZE is width × height × 4.
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  // A row stride of 0 means packed rows; no background colour or colormap is passed.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return out;
  out.width = image.width;
  out.height = image.height;
  out.rgba = std::move(pixels);
  return out;
}

uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
// Two little-endian halves: the bytes 01 02 03 04 give 0x04030201.
uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

TEST(TrayIcon, IsA44PixelRgbaTemplateOfTheNib) {
  const std::string_view png = tray_icon_png();
  EXPECT_EQ(png, read_file(QB_SOURCE_DIR "/icons/tray.png"));
  // More than 33 bytes covers the 8-byte signature and the 25-byte IHDR chunk; bytes 12–15 hold
  // its type and bytes 24–25 the bit depth and colour type, read raw because decoding converts
  // them.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 6) << "colour type RGBA";

  const Decoded d = decode_png(png);
  ASSERT_EQ(d.width, 44u);
  ASSERT_EQ(d.height, 44u);
  const auto alpha = [&](int x, int y) {
    // Alpha is the fourth byte of each RGBA pixel, in rows of 44 pixels.
    return static_cast<unsigned char>(d.rgba[(y * 44 + x) * 4 + 3]);
  };
  int opaque = 0;
  for (int i = 0; i < 44 * 44; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.rgba.data() + i * 4);
    if (p[3] > 0) {
      // Every pixel that is at all visible must be pure black, so only alpha carries the shape.
      EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0) << "pixel " << i << " is not black";
    }
    if (p[3] == 255) ++opaque;
  }
  EXPECT_GT(opaque, 300);
  for (auto [x, y] : {std::pair{0, 0}, {43, 0}, {0, 43}, {43, 43}, {2, 22}, {41, 22}}) {
    EXPECT_EQ(alpha(x, y), 0) << "background at " << x << "," << y;
  }
  EXPECT_EQ(alpha(15, 14), 255) << "the nib's body";
  EXPECT_EQ(alpha(28, 14), 255) << "the nib's body";
  EXPECT_EQ(alpha(21, 19), 0) << "the round hole";
  EXPECT_EQ(alpha(22, 19), 0) << "the round hole";
  EXPECT_EQ(alpha(21, 30), 0) << "the slit";
  EXPECT_EQ(alpha(19, 30), 255) << "left of the slit";
  EXPECT_EQ(alpha(24, 30), 255) << "right of the slit";
  // Anti-aliased edges: some pixels are partly covered.
  int partial = 0;
  for (int i = 0; i < 44 * 44; ++i) {
    const auto a = static_cast<unsigned char>(d.rgba[i * 4 + 3]);
    if (a > 0 && a < 255) ++partial;
  }
  EXPECT_GT(partial, 40);
}

TEST(PackagingIcons, FilesMatchTheirNamesAndTheDrawing) {
  const std::string dir = QB_SOURCE_DIR "/";
  for (auto [name, side] : {std::pair{"icons/32x32.png", 32u},
                            {"icons/128x128.png", 128u},
                            {"icons/128x128@2x.png", 256u}}) {
    const Decoded d = decode_png(read_file(dir + name));
    EXPECT_EQ(d.width, side) << name;
    EXPECT_EQ(d.height, side) << name;
    if (side == 32) {
      // The 32-pixel file must equal, pixel for pixel, what draw_app_icon(32) gives.
      EXPECT_EQ(d.rgba, draw_app_icon(32).rgba) << "icons/32x32.png is not the window icon";
    }
  }
}

TEST(PackagingIcons, IcnsHoldsPngEntries) {
  const std::string icns = read_file(QB_SOURCE_DIR "/icons/icon.icns");
  ASSERT_GT(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // An icns file starts with "icns" and its total length in big-endian; each entry is a four-byte
  // type and a big-endian length that counts its own eight-byte header, followed by the data, here
  // a PNG.
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::size_t at = 8;
  int entries = 0;
  bool has_1024 = false;
  while (at + 8 <= icns.size()) {
    const uint32_t length = be32(icns, at + 4);
    // A length above 8 keeps the walk moving and leaves data to decode; the next check keeps the
    // entry inside the file.
    ASSERT_GT(length, 8u);
    ASSERT_LE(at + length, icns.size());
    const Decoded d = decode_png(std::string_view(icns).substr(at + 8, length - 8));
    EXPECT_GT(d.width, 0u) << "entry " << icns.substr(at, 4) << " is not a PNG";
    has_1024 = has_1024 || (icns.substr(at, 4) == "ic10" && d.width == 1024);
    at += length;
    ++entries;
  }
  // The entries must end exactly at the end of the file, with no bytes left over.
  EXPECT_EQ(at, icns.size());
  EXPECT_GE(entries, 5);
  EXPECT_TRUE(has_1024);
}

TEST(PackagingIcons, IcoHoldsPngEntries) {
  const std::string ico = read_file(QB_SOURCE_DIR "/icons/icon.ico");
  ASSERT_GT(ico.size(), 6u);
  // An ICO header is a reserved 0, type 1 for icons and the entry count, each a little-endian
  // 16-bit value.
  EXPECT_EQ(le16(ico, 0), 0u);
  EXPECT_EQ(le16(ico, 2), 1u);
  const uint32_t count = le16(ico, 4);
  ASSERT_GE(count, 1u);
  for (uint32_t i = 0; i < count; ++i) {
    // Directory entries are 16 bytes each after the 6-byte header: byte 0 is the width, with 0
    // meaning 256, bytes 8–11 hold the data size and bytes 12–15 its offset.
    const std::size_t e = 6 + 16 * i;
    const uint32_t side =
        static_cast<unsigned char>(ico[e]) == 0 ? 256 : static_cast<unsigned char>(ico[e]);
    const uint32_t size = le32(ico, e + 8);
    const uint32_t offset = le32(ico, e + 12);
    // Widening offset to size_t before the addition keeps the bounds check from wrapping in 32
    // bits.
    ASSERT_LE(std::size_t{offset} + size, ico.size());
    const Decoded d = decode_png(std::string_view(ico).substr(offset, size));
    EXPECT_EQ(d.width, side) << "entry " << i;
    EXPECT_EQ(d.height, side) << "entry " << i;
  }
}

TEST(PackagingIcons, ListedIconsExist) {
  // Only packaging_icons of the built config is read, so an empty asset table is passed.
  const CompiledConfig& c = build_app_context(EmbeddedAssetTable()).config;
  for (const std::string& icon : c.packaging_icons) {
    // A file that is missing or empty reads as an empty string, so either case fails here.
    EXPECT_FALSE(read_file(QB_SOURCE_DIR "/" + icon).empty()) << icon;
  }
}

}  // namespace
}  // namespace quillbox::config
