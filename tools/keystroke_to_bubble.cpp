// The time from a keystroke to the bubble's move, as the X server tells it (prints figures; not
// a test). Types one key with XTest into the focused window, then waits for the X server's
// ConfigureNotify of the bubble window at a new place; the time between the two is one sample.
//   keystroke_to_bubble WINDOW [SAMPLES] [KEYSYM]
// Prints the samples in milliseconds, sorted, then the median; "-" for a move not seen within
// two seconds.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Place {
  int x = 0;
  int y = 0;
  bool operator==(const Place&) const = default;
};

// The window's place on the screen.
Place place_of(Display* display, ::Window window) {
  Place p;
  ::Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &p.x, &p.y, &child);
  return p;
}

// Waits for a ConfigureNotify of `window` that puts it somewhere other than `before`; the
// moment it arrived, or nothing within `limit`.
std::optional<Clock::time_point> wait_for_move(Display* display, ::Window window, Place before,
                                               Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != ConfigureNotify || event.xconfigure.window != window) continue;
      const Clock::time_point seen = Clock::now();
      // A synthetic notice from the window manager carries the place on the screen; the
      // server's own one is relative to the frame, so the place is asked.
      const Place now = event.xconfigure.send_event ? Place{event.xconfigure.x, event.xconfigure.y}
                                                    : place_of(display, window);
      if (!(now == before)) return seen;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WINDOW [SAMPLES] [KEYSYM]\n", argv[0]);
    return 2;
  }
  const auto window = static_cast<::Window>(std::strtoul(argv[1], nullptr, 0));
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const char* key_name = argc > 3 ? argv[3] : "w";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(key_name));
  if (key == 0) {
    std::fprintf(stderr, "no key for %s\n", key_name);
    return 1;
  }
  XSelectInput(display, window, StructureNotifyMask);
  XSync(display, False);

  std::vector<double> times;
  int missed = 0;
  for (int i = 0; i < samples; ++i) {
    const Place before = place_of(display, window);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XFlush(display);
    const Clock::time_point typed = Clock::now();
    if (const auto moved = wait_for_move(display, window, before, std::chrono::seconds(2))) {
      times.push_back(std::chrono::duration<double, std::milli>(*moved - typed).count());
    } else {
      ++missed;
    }
    // The next key once the caret loop has settled on this place.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  std::sort(times.begin(), times.end());
  std::string line;
  for (const double t : times) line += std::to_string(static_cast<int>(t + 0.5)) + " ";
  for (int i = 0; i < missed; ++i) line += "- ";
  const std::string median =
      times.empty() ? "-" : std::to_string(static_cast<int>(times[times.size() / 2] + 0.5));
  std::printf("%smedian %s\n", line.c_str(), median.c_str());
  XCloseDisplay(display);
  return times.empty() ? 1 : 0;
}
