/*
 * Wraps Accessibility reads and writes so that each failure becomes an absent value. The copy
 * helpers turn any non-success code into null, the rectangle helpers add the usable-rectangle test
 * on top of a parameterised read, and bounds_for_range builds the range value it passes.
 * EndMarkerSlot caches a one-time lookup, and request_accessibility reaches the platform through
 * the shell app's state.
 */
#include "caret/ax_access.h"

#include <memory>

#include "app/app_state.h"

namespace quillbox::caret {

ax::Ref copy_attribute(ax::Accessibility& access, const ax::Ref& element, std::string_view name) {
  ax::Ref value;
  // Any code other than success gives null, and whatever the out value holds is dropped with it.
  if (access.copy_attribute_value(element, name, value) != ax::AxError::success) return nullptr;
  return value;
}

ax::Ref copy_parameterized_attribute(ax::Accessibility& access, const ax::Ref& element,
                                     std::string_view name, const ax::Ref& parameter) {
  ax::Ref value;
  if (access.copy_parameterized_attribute_value(element, name, parameter, value) !=
      ax::AxError::success) {
    return nullptr;
  }
  return value;
}

// Traced cases: height 3 fails, heights 4 and 60 pass, height 61 fails; width 2999 passes and 3000
// fails; origin (0, 0) fails but (0, 5) passes.
bool is_usable_rect(const ax::Rect& rect) {
  // Written so that a NaN height or width fails its comparison, and a NaN x or y is "not 0".
  if (!(rect.height >= 4.0 && rect.height <= 60.0)) return false;
  if (!(rect.width < 3000.0)) return false;
  // Both coordinates must be exactly zero for the rectangle to be refused.
  if (rect.x == 0.0 && rect.y == 0.0) return false;
  return true;
}

std::optional<ax::Rect> parameterized_rect(ax::Accessibility& access, const ax::Ref& element,
                                           std::string_view name, const ax::Ref& parameter) {
  const ax::Ref value = copy_parameterized_attribute(access, element, name, parameter);
  // rect_value answers nothing for a null value, a value of another type or another kind.
  const std::optional<ax::Rect> rect = ax::rect_value(value);
  if (!rect || !is_usable_rect(*rect)) return std::nullopt;
  return rect;
}

std::optional<ax::Rect> bounds_for_range(ax::Accessibility& access, const ax::Ref& element,
                                         int64_t location, int64_t length) {
  // A fresh range value is made on every call; a null value means it could not be created, so no
  // request is sent.
  const ax::Ref range = access.create_value(ax::Range{location, length});
  if (!range) return std::nullopt;
  return parameterized_rect(access, element, ax::attr::bounds_for_range, range);
}

void set_attribute_true(ax::Accessibility& access, const ax::Ref& element, std::string_view name) {
  const ax::Ref yes = access.create_boolean(true);
  (void)access.set_attribute_value(element, name, yes);
}

std::optional<std::string> string_attribute(ax::Accessibility& access, const ax::Ref& element,
                                            std::string_view name) {
  const ax::Ref value = copy_attribute(access, element, name);
  return ax::string_utf8(value);
}

const ax::EndMarkerFunction& EndMarkerSlot::get(ax::Accessibility& access) {
  // Only the first caller's access is used; later arguments are ignored. If the lookup throws, the
  // flag stays unset and the next call tries the lookup again.
  std::call_once(once_, [&] { function_ = access.lookup_end_marker_function(); });
  return function_;
}

// Both results are dropped, and the pane opens even when trust is already granted.
void request_accessibility(const platform::Platform& platform) {
  (void)platform.accessibility->is_process_trusted_with_options(true);
  (void)platform.privacy->open_accessibility_pane();
}

void request_accessibility(shell::App app) {
  const std::shared_ptr<AppState> state = app.state<AppState>();
  // Without a managed AppState nothing is requested.
  if (!state) return;
  request_accessibility(*state->platform);
}

}  // namespace quillbox::caret
