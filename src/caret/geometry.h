// The rectangle of the screen under a point, in logical points, as the bubble placement (the
// screen's whole frame) and the chat panel placement (its work area) need it.
#pragma once

#include <vector>

#include "shell/shell.h"

namespace quillbox::caret {

// A screen's position and size in logical points (top-left origin, y downwards). `scale` is
// always 1: the other fields are already logical.
struct MonitorRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1.0;
  bool operator==(const MonitorRect&) const = default;
};

enum class MonitorArea {
  frame,      // the whole screen
  work_area,  // the part that panels and docks leave free
};

// What every failure gives: {0, 0, 1440, 900, 1}.
inline constexpr MonitorRect kFallbackMonitorRect{0, 0, 1440, 900, 1.0};

// The monitor of `monitors` whose logical frame (each divided by its own scale factor) holds
// (x, y), left and top edges included, right and bottom edges not; the first monitor when none
// holds it; the fallback when the list is empty. The test always uses the frame; the answer is
// the frame or the work area as asked.
MonitorRect monitor_rect_in(const std::vector<shell::Monitor>& monitors, MonitorArea area, double x,
                            double y);

// The same over the shell's monitor list, asked anew on every call (on the main thread; a
// caller on another thread waits for it). The fallback when the list cannot be had. Callers hold
// no lock while they call it.
MonitorRect monitor_rect_at(const shell::App& app, MonitorArea area, double x, double y);

}  // namespace quillbox::caret
