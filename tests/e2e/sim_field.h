// The simulated text field of the test build's bubble hook (QB_E2E_SIM_FIELD=1): one front
// application with one focused single-line field, its insertion point at the end of the text.
// Shared by the test build and the tests, which work out where the bubble must appear.
#pragma once

#include <cstdint>

namespace quillbox::e2e::sim_field {

inline constexpr char16_t kText[] = u"Hello world";
inline constexpr int64_t kTextLength = 11;
inline constexpr const char* kBundleId = "com.example.editor";
inline constexpr const char* kAppName = "Editor";
// The field's frame and layout, in logical points (the simulated desktop's defaults for glyphs).
inline constexpr double kX = 200;
inline constexpr double kY = 300;
inline constexpr double kWidth = 300;
inline constexpr double kHeight = 24;
inline constexpr double kGlyphWidth = 8;
inline constexpr double kLineHeight = 16;
inline constexpr double kInsetX = 4;
inline constexpr double kInsetY = 4;

// The insertion point after the last character.
inline constexpr double kCaretX = kX + kInsetX + kTextLength * kGlyphWidth;
inline constexpr double kCaretY = kY + kInsetY;
inline constexpr double kCaretHeight = kLineHeight;

}  // namespace quillbox::e2e::sim_field
