#include "caret/geometry.h"

namespace quillbox::caret {

namespace {

MonitorRect logical(shell::PhysicalPosition position, shell::PhysicalSize size, double scale) {
  return {static_cast<double>(position.x) / scale, static_cast<double>(position.y) / scale,
          static_cast<double>(size.width) / scale, static_cast<double>(size.height) / scale, 1.0};
}

}  // namespace

MonitorRect monitor_rect_in(const std::vector<shell::Monitor>& monitors, MonitorArea area, double x,
                            double y) {
  if (monitors.empty()) return kFallbackMonitorRect;
  const shell::Monitor* chosen = &monitors.front();
  for (const shell::Monitor& monitor : monitors) {
    const MonitorRect frame = logical(monitor.position, monitor.size, monitor.scale_factor);
    if (frame.x <= x && x < frame.x + frame.width && frame.y <= y && y < frame.y + frame.height) {
      chosen = &monitor;
      break;
    }
  }
  const double s = chosen->scale_factor;
  if (area == MonitorArea::frame) return logical(chosen->position, chosen->size, s);
  return logical(chosen->work_area.position, chosen->work_area.size, s);
}

MonitorRect monitor_rect_at(const shell::App& app, MonitorArea area, double x, double y) {
  const Result<std::vector<shell::Monitor>> monitors = app.monitors();
  if (!monitors) return kFallbackMonitorRect;
  return monitor_rect_in(monitors.value(), area, x, y);
}

}  // namespace quillbox::caret
