#include "caret/caret_loop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "app/tray_labels.h"
#include "caret/geometry.h"
#include "caret/hidden_apps.h"
#include "caret/text.h"

namespace quillbox::caret {

namespace {

constexpr std::array<std::string_view, 9> kBrowsers = {
    "com.google.Chrome",          "com.google.Chrome.beta", "com.google.Chrome.canary",
    "org.chromium.Chromium",      "com.brave.Browser",      "com.microsoft.edgemac",
    "company.thebrowser.Browser", "com.vivaldi.Vivaldi",    "com.operasoftware.Opera",
};

constexpr std::array<std::string_view, 4> kEditableRoles = {
    ax::role::text_field, ax::role::text_area, ax::role::combo_box, ax::role::search_field};
constexpr std::array<std::string_view, 3> kSingleLineRoles = {
    ax::role::text_field, ax::role::combo_box, ax::role::search_field};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// a + b, or nothing when it does not fit: the numbers come from another application.
std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// The focused element's frame: fx, fy (top-left corner), fw, fh and fr = fx + fw.
struct Frame {
  bool valid = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double right() const { return x + width; }
};

Frame read_frame(ax::Accessibility& access, const ax::Ref& element) {
  Frame frame;
  const std::optional<ax::Point> position =
      ax::point_value(copy_attribute(access, element, ax::attr::position));
  if (!position) return frame;
  const std::optional<ax::Size> size =
      ax::size_value(copy_attribute(access, element, ax::attr::size));
  if (!size) return frame;
  frame = {size->width > 0 && size->height > 0, position->x, position->y, size->width,
           size->height};
  return frame;
}

}  // namespace

bool is_listed_browser(std::string_view bundle_id) { return one_of(bundle_id, kBrowsers); }

std::optional<double> find_line_end(ax::Accessibility& access, Records& records,
                                    const ax::Ref& element, const std::u16string* text,
                                    int64_t location, int64_t length, double y, double height) {
  const auto on_caret_line = [&](const ax::Rect& r) { return std::abs(r.y - y) < height * 0.5; };

  // Through text markers: the rest of the visual line from the end of the selection.
  if (ax::Ref range = copy_attribute(access, element, ax::attr::selected_text_marker_range)) {
    const ax::EndMarkerFunction& end_marker_of = records.end_marker.get(access);
    if (end_marker_of) {
      ax::Ref end = end_marker_of(range);
      range.reset();
      if (end) {
        ax::Ref line = copy_parameterized_attribute(
            access, element, ax::attr::right_line_text_marker_range_for_text_marker, end);
        if (line) {
          const std::optional<ax::Rect> r =
              parameterized_rect(access, element, ax::attr::bounds_for_text_marker_range, line);
          line.reset();
          end.reset();
          if (r && on_caret_line(*r)) return r->x + r->width;
        }
      }
    }
  }

  // By characters: the last one between the caret and the next line feed whose rectangle
  // still lies on the caret's line, which is where a long paragraph wraps.
  // The text as the element holds it, UTF-16: its offsets are the selection's.
  if (text == nullptr) return std::nullopt;
  const auto n = static_cast<int64_t>(text->size());
  if (n > kLineEndTextLimit) return std::nullopt;
  const std::optional<int64_t> start = checked_add(location, length);
  if (!start || *start < 0 || *start >= n) return std::nullopt;
  const int64_t p = *start;
  if ((*text)[static_cast<std::size_t>(p)] == u'\n') return std::nullopt;
  const std::size_t feed = text->find(u'\n', static_cast<std::size_t>(p) + 1);
  int64_t hi = feed == std::u16string::npos ? n : static_cast<int64_t>(feed);

  const std::optional<ax::Rect> first = bounds_for_range(access, element, p, 1);
  if (!first || !on_caret_line(*first)) return std::nullopt;
  ax::Rect best = *first;
  int64_t lo = p + 1;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const std::optional<ax::Rect> r = bounds_for_range(access, element, mid, 1);
    if (r && on_caret_line(*r)) {
      best = *r;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return best.x + best.width;
}

// What a pass found: the field, its application and the caret.
struct CaretLoop::Found {
  ax::Ref element;
  ax::Ref app_element;
  int32_t pid = 0;
  std::string bundle_id;
  Caret caret;
  bool on_screen = true;  // the application is on this screen: the caret is a screen position
};

CaretLoop::CaretLoop(shell::App app, std::shared_ptr<AppState> state, shell::Window bubble,
                     Records& records, Timing& timing)
    : app_(std::move(app)),
      state_(std::move(state)),
      bubble_(std::move(bubble)),
      records_(records),
      timing_(timing) {}

void CaretLoop::run() {
  platform::Changes& changes = *state_->platform->changes;
  Duration sleep = kPassInterval;
  while (timing_.sleep_for(sleep)) {
    const uint64_t before = changes.count();
    pass();
    sleep = kPassInterval;
    if (changes.count() != before || !steady()) continue;
    // Every answer of this pass was a kept one and nothing here changes with time: the passes
    // until the next change would find everything as it was. The pass after it comes where it
    // would have come in the rhythm.
    const TimePoint since = timing_.now();
    changes.wait_while(before);
    sleep = kPassInterval - (timing_.now() - since) % kPassInterval;
  }
}

bool CaretLoop::steady() const {
  return !miss_started_ || timing_.now() - *miss_started_ > kMissGrace;
}

void CaretLoop::pass() {
  const bool trusted = state_->platform->accessibility->is_process_trusted();
  if (last_trust_ != trusted) {
    last_trust_ = trusted;
    (void)app_.emit("trust-changed", trusted);
    update_permission_item(*state_, trusted);
  }
  if (std::optional<Found> found = find()) {
    on_found(std::move(*found));
  } else {
    on_miss();
  }
}

std::optional<CaretLoop::Found> CaretLoop::find() {
  const platform::Platform& platform = *state_->platform;
  ax::Accessibility& access = *platform.accessibility;

  // The gate: trusted, another application in front.
  if (!access.is_process_trusted()) return std::nullopt;
  const std::optional<FrontmostApp> front = frontmost_app(*platform.workspace);
  if (!front || front->pid == platform.workspace->own_pid()) return std::nullopt;

  ax::Ref app_element = access.create_application(front->pid);
  if (!app_element) return std::nullopt;
  (void)access.set_messaging_timeout(app_element, kMessagingTimeoutSeconds);

  // Full accessibility, once per process id for the life of the program.
  bool first_sight = false;
  {
    auto pids = records_.ax_enabled_pids.lock();
    first_sight = pids->insert(front->pid).second;
  }
  if (first_sight) {
    set_attribute_true(access, app_element, ax::attr::manual_accessibility);
    if (is_listed_browser(front->bundle_id)) {
      set_attribute_true(access, app_element, ax::attr::enhanced_user_interface);
    }
  }

  ax::Ref element = copy_attribute(access, app_element, ax::attr::focused_ui_element);
  if (ax::type_id(element) != ax::TypeId::element) return std::nullopt;

  if (string_attribute(access, element, ax::attr::subrole) == ax::role::secure_text_field) {
    return std::nullopt;
  }
  const std::string role = string_attribute(access, element, ax::attr::role).value_or("");
  const bool editable = one_of(role, kEditableRoles) ||
                        copy_attribute(access, element, ax::attr::editable_ancestor) != nullptr;
  if (!editable) return std::nullopt;

  const Frame frame = read_frame(access, element);
  const bool single_line =
      one_of(string_attribute(access, element, ax::attr::role).value_or(""), kSingleLineRoles) &&
      frame.valid;

  int64_t loc = 0;
  int64_t len = 0;
  if (const std::optional<ax::Range> selection =
          ax::range_value(copy_attribute(access, element, ax::attr::selected_text_range))) {
    loc = selection->location;
    len = selection->length;
  }

  // The value is read once a pass, as the UTF-16 the element holds: the emptiness test and the
  // line-end search both use it, and nothing converts it.
  const ax::Ref value_ref = copy_attribute(access, element, ax::attr::value);
  const ax::String* value = ax::as_string(value_ref);
  const std::u16string* text = value != nullptr ? &value->utf16() : nullptr;
  const bool empty = text == nullptr || is_blank(*text);

  // The caret rectangle: the first attempt that answers a usable rectangle.
  std::optional<Caret> caret;
  if (len > 0) {
    if (const std::optional<int64_t> last = checked_add(loc, len - 1)) {
      if (const auto r = bounds_for_range(access, element, *last, 1)) {
        caret = Caret{r->x + r->width, r->y, r->height};
      }
    }
  }
  if (!caret) {
    if (const auto r = bounds_for_range(access, element, loc, 0)) {
      caret = Caret{r->x, r->y, r->height};
    }
  }
  if (!caret) {
    if (ax::Ref range = copy_attribute(access, element, ax::attr::selected_text_marker_range)) {
      const auto r =
          parameterized_rect(access, element, ax::attr::bounds_for_text_marker_range, range);
      range.reset();
      if (r) caret = Caret{len > 0 ? r->x + r->width : r->x, r->y, r->height};
    }
  }
  if (!caret && loc > 0) {
    if (const auto r = bounds_for_range(access, element, loc - 1, 1)) {
      caret = Caret{r->x + r->width, r->y, r->height};
    }
  }

  bool search_line_end = !empty;
  if (caret) {
    // A single-line field that answers a rectangle off itself gets the caret put back on it.
    if (single_line &&
        (caret->y < frame.y - 2 || caret->y + caret->height > frame.y + frame.height + 2)) {
      caret->height = std::min(caret->height, frame.height);
      caret->y = frame.y + (frame.height - caret->height) * 0.5;
      caret->x = std::max(frame.x, std::min(caret->x, frame.right()));
    }
  } else {
    // An estimate from the frame.
    if (!frame.valid) return std::nullopt;
    const double fh = frame.height;
    if (empty) {
      const double ch = std::min(20.0, std::max(12.0, 0.45 * fh));
      if (fh <= 48) {
        const double m = (fh - ch) * 0.5;
        caret = Caret{frame.x + std::min(12.0, std::max(2.0, m)) + 5, frame.y + m, ch};
      } else {
        caret = Caret{frame.x + 13, frame.y + 8, ch};
      }
    } else {
      const double ch = std::min(fh, 20.0);
      caret = Caret{frame.right(), frame.y + (fh - ch) * 0.5, ch};
    }
  }

  if (search_line_end) {
    if (const std::optional<double> end =
            find_line_end(access, records_, element, text, loc, len, caret->y, caret->height)) {
      caret->x = std::max(caret->x, *end);
    }
  }

  return Found{std::move(element),   std::move(app_element), front->pid, front->bundle_id, *caret,
               front->on_this_screen};
}

void CaretLoop::on_found(Found found) {
  // Publish the target.
  std::string name;
  if (const auto running = state_->platform->workspace->running_application(found.pid)) {
    name = running->localized_name().value_or("");
  }
  records_.front_app.set(FrontApp{found.bundle_id, std::move(name)});
  std::optional<FocusTarget> previous;
  {
    auto target = records_.focus_target.lock();
    previous = std::exchange(
        *target, FocusTarget{std::move(found.element), std::move(found.app_element), found.pid});
  }
  previous.reset();  // the previous target's references, released outside the lock

  // The caret of an application that is not on this screen (one the Wayland compositor draws
  // itself) is no screen position: the bubble has no place there. The text is still captured.
  const bool allowed = found.on_screen && bubble_allowed();

  // The caret is marked also where the bubble is hidden: the assistant still captures there.
  const Caret caret = found.caret;
  state_->caret_active.exchange(true);
  state_->caret.set(CaretRect{caret.x, caret.y, caret.height});

  if (!allowed) {
    miss_started_.reset();
    if (shown_) {
      (void)bubble_.hide();
      shown_ = false;
      positioned_ = false;
    }
    return;
  }

  const bool unchanged = positioned_ && last_placement_ && last_placement_->x == caret.x &&
                         last_placement_->y == caret.y && last_placement_->height == caret.height;
  if (!unchanged) place_bubble(caret);
  positioned_ = true;
  miss_started_.reset();
  if (!shown_) {
    (void)bubble_.show();
    shown_ = true;
  }
}

void CaretLoop::on_miss() {
  const TimePoint now = timing_.now();
  if (!miss_started_) miss_started_ = now;
  if (now - *miss_started_ <= kMissGrace) return;
  state_->caret_active.exchange(false);
  if (shown_) {
    (void)bubble_.hide();
    positioned_ = false;
    shown_ = false;
  }
}

bool CaretLoop::bubble_allowed() {
  auto settings = state_->settings.lock();
  if (!settings->show_bubble) return false;
  // Taken while the settings lock is held: settings lock, then front_app.
  const std::optional<FrontApp> front = current_front_app(records_);
  if (!front) return true;
  if (!last_hidden_ || last_hidden_->bundle_id != front->bundle_id ||
      last_hidden_->list != settings->hidden_apps) {
    last_hidden_ = HiddenAnswer{settings->hidden_apps, front->bundle_id,
                                is_hidden_app(settings->hidden_apps, front->bundle_id)};
  }
  return !last_hidden_->hidden;
}

void CaretLoop::place_bubble(const Caret& caret) {
  const MonitorRect mon = monitor_rect_at(app_, MonitorArea::frame, caret.x, caret.y);
  const double s = mon.scale;
  const double side = std::round(std::max(14 * s, std::min(caret.height, 32 * s)));
  if (side != last_side_) (void)bubble_.set_size({side, side});
  const double bx = std::min(caret.x + 1 + 2 * s, mon.x + mon.width - side);
  // On a screen lower than the bubble, its top edge goes to the screen's top edge.
  const double by =
      std::max(mon.y, std::min(caret.y + (caret.height - side) * 0.5, mon.y + mon.height - side));
  (void)bubble_.set_position({bx, by});
  if (positioned_) (void)app_.emit_to("bubble", "bubble-moving", nullptr);
  last_placement_ = caret;
  last_side_ = side;
}

void caret_watch_loop(shell::App app, Records& records, Timing& timing) {
  std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return;
  std::optional<shell::Window> bubble = app.get_window("bubble");
  if (!bubble) return;
  CaretLoop(std::move(app), std::move(state), std::move(*bubble), records, timing).run();
}

void caret_watch_loop(shell::App app) {
  caret_watch_loop(std::move(app), process_records(), system_timing());
}

}  // namespace quillbox::caret
