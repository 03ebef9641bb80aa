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
    // Keys posted from here do not reach an application that is not on this screen.
    if (front && front->pid == pid && front->on_this_screen) {
      (void)timing.sleep_for(kAfterActivationDelay);
      return true;
    }
    if (check < kActivationChecks) (void)timing.sleep_for(kActivationCheckDelay);
  }
  return false;
}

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
  const std::vector<Key> keys =
      mode == CaptureMode::All ? std::vector<Key>{Key::A, Key::V} : std::vector<Key>{Key::V};
  post_command_keys(*platform.keyboard, timing, keys);
  (void)timing.sleep_for(kRestoreDelay);
  if (saved) (void)pasteboard->write_text(*saved);
}

void paste_replacement(const shell::App& app, std::string text, CaptureMode mode) {
  paste_replacement(app, std::move(text), mode, process_records(), system_timing());
}

}  // namespace quillbox::caret
