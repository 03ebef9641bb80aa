// The drawn line found in grabs made here: glyph-like dark blocks on a white ground.
#include "apps/caret_drawn_line.h"

#include <gtest/gtest.h>

namespace quillbox::apps {
namespace {

constexpr uint32_t kWhite = 0xffffffff;
constexpr uint32_t kInk = 0xff202020;

// A white grab at (100, 200), 160 x 60, with ink in [x0, x1) × [y0, y1) (screen coordinates).
struct Grab {
  e2e::Image image{160, 60, std::vector<uint32_t>(160 * 60, kWhite)};
  void ink(int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) image.argb[(y - 200) * 160 + (x - 100)] = kInk;
    }
  }
};

TEST(DrawnLine, TheLineThroughTheBubblesMiddleAndItsRightEdge) {
  Grab g;
  g.ink(110, 205, 180, 215);  // a line above
  g.ink(110, 222, 200, 236);  // the bubble's line, ending at 200
  const e2e::WindowInfo bubble{.x = 203, .y = 221, .width = 16, .height = 16};
  const DrawnLine line = drawn_line(g.image, 100, 200, bubble);
  ASSERT_TRUE(line.found);
  EXPECT_EQ(line.right, 200);
  EXPECT_EQ(line.top, 222);
  EXPECT_EQ(line.bottom, 236);
  EXPECT_TRUE(line.at_line_end(bubble));
}

TEST(DrawnLine, ABubbleOffTheLineEndOrOffItsMiddleIsNotAtTheLineEnd) {
  Grab g;
  g.ink(110, 222, 200, 236);
  struct Case {
    e2e::WindowInfo bubble;
    bool found;
    bool at_end;
  };
  const Case cases[] = {
      {{.x = 210, .y = 221, .width = 16, .height = 16}, true, false},   // 7 px right of it
      {{.x = 206, .y = 221, .width = 16, .height = 16}, true, true},    // 3 px
      {{.x = 203, .y = 226, .width = 16, .height = 16}, true, false},   // 5 px low
      {{.x = 203, .y = 240, .width = 16, .height = 16}, false, false},  // on blank rows below
      {{.x = 160, .y = 221, .width = 16, .height = 16}, true, false},   // inside the line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bubble.x * 1000 + c.bubble.y);
    const DrawnLine line = drawn_line(g.image, 100, 200, c.bubble);
    EXPECT_EQ(line.found, c.found);
    EXPECT_EQ(line.at_line_end(c.bubble), c.at_end) << line.describe(c.bubble);
  }
}

}  // namespace
}  // namespace quillbox::apps
