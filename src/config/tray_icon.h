// The tray image: icons/tray.png, a 44 × 44 RGBA PNG of the pen nib in black on a transparent
// background, meant as a template image (only its alpha carries the shape). Embedded when the
// program is built; the core decodes it at start.
#pragma once

#include <string_view>

namespace quillbox::config {

// The PNG file's bytes.
std::string_view tray_icon_png();

}  // namespace quillbox::config
