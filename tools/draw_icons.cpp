// Draws the program's icon files into a folder (the repository's icons/):
//   tray.png            44 × 44, the pen nib in black on transparent (a template image)
//   32x32.png, 128x128.png, 128x128@2x.png (256 × 256)
//   icon.icns           PNG entries from 16 to 1024 pixels
//   icon.ico            PNG entries from 16 to 256 pixels
// Run by hand when the drawing changes (target draw_icons); its output is committed.
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "config/app_icon.h"
#include "config/nib_mark.h"

namespace fs = std::filesystem;
using quillbox::shell::Image;

namespace {

constexpr int kSamples = 16;

// The tray glyph: the mark scaled by 1.5 about the centre of its bounding box, which lands on
// the centre of the 44-pixel square; black, with the coverage as alpha.
Image draw_tray_glyph() {
  constexpr uint32_t side = 44;
  constexpr double scale = 1.5;
  constexpr double centre_x = 16.0;  // middle of x 7 … 25
  constexpr double centre_y = 16.5;  // middle of y 5.5 … 27.5
  Image image{side, side, std::string(side * side * 4, '\0')};
  for (uint32_t py = 0; py < side; ++py) {
    for (uint32_t px = 0; px < side; ++px) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples;
          const double y = py + (sy + 0.5) / kSamples;
          if (quillbox::config::nib::contains(centre_x + (x - side / 2.0) / scale,
                                              centre_y + (y - side / 2.0) / scale)) {
            ++hits;
          }
        }
      }
      image.rgba[(py * side + px) * 4 + 3] =
          static_cast<char>(std::lround(255.0 * hits / (kSamples * kSamples)));
    }
  }
  return image;
}

std::string encode_png(const Image& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("PNG encoding failed: ") + png.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("PNG encoding failed: ") + png.message);
  }
  out.resize(size);
  return out;
}

void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void put_le16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put_le32(std::string& out, uint32_t v) {
  put_le16(out, v & 0xffff);
  put_le16(out, v >> 16);
}

// An Apple icon file: "icns", the total length, then per entry a type, its length (with the
// eight header bytes) and a PNG.
std::string make_icns() {
  const std::vector<std::pair<const char*, uint32_t>> entries{
      {"icp4", 16},  {"ic11", 32},  {"icp5", 32},  {"ic12", 64},  {"ic07", 128},
      {"ic13", 256}, {"ic08", 256}, {"ic14", 512}, {"ic09", 512}, {"ic10", 1024}};
  std::string body;
  for (const auto& [type, side] : entries) {
    const std::string png = encode_png(quillbox::config::draw_app_icon(side));
    body.append(type, 4);
    put_be32(body, static_cast<uint32_t>(png.size() + 8));
    body += png;
  }
  std::string out = "icns";
  put_be32(out, static_cast<uint32_t>(body.size() + 8));
  return out + body;
}

// A Windows icon file: a directory of PNG entries (a width or height of 0 means 256).
std::string make_ico() {
  const std::vector<uint32_t> sides{16, 24, 32, 48, 64, 128, 256};
  std::vector<std::string> pngs;
  for (uint32_t side : sides) pngs.push_back(encode_png(quillbox::config::draw_app_icon(side)));
  std::string out;
  put_le16(out, 0);  // reserved
  put_le16(out, 1);  // icon
  put_le16(out, static_cast<uint32_t>(sides.size()));
  auto offset = static_cast<uint32_t>(6 + 16 * sides.size());
  for (std::size_t i = 0; i < sides.size(); ++i) {
    out += static_cast<char>(sides[i] >= 256 ? 0 : sides[i]);
    out += static_cast<char>(sides[i] >= 256 ? 0 : sides[i]);
    out += '\0';       // no palette
    out += '\0';       // reserved
    put_le16(out, 1);  // colour planes
    put_le16(out, 32);
    put_le32(out, static_cast<uint32_t>(pngs[i].size()));
    put_le32(out, offset);
    offset += static_cast<uint32_t>(pngs[i].size());
  }
  for (const std::string& png : pngs) out += png;
  return out;
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  std::cout << path.string() << ": " << bytes.size() << " bytes\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: draw_icons <icons folder>\n";
    return 2;
  }
  try {
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    write(dir / "tray.png", encode_png(draw_tray_glyph()));
    write(dir / "32x32.png", encode_png(quillbox::config::draw_app_icon(32)));
    write(dir / "128x128.png", encode_png(quillbox::config::draw_app_icon(128)));
    write(dir / "128x128@2x.png", encode_png(quillbox::config::draw_app_icon(256)));
    write(dir / "icon.icns", make_icns());
    write(dir / "icon.ico", make_ico());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "draw_icons: " << e.what() << "\n";
    return 1;
  }
}
