#include "caret/paste.h"

#include <memory>
#include <optional>
#include <utility>

#include "caret/ax_access.h"

namespace quillbox::caret {

platform::VirtualKey virtual_key(Key key) {
  switch (key) {
    case Key::A:
      return platform::kVirtualKeyA;
    case Key::C:
      return platform::kVirtualKeyC;
    case Key::V:
      break;
  }
  return platform::kVirtualKeyV;
}

void post_command_keys(platform::Keyboard& keyboard, Timing& timing, const std::vector<Key>& keys) {
  std::shared_ptr<platform::EventSource> source =
      keyboard.create_event_source(platform::EventSourceState::hid_system);
  if (!source) return;
  for (Key key : keys) {
    for (bool down : {true, false}) {
      if (std::shared_ptr<platform::KeyEvent> event =
              keyboard.create_keyboard_event(source, virtual_key(key), down)) {
        event->set_flags(platform::kEventFlagCommand);
        keyboard.post(platform::EventTap::hid, event);
      }
      (void)timing.sleep_for(kKeyEventDelay);
    }
    (void)timing.sleep_for(kAfterKeyDelay);
  }
}

bool activate_target_app(const platform::Platform& platform, Records& records, Timing& timing) {
  ax::Ref app_element;
  int32_t pid = 0;
  {
    auto target = records.focus_target.lock();
    if (!target->has_value()) return false;
    app_element = (*target)->app_element;
    pid = (*target)->pid;
  }
  if (const auto running = platform.workspace->running_application(pid)) {
    (void)running->activate_with_options(platform::activate_ignoring_other_apps);
  }
  set_attribute_true(*platform.accessibility, app_element, ax::attr::frontmost);
  for (int check = 1; check <= kActivationChecks; ++check) {
    const std::optional<FrontmostApp> front = frontmost_app(*platform.workspace);
    if (front && front->pid == pid) {
      (void)timing.sleep_for(kAfterActivationDelay);
      return true;
    }
    if (check < kActivationChecks) (void)timing.sleep_for(kActivationCheckDelay);
  }
  return false;
}

namespace {

// Whether the element reads exactly the captured text as its selection.
bool selection_reads(ax::Accessibility& access, const CapturedText& captured) {
  return string_attribute(access, captured.element, ax::attr::selected_text) == captured.text;
}

// Whether the element comes to read the captured text as its selection: an application acts on
// a key or a selection request in its own time, so the selection is read a few times.
bool selection_comes_to_read(ax::Accessibility& access, Timing& timing,
                             const CapturedText& captured) {
  for (int check = 1; check <= kSelectionChecks; ++check) {
    if (selection_reads(access, captured)) return true;
    if (check < kSelectionChecks) (void)timing.sleep_for(kSelectionCheckDelay);
  }
  return false;
}

// Selects exactly the captured range, within the element alone, and checks that it then reads
// the captured text.
bool select_captured(ax::Accessibility& access, Timing& timing, const CapturedText& captured) {
  if (!captured.range) return false;
  ax::Ref range = access.create_value(*captured.range);
  if (!range || access.set_attribute_value(captured.element, ax::attr::selected_text_range,
                                           range) != ax::AxError::success) {
    return false;
  }
  return selection_comes_to_read(access, timing, captured);
}

// Makes the target's selection exactly what the capture took, and answers the keys that paste
// over it; none when that cannot be made sure, and then nothing must be pasted. Select-all is
// used only where it selects the element's whole value, and is checked.
std::optional<std::vector<Key>> prepare_paste(const platform::Platform& platform, Timing& timing,
                                              CaptureMode mode,
                                              const std::optional<CapturedText>& captured) {
  if (!captured || captured->mode != mode) {
    // Taken through the clipboard (what select-all selected was copied and shown), or nothing
    // was taken: the keys of the mode.
    if (mode == CaptureMode::All) return std::vector<Key>{Key::A, Key::V};
    return std::vector<Key>{Key::V};
  }
  ax::Accessibility& access = *platform.accessibility;
  if (!captured->whole_text) {
    // A part of a larger text: its own range only (where nothing was taken, the selection as it
    // was, within the part).
    if (!select_captured(access, timing, *captured)) return std::nullopt;
    return std::vector<Key>{Key::V};
  }
  switch (mode) {
    case CaptureMode::None:
      return std::vector<Key>{Key::V};
    case CaptureMode::Selection:
      if (!selection_reads(access, *captured) && !select_captured(access, timing, *captured)) {
        return std::nullopt;
      }
      return std::vector<Key>{Key::V};
    case CaptureMode::All:
      break;
  }
  post_command_keys(*platform.keyboard, timing, {Key::A});
  if (!selection_comes_to_read(access, timing, *captured)) return std::nullopt;
  return std::vector<Key>{Key::V};
}

}  // namespace

void paste_replacement(const shell::App& app, std::string text, CaptureMode mode, Records& records,
                       Timing& timing) {
  const std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return;
  const platform::Platform& platform = *state->platform;

  const TurnQueue::Turn turn = records.exchange.take();
  const std::shared_ptr<platform::Pasteboard> pasteboard = platform.clipboard->general_pasteboard();
  if (!pasteboard) return;
  const std::optional<std::string> saved = pasteboard->read_text();
  if (!pasteboard->write_text(text)) return;

  if (std::optional<shell::Window> chat = app.get_window("chat")) (void)chat->hide();

  if (!activate_target_app(platform, records, timing)) return;
  // Where what the paste would overwrite cannot be made the captured text, nothing is pasted:
  // the answer stays on the pasteboard, as when the target cannot be brought to the front.
  const std::optional<std::vector<Key>> keys =
      prepare_paste(platform, timing, mode, records.captured.get());
  if (!keys) return;
  post_command_keys(*platform.keyboard, timing, *keys);
  (void)timing.sleep_for(kRestoreDelay);
  if (saved) (void)pasteboard->write_text(*saved);
}

void paste_replacement(const shell::App& app, std::string text, CaptureMode mode) {
  paste_replacement(app, std::move(text), mode, process_records(), system_timing());
}

}  // namespace quillbox::caret
