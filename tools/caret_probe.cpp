// What the desktop adapters answer about the front application's caret, as the caret loop asks
// (not a test): every half second the front application, its focused element's role, frame and
// selection, and the rectangles of the insertion point and of the character before it.
//   tests/support/with-display.sh build/<folder>/tools/caret_probe [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/ax.h"
#include "platform/linux/desktop_platform.h"
#include "platform/utf16.h"

namespace ax = quillbox::platform::ax;

namespace {

// Formats with no decimals as "x,y widthxheight", for example {10.4, 20, 300, 18.6} gives "10,20
// 300x19". An absent rectangle gives "-".
std::string rect_text(const std::optional<ax::Rect>& r) {
  if (!r) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "%.0f,%.0f %.0fx%.0f", r->x, r->y, r->width, r->height);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for a non-numeric argument, and then the loop below never runs.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  quillbox::platform::Platform platform =
      quillbox::platform::linux_os::make_linux_desktop_platform(nullptr);
  ax::Accessibility& access = *platform.accessibility;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Trust is checked again on every round, so granting it while the probe runs takes effect at
    // the next half second.
    if (!access.is_process_trusted()) {
      std::printf("not trusted\n");
      continue;
    }
    const auto front = platform.workspace->frontmost_application();
    if (!front) {
      std::printf("no front application\n");
      continue;
    }
    const ax::Ref app = access.create_application(front->process_identifier());
    (void)access.set_messaging_timeout(app, 0.25f);
    ax::Ref element;
    const ax::AxError error =
        access.copy_attribute_value(app, ax::attr::focused_ui_element, element);
    if (error != ax::AxError::success) {
      std::printf("pid %d: no focused element (%d)\n", front->process_identifier(),
                  static_cast<int>(error));
      continue;
    }
    const auto get = [&](std::string_view attribute) {
      ax::Ref value;
      return access.copy_attribute_value(element, attribute, value) == ax::AxError::success
                 ? value
                 : nullptr;
    };
    // Asks for the screen rectangle of the text range [location, location + length). Any failure
    // gives nullopt, which rect_text prints as "-".
    const auto bounds = [&](int64_t location, int64_t length) -> std::optional<ax::Rect> {
      ax::Ref value;
      if (access.copy_parameterized_attribute_value(
              element, ax::attr::bounds_for_range, access.create_value(ax::Range{location, length}),
              value) != ax::AxError::success) {
        return std::nullopt;
      }
      return ax::rect_value(value);
    };
    const std::optional<ax::Point> position = ax::point_value(get(ax::attr::position));
    const std::optional<ax::Size> size = ax::size_value(get(ax::attr::size));
    const std::optional<ax::Range> selection = ax::range_value(get(ax::attr::selected_text_range));
    // Without a selection, the caret is taken to be at offset 0 and its length printed as 0.
    const int64_t loc = selection ? selection->location : 0;
    // The c_str() pointers come from temporaries that live until the end of this printf call. The
    // caret is a zero-length range at loc, and "before" is the one character at loc - 1, only when
    // loc > 0.
    std::printf(
        "pid %d role %s frame %s selection %lld+%lld caret %s before %s\n",
        front->process_identifier(), ax::string_utf8(get(ax::attr::role)).value_or("-").c_str(),
        position && size
            ? rect_text(ax::Rect{position->x, position->y, size->width, size->height}).c_str()
            : "-",
        static_cast<long long>(loc), static_cast<long long>(selection ? selection->length : 0),
        rect_text(bounds(loc, 0)).c_str(), loc > 0 ? rect_text(bounds(loc - 1, 1)).c_str() : "-");
    // Flushed each round so the lines show up at once when stdout is piped.
    std::fflush(stdout);
  }
  return 0;
}
