/*
 * Decodes PNG bytes into 8-bit RGBA with libpng's simplified read interface: it checks the
 * signature, reads the header for the size, refuses empty or oversized images, and only then sizes
 * and fills the pixel buffer.
 */
#include <png.h>

#include <cstring>

#include "shell/shell.h"

namespace quillbox::shell {

namespace {
// Larger images are refused rather than allocated: a few hundred bytes of PNG can claim
// gigabytes of pixels.
constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024 / 4;
}  // namespace

Result<Image> Image::from_png(std::string_view bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return make_error("not a PNG image");
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return make_error("cannot read PNG image: " + why);
  }
  // The product is taken in 64 bits so two large 32-bit sides cannot wrap; 4096 x 4096 equals
  // kMaxPixels and passes, 4097 x 4096 is refused.
  if (image.width == 0 || image.height == 0 || uint64_t{image.width} * image.height > kMaxPixels) {
    png_image_free(&image);
    return make_error("PNG image too large");
  }
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return make_error("cannot decode PNG image: " + why);
  }
  return out;
}

}  // namespace quillbox::shell
