// A simulated desktop with one editor application in front, and short ways to ask its
// focused field what a caller of the Accessibility facility would ask.
#pragma once

#include <gtest/gtest.h>

#include "platform/sim/desktop.h"

namespace quillbox::platform::sim::testing {

class SimTest : public ::testing::Test {
 protected:
  static constexpr int32_t kPid = 42;

  explicit SimTest(Options options = {}) : desktop_(std::move(options)) {
    desktop_.launch({kPid, "com.example.editor", "Editor", Activation::immediate(), false, {}});
    desktop_.set_front(kPid);
  }

  // No Accessibility object made by the test may outlive it.
  void TearDown() override {
    app_.reset();
    EXPECT_EQ(desktop_.outstanding_values(), 0) << "a value was not released";
  }

  FieldId add(Field field) { return desktop_.add_field(kPid, std::move(field)); }

  ax::Ref app() {
    if (!app_) app_ = ax().create_application(kPid);
    return app_;
  }

  ax::Ref focused() {
    ax::Ref element;
    EXPECT_EQ(ax().copy_attribute_value(app(), ax::attr::focused_ui_element, element),
              ax::AxError::success);
    return element;
  }

  ax::AxError copy(const ax::Ref& element, std::string_view attribute, ax::Ref& value) {
    return ax().copy_attribute_value(element, attribute, value);
  }

  // "AXBoundsForRange" of the focused field, as the error and the rectangle.
  std::pair<ax::AxError, std::optional<ax::Rect>> bounds(int64_t location, int64_t length) {
    const ax::Ref range = ax().create_value(ax::Range{location, length});
    ax::Ref rect;
    const ax::AxError e =
        ax().copy_parameterized_attribute_value(focused(), ax::attr::bounds_for_range, range, rect);
    return {e, ax::rect_value(rect)};
  }

  ax::Accessibility& ax() { return *platform_.accessibility; }

  Desktop desktop_;
  Platform platform_ = desktop_.platform();
  ax::Ref app_;
};

}  // namespace quillbox::platform::sim::testing
