// The inner state of a simulated desktop, shared by the Desktop (the test's side) and the
// facilities (the program's side). Every member is guarded by `mutex`.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/desktop.h"

namespace quillbox::platform::sim {

// An object that counts itself in `counter` while it lives.
template <class T>
class Counted final : public T {
 public:
  template <class... Args>
  explicit Counted(std::shared_ptr<std::atomic<long>> counter, Args&&... args)
      : T(std::forward<Args>(args)...), counter_(std::move(counter)) {
    counter_->fetch_add(1);
  }
  ~Counted() override { counter_->fetch_sub(1); }

 private:
  std::shared_ptr<std::atomic<long>> counter_;
};

// An element of this desktop: an application element (no field), a field, or an unrelated
// element answered by an override (no attributes).
struct ElementKey {
  uint64_t desktop = 0;
  int32_t pid = 0;
  uint64_t instance = 0;  // the run of the application it belongs to; 0: none
  std::optional<FieldId> field;
  bool unrelated = false;
};

class SimElement : public ax::Element {
 public:
  explicit SimElement(ElementKey key) : key_(key) {}
  const ElementKey& key() const { return key_; }

 private:
  ElementKey key_;
};

class SimTextMarker : public ax::TextMarker {
 public:
  SimTextMarker(uint64_t desktop, FieldId field, int64_t index)
      : desktop_(desktop), field_(field), index_(index) {}
  uint64_t desktop() const { return desktop_; }
  FieldId field() const { return field_; }
  int64_t index() const { return index_; }

 private:
  uint64_t desktop_;
  FieldId field_;
  int64_t index_;
};

class SimTextMarkerRange : public ax::TextMarkerRange {
 public:
  SimTextMarkerRange(uint64_t desktop, FieldId field, int64_t start, int64_t end)
      : desktop_(desktop), field_(field), start_(start), end_(end) {}
  uint64_t desktop() const { return desktop_; }
  FieldId field() const { return field_; }
  int64_t start() const { return start_; }
  int64_t end() const { return end_; }

 private:
  uint64_t desktop_;
  FieldId field_;
  int64_t start_;
  int64_t end_;
};

struct AppRecord {
  Application app;
  uint64_t instance = 0;
  std::optional<FieldId> focused;
};

class TextLayout;

struct FieldRecord {
  Field field;
  int32_t pid = 0;
  uint64_t instance = 0;

  // The layout of `field`, made at the first request after the field last changed and kept
  // until it changes again: whoever changes `field` calls `changed()`.
  const TextLayout& layout() const;
  void changed() { layout_.reset(); }

  mutable std::shared_ptr<const TextLayout> layout_;  // made by layout()
};

// What the program did to a process id; kept after the application quits.
struct PidRecord {
  std::map<std::string, int, std::less<>> sets;
  std::optional<float> timeout;
  int timeout_sets = 0;
};

struct Desktop::State {
  explicit State(Options options);

  mutable std::mutex mutex;
  const uint64_t serial;
  const int32_t own_pid;
  const bool end_marker_function;
  const Clock clock;
  const std::shared_ptr<std::atomic<long>> live_values = std::make_shared<std::atomic<long>>(0);
  const std::shared_ptr<std::atomic<long>> live_events = std::make_shared<std::atomic<long>>(0);

  bool trusted;
  std::map<int32_t, AppRecord> apps;  // the running applications
  uint64_t next_instance = 1;
  std::map<FieldId, FieldRecord> fields;
  FieldId next_field = 1;
  std::optional<int32_t> front;
  struct Pending {
    int32_t pid;
    uint64_t instance;
    TimePoint due;
  };
  std::optional<Pending> pending;
  std::map<int32_t, PidRecord> pid_records;

  bool pasteboard_available = true;
  PasteboardContent pasteboard;
  std::optional<std::string> pasteboard_write_error;
  int pasteboard_writes = 0;
  int pasteboard_clears = 0;

  bool event_source_fails = false;
  bool key_event_fails = false;
  std::vector<KeyRecord> keys;

  std::optional<std::string> token;
  std::map<CredentialOp, std::string> credential_errors;

  int trust_checks = 0;
  int trust_prompt_requests = 0;
  int trust_prompts_shown = 0;
  int privacy_pane_requests = 0;
  int end_marker_lookups = 0;
  std::map<std::string, int, std::less<>> attribute_requests;

  // --- helpers; the caller holds `mutex` ---

  // Carries out a pending activation whose time has come.
  void settle();
  // The running record of (pid, instance), or null when that run has ended.
  AppRecord* running(int32_t pid, uint64_t instance);
  // Asks the application to come to the front by its activation rule; false when it never
  // comes (or is not running).
  bool request_activation(int32_t pid, uint64_t instance);
  // The field the front application's focus is in, or null.
  FieldRecord* front_field();
  // A key down posted to the front application.
  void act_on_key(VirtualKey key, EventFlags flags);

  template <class T, class... Args>
  ax::Ref make(Args&&... args) const {
    return std::make_shared<Counted<T>>(live_values, std::forward<Args>(args)...);
  }
  ax::Ref make_element(ElementKey key) const { return make<SimElement>(key); }
  ax::Ref make_fake(const FakeValue& value, const ElementKey& asked) const;
};

}  // namespace quillbox::platform::sim
