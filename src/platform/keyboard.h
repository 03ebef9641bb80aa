// Synthetic keyboard events: an event source, key-down and key-up events with a virtual key
// code and modifier flags, and posting them as if typed.
//
// On the Mac these are Core Graphics events. Here they are sim::Desktop in tests (the front
// application acts on them); on Linux, XTest on its own X connection, the Command flag pressing
// Control (linux/desktop_platform.h; no event source while no display can be opened).
//
// Ownership: sources and events are shared pointers; dropping the last one releases it.
// Threads: every member may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>

namespace quillbox::platform {

// Whose key state an event source reflects.
enum class EventSourceState : int32_t {
  private_state = -1,
  combined_session = 0,
  hid_system = 1,  // the state the program's key events use
};

// Where an event enters the system's event stream.
enum class EventTap : uint32_t {
  hid = 0,  // where hardware events enter; the program posts here
  session = 1,
  annotated_session = 2,
};

// Modifier flags of an event, as bits.
using EventFlags = uint64_t;
inline constexpr EventFlags kEventFlagShift = 0x20000;
inline constexpr EventFlags kEventFlagControl = 0x40000;
inline constexpr EventFlags kEventFlagOption = 0x80000;
inline constexpr EventFlags kEventFlagCommand = 0x100000;

// A key by its position on an ANSI keyboard, whatever the active layout.
using VirtualKey = uint16_t;
inline constexpr VirtualKey kVirtualKeyA = 0x00;
inline constexpr VirtualKey kVirtualKeyC = 0x08;
inline constexpr VirtualKey kVirtualKeyV = 0x09;

class EventSource {
 public:
  explicit EventSource(EventSourceState state) : state_(state) {}
  virtual ~EventSource() = default;
  EventSourceState state() const { return state_; }

 private:
  EventSourceState state_;
};

class KeyEvent {
 public:
  KeyEvent(EventSourceState source_state, VirtualKey key, bool key_down)
      : source_state_(source_state), key_(key), key_down_(key_down) {}
  virtual ~KeyEvent() = default;
  EventSourceState source_state() const { return source_state_; }
  VirtualKey key() const { return key_; }
  bool key_down() const { return key_down_; }
  EventFlags flags() const { return flags_; }
  // Replaces the event's modifier flags (no separate modifier key events are made).
  void set_flags(EventFlags flags) { flags_ = flags; }

 private:
  EventSourceState source_state_;
  VirtualKey key_;
  bool key_down_;
  EventFlags flags_ = 0;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // A new event source, or null when none can be made.
  virtual std::shared_ptr<EventSource> create_event_source(EventSourceState state) = 0;
  // A new key event from `source` (which may be null), or null when it cannot be made.
  virtual std::shared_ptr<KeyEvent> create_keyboard_event(
      const std::shared_ptr<EventSource>& source, VirtualKey key, bool key_down) = 0;
  // Posts `event` at `tap`; the front application receives it. A null event is ignored.
  virtual void post(EventTap tap, const std::shared_ptr<KeyEvent>& event) = 0;
};

}  // namespace quillbox::platform
