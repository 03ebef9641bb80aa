#include "caret/capture.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "caret/ax_access.h"
#include "caret/text.h"
#include "platform/utf16.h"

namespace quillbox::caret {

namespace {

struct Capture {
  std::string text;
  CaptureMode mode = CaptureMode::None;
  // What was read through the Accessibility facility; none after the clipboard route.
  std::optional<CapturedText> read;
};

// The selection, else the whole value, of the focus target; a blank read gives mode none with
// the value as read. What was taken is recorded with the range it came from, so that the
// paste-back overwrites that range and nothing else.
Capture capture_by_accessibility(ax::Accessibility& access, Records& records) {
  auto target = records.focus_target.lock();
  if (!target->has_value()) return {};
  const ax::Ref& element = (*target)->element;
  CapturedText read{
      element, std::nullopt, "", CaptureMode::None,
      ax::boolean_value(copy_attribute(access, element, ax::attr::value_is_whole_text))
          .value_or(true)};
  const std::optional<ax::Range> selection =
      ax::range_value(copy_attribute(access, element, ax::attr::selected_text_range));
  std::string selected = string_attribute(access, element, ax::attr::selected_text).value_or("");
  if (!is_blank(selected)) {
    read.range = selection;
    read.text = selected;
    read.mode = CaptureMode::Selection;
    return {std::move(selected), CaptureMode::Selection, std::move(read)};
  }
  std::string value = string_attribute(access, element, ax::attr::value).value_or("");
  if (!is_blank(value)) {
    read.range = ax::Range{0, static_cast<int64_t>(platform::utf8_to_utf16(value).size())};
    read.text = value;
    read.mode = CaptureMode::All;
    return {std::move(value), CaptureMode::All, std::move(read)};
  }
  // Nothing to take: what the paste-back inserts goes over the selection as it was.
  read.range = selection;
  read.text = std::move(selected);
  return {std::move(value), CaptureMode::None, std::move(read)};
}

// Whether a paste-back can be made to overwrite exactly what `read` took: in a part of a larger
// text only once the range that was read can be selected by itself.
bool replaceable(ax::Accessibility& access, const CapturedText& read) {
  if (read.whole_text) return true;
  bool settable = false;
  return read.range &&
         access.is_attribute_settable(read.element, ax::attr::selected_text_range, settable) ==
             ax::AxError::success &&
         settable;
}

// The clipboard route: leaves `capture` as it is when it cannot run.
void capture_by_clipboard(const platform::Platform& platform, Records& records, Timing& timing,
                          Capture& capture) {
  if (!records.focus_target.lock()->has_value()) return;

  const TurnQueue::Turn turn = records.exchange.take();
  const std::shared_ptr<platform::Pasteboard> pasteboard = platform.clipboard->general_pasteboard();
  if (!pasteboard) return;
  const std::optional<std::string> saved = pasteboard->read_text();
  if (!activate_target_app(platform, records, timing)) return;

  platform::Keyboard& keyboard = *platform.keyboard;
  CaptureMode mode = CaptureMode::Selection;
  std::string copied = copy_with_keys(*pasteboard, keyboard, timing, {Key::C});
  if (is_blank(copied)) {
    copied = copy_with_keys(*pasteboard, keyboard, timing, {Key::A, Key::C});
    mode = CaptureMode::All;
  }

  if (saved) {
    (void)pasteboard->write_text(*saved);
  } else {
    pasteboard->clear_contents();
  }

  if (is_blank(copied)) {
    capture.text.clear();
    capture.mode = CaptureMode::None;
  } else {
    capture = {std::move(copied), mode, std::nullopt};
  }
}

void place_chat_window(const shell::App& app, AppState& state, const shell::Window& chat,
                       bool active) {
  const std::optional<CaretRect> caret = active ? state.caret.get() : std::nullopt;
  if (!caret) {
    (void)chat.center();
    return;
  }
  const MonitorRect area = monitor_rect_at(app, MonitorArea::work_area, caret->x, caret->y);
  std::optional<shell::PhysicalSize> size;
  if (Result<shell::PhysicalSize> outer = chat.outer_size()) size = outer.value();
  std::optional<double> scale;
  if (Result<double> factor = chat.scale_factor()) scale = factor.value();
  (void)chat.set_position(chat_position(area, size, scale));
}

}  // namespace

shell::Json AssistantOpenPayload::to_json() const {
  shell::Json payload = shell::Json::object();
  payload["canReplace"] = can_replace;
  payload["mode"] = std::string(capture_mode_text(mode));
  payload["text"] = text;
  payload["trusted"] = trusted;
  return payload;
}

std::string copy_with_keys(platform::Pasteboard& pasteboard, platform::Keyboard& keyboard,
                           Timing& timing, const std::vector<Key>& keys) {
  pasteboard.clear_contents();
  post_command_keys(keyboard, timing, keys);
  (void)timing.sleep_for(kCopyDelay);
  return pasteboard.read_text().value_or("");
}

shell::LogicalPosition chat_position(const MonitorRect& area,
                                     std::optional<shell::PhysicalSize> outer_size,
                                     std::optional<double> scale) {
  const shell::PhysicalSize size = outer_size.value_or(kFallbackChatSize);
  const double s = scale.value_or(1.0);
  const double width = static_cast<double>(size.width) / s;
  const double height = static_cast<double>(size.height) / s;
  return {area.x + std::max((area.width - width) * 0.5, 0.0),
          area.y + std::max((area.height - height) * 0.5, 0.0)};
}

void open_assistant(const shell::App& app, Records& records, Timing& timing) {
  const std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return;
  const platform::Platform& platform = *state->platform;

  if (std::optional<shell::Window> bubble = app.get_window("bubble")) (void)bubble->hide();

  const bool trusted = platform.accessibility->is_process_trusted();
  const bool active = trusted && state->caret_active.load();

  Capture capture;
  bool can_replace = active;
  if (active) {
    capture = capture_by_accessibility(*platform.accessibility, records);
    if (capture.mode == CaptureMode::None) {
      capture_by_clipboard(platform, records, timing, capture);
    }
    if (capture.read) can_replace = replaceable(*platform.accessibility, *capture.read);
  }

  records.captured.set(std::move(capture.read));
  state->capture_mode.set(capture.mode);
  state->current_app.set(active ? current_front_app(records) : std::nullopt);

  const std::optional<shell::Window> chat = app.get_window("chat");
  if (!chat) return;
  place_chat_window(app, *state, *chat, active);
  (void)chat->show();
  (void)chat->set_focus();

  const AssistantOpenPayload payload{can_replace, capture.mode, std::move(capture.text), trusted};
  (void)app.emit("assistant-open", payload.to_json());
}

void open_assistant(shell::App app) { open_assistant(app, process_records(), system_timing()); }

}  // namespace quillbox::caret
