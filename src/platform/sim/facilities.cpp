// The program's side of the simulated desktop: the facilities of platform.h over its state.
#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/sim/desktop.h"
#include "platform/sim/layout.h"
#include "platform/sim/state.h"
#include "platform/utf16.h"

namespace quillbox::platform::sim {

namespace {

using ax::AxError;
using ax::Ref;
using State = Desktop::State;

// Answers null when the attribute has no override, so the caller falls through to the simulated
// behaviour. The map's transparent comparator lets a string_view be looked up without building a
// std::string.
const Override* find_override(const Overrides& overrides, std::string_view attribute) {
  auto it = overrides.find(attribute);
  return it == overrides.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Accessibility

class SimAccessibility final : public ax::Accessibility {
 public:
  // Every request below takes the desktop's one lock before it touches the shared state. Each
  // facility object holds the state through a shared_ptr, so the state outlives the Desktop while
  // any facility is held.
  explicit SimAccessibility(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool is_process_trusted() override {
    std::lock_guard lock(state_->mutex);
    ++state_->trust_checks;
    return state_->trusted;
  }

  // Counts every call as a trust check. With prompt it also counts a request, and counts a shown
  // prompt only while untrusted. For example, a prompted call while untrusted and then one while
  // trusted give 2 checks, 2 requests and 1 prompt shown. Nothing here changes trust.
  bool is_process_trusted_with_options(bool prompt) override {
    std::lock_guard lock(state_->mutex);
    ++state_->trust_checks;
    if (prompt) {
      ++state_->trust_prompt_requests;
      if (!state_->trusted) ++state_->trust_prompts_shown;
    }
    return state_->trusted;
  }

  // An unknown pid still yields an element, keyed with instance 0, and later requests decide its
  // outcome. Only element_fails gives null. The key carries the app's current instance, and
  // reach() passes it to running() with the pid.
  Ref create_application(int32_t pid) override {
    std::lock_guard lock(state_->mutex);
    auto it = state_->apps.find(pid);
    if (it == state_->apps.end()) return state_->make_element({state_->serial, pid, 0, {}, false});
    if (it->second.app.element_fails) return nullptr;
    return state_->make_element({state_->serial, pid, it->second.instance, {}, false});
  }

  // Rejects elements of another desktop or another Ref type, and negative seconds; !(seconds >= 0)
  // also rejects NaN. The timeout is stored per pid, creating the record on first use, so the last
  // value set on any element of that app is the one reported. No trust or running check is made
  // here.
  AxError set_messaging_timeout(const Ref& element, float seconds) override {
    std::lock_guard lock(state_->mutex);
    const ElementKey* key = own_element(element);
    if (key == nullptr || !(seconds >= 0)) return AxError::illegal_argument;
    PidRecord& record = state_->pid_records[key->pid];
    record.timeout = seconds;
    ++record.timeout_sets;
    return AxError::success;
  }

  // The request is counted before any check, so requests that then fail (untrusted, foreign
  // element, quit app) are counted too. An override wins over every built-in answer, even for
  // attributes the element would not otherwise have.
  AxError copy_attribute_value(const Ref& element, std::string_view attribute,
                               Ref& value) override {
    std::lock_guard lock(state_->mutex);
    ++state_->attribute_requests[std::string(attribute)];
    const ElementKey* key = nullptr;
    const Overrides* overrides = nullptr;
    if (AxError e = reach(element, key, overrides); e != AxError::success) return e;
    if (const Override* o = find_override(*overrides, attribute)) return answer(*o, *key, value);
    if (!key->field) return app_attribute(*key, attribute, value);
    // reach() has already looked this field up with fields.at for its overrides, so the entry
    // exists here.
    return field_attribute(*key, state_->fields.at(*key->field).field, attribute, value);
  }

  AxError copy_parameterized_attribute_value(const Ref& element, std::string_view attribute,
                                             const Ref& parameter, Ref& value) override {
    std::lock_guard lock(state_->mutex);
    ++state_->attribute_requests[std::string(attribute)];
    const ElementKey* key = nullptr;
    const Overrides* overrides = nullptr;
    if (AxError e = reach(element, key, overrides); e != AxError::success) return e;
    if (const Override* o = find_override(*overrides, attribute)) return answer(*o, *key, value);
    // Application elements answer no parameterised attribute unless an override supplies one.
    if (!key->field) return AxError::parameterized_attribute_unsupported;
    const FieldId id = *key->field;
    const FieldRecord& record = state_->fields.at(id);
    const Field& field = record.field;
    // Needs no text markers. A parameter that is not a range value is illegal_argument; negative
    // and past-the-end ranges are left to the layout.
    if (attribute == ax::attr::bounds_for_range) {
      const auto range = ax::range_value(parameter);
      if (!range) return AxError::illegal_argument;
      return bounds(record, range->location, range->length, value);
    }
    // Every attribute from here on needs text_markers.
    if (!field.text_markers) return AxError::parameterized_attribute_unsupported;
    const int64_t n = static_cast<int64_t>(field.text.size());
    if (attribute == ax::attr::bounds_for_text_marker_range) {
      // The marker range must come from this desktop and this very field; a range made for another
      // field of the same desktop is rejected.
      const auto* range = dynamic_cast<const SimTextMarkerRange*>(parameter.get());
      if (range == nullptr || range->desktop() != state_->serial || range->field() != id) {
        return AxError::illegal_argument;
      }
      // Clamps stale ranges to the current text: with n = 5, a range 3..9 becomes 3..5 (length 2),
      // and a reversed range 4..2 becomes 4..4, an empty range at 4.
      const int64_t start = std::clamp<int64_t>(range->start(), 0, n);
      const int64_t end = std::clamp<int64_t>(range->end(), start, n);
      return bounds(record, start, end - start, value);
    }
    if (attribute == ax::attr::right_line_text_marker_range_for_text_marker) {
      const auto* marker = dynamic_cast<const SimTextMarker*>(parameter.get());
      if (marker == nullptr || marker->desktop() != state_->serial || marker->field() != id) {
        return AxError::illegal_argument;
      }
      // The marker's index is clamped into the text before the layout finds the end of its visual
      // line.
      const int64_t start = std::clamp<int64_t>(marker->index(), 0, n);
      const int64_t end = record.layout().line_end(start);
      value = state_->make<SimTextMarkerRange>(state_->serial, id, start, end);
      return AxError::success;
    }
    return AxError::parameterized_attribute_unsupported;
  }

  AxError set_attribute_value(const Ref& element, std::string_view attribute,
                              const Ref& value) override {
    std::lock_guard lock(state_->mutex);
    const ElementKey* key = nullptr;
    const Overrides* overrides = nullptr;
    if (AxError e = reach(element, key, overrides); e != AxError::success) return e;
    // Only application elements count sets. A set is counted after reach() succeeds but before its
    // override and attribute are checked, so rejected sets are counted as well.
    if (!key->field) ++state_->pid_records[key->pid].sets[std::string(attribute)];
    // For a set, only an override's error counts; a success override falls through to the normal
    // behaviour.
    if (const Override* o = find_override(*overrides, attribute)) {
      if (o->error != AxError::success) return o->error;
    }
    if (key->field) {
      if (attribute != ax::attr::selected_text_range) return AxError::attribute_unsupported;
      FieldRecord& record = state_->fields.at(*key->field);
      if (!record.field.selection_settable) return AxError::attribute_unsupported;
      const auto range = ax::range_value(value);
      if (!range) return AxError::illegal_argument;
      // Stored exactly as given, without clamping, since the selection is answered as set.
      record.field.selection = *range;
      if (record.field.document) {
        // Setting the range keeps the selection within this paragraph, so any reach into the
        // neighbouring paragraphs is dropped.
        record.field.document->before_selected = record.field.document->after_selected = 0;
      }
      record.changed();
      return AxError::success;
    }
    // An application element accepts three boolean flags. Only frontmost set to true acts. False,
    // and the other two flags, succeed without storing anything.
    const bool is_flag = attribute == ax::attr::frontmost ||
                         attribute == ax::attr::manual_accessibility ||
                         attribute == ax::attr::enhanced_user_interface;
    if (!is_flag) return AxError::attribute_unsupported;
    const auto flag = ax::boolean_value(value);
    if (!flag) return AxError::illegal_argument;
    if (attribute == ax::attr::frontmost && *flag) {
      // Whether the activation request is taken decides the result; a refused request is
      // cannot_complete.
      return state_->request_activation(key->pid, key->instance) ? AxError::success
                                                                 : AxError::cannot_complete;
    }
    return AxError::success;
  }

  // Overrides are not consulted: a field whose override fails every set still reports the
  // attribute settable.
  AxError is_attribute_settable(const Ref& element, std::string_view attribute,
                                bool& settable) override {
    std::lock_guard lock(state_->mutex);
    const ElementKey* key = nullptr;
    const Overrides* overrides = nullptr;
    if (AxError e = reach(element, key, overrides); e != AxError::success) return e;
    if (key->field) {
      settable = attribute == ax::attr::selected_text_range &&
                 state_->fields.at(*key->field).field.selection_settable;
    } else {
      settable = attribute == ax::attr::frontmost || attribute == ax::attr::manual_accessibility ||
                 attribute == ax::attr::enhanced_user_interface;
    }
    return AxError::success;
  }

  // These makers and create_boolean take no lock, unlike the requests above.
  Ref create_value(const ax::Point& point) override { return make_value(point); }
  Ref create_value(const ax::Size& size) override { return make_value(size); }
  Ref create_value(const ax::Rect& rect) override { return make_value(rect); }
  Ref create_value(const ax::Range& range) override { return make_value(range); }
  Ref create_boolean(bool value) override { return state_->make<ax::Boolean>(value); }

  // The lookup is counted even when the function does not exist, in which case an empty function
  // is returned.
  ax::EndMarkerFunction lookup_end_marker_function() override {
    std::lock_guard lock(state_->mutex);
    ++state_->end_marker_lookups;
    if (!state_->end_marker_function) return {};
    // The returned function holds only a weak_ptr, so it does not keep the desktop's state alive;
    // once the state is gone it answers null.
    std::weak_ptr<State> weak = state_;
    return [weak](const Ref& range) -> Ref {
      auto state = weak.lock();
      if (!state) return nullptr;
      // Type and desktop are checked before locking. The marker takes the range's field and end as
      // they stand, with no check against the field's text.
      const auto* r = dynamic_cast<const SimTextMarkerRange*>(range.get());
      if (r == nullptr || r->desktop() != state->serial) return nullptr;
      std::lock_guard lock(state->mutex);
      return state->make<SimTextMarker>(state->serial, r->field(), r->end());
    };
  }

 private:
  template <class T>
  Ref make_value(const T& data) {
    return state_->make<ax::Value>(ax::Value::Data(data));
  }

  // The key of an element of this desktop, or null.
  const ElementKey* own_element(const Ref& element) const {
    // The serial tells this desktop's elements from those of any other Desktop in the process. The
    // pointer is into the element's own key and stays valid while the caller holds the element.
    const auto* e = dynamic_cast<const SimElement*>(element.get());
    if (e == nullptr || e->key().desktop != state_->serial) return nullptr;
    return &e->key();
  }

  // Checks that a request can reach the element's application, and finds its overrides.
  AxError reach(const Ref& element, const ElementKey*& key, const Overrides*& overrides) {
    // Trust is checked first, so an untrusted process gets api_disabled even for a foreign
    // element; ownership comes next, then whether the app instance still runs.
    if (!state_->trusted) return AxError::api_disabled;
    key = own_element(element);
    if (key == nullptr) return AxError::illegal_argument;
    AppRecord* app = state_->running(key->pid, key->instance);
    if (app == nullptr) return AxError::cannot_complete;
    if (key->unrelated) {
      // Points overrides at an empty map so it is never left unset, though every caller returns on
      // this error.
      static const Overrides kNone;
      overrides = &kNone;
      return AxError::attribute_unsupported;
    }
    // A field element takes its field's overrides; an application element takes the app record's.
    overrides = key->field ? &state_->fields.at(*key->field).field.overrides : &app->app.overrides;
    return AxError::success;
  }

  AxError answer(const Override& o, const ElementKey& key, Ref& value) {
    // An error override answers the error and leaves value untouched. Otherwise make_fake gets the
    // chosen value together with the asking element's key.
    if (o.error != AxError::success) return o.error;
    value = state_->make_fake(o.value, key);
    return AxError::success;
  }

  Ref text(std::u16string s) { return state_->make<ax::String>(std::move(s)); }

  AxError app_attribute(const ElementKey& key, std::string_view attribute, Ref& value) {
    // Dereferenced without a check because reach() just found this instance running under the same
    // lock.
    AppRecord& app = *state_->running(key.pid, key.instance);
    if (attribute == ax::attr::focused_ui_element) {
      if (!app.focused) return AxError::no_value;
      // The field element copies the application key, keeping its pid and instance, and adds the
      // focused field.
      ElementKey field = key;
      field.field = app.focused;
      value = state_->make_element(field);
      return AxError::success;
    }
    if (attribute == ax::attr::role) {
      value = text(u"AXApplication");
      return AxError::success;
    }
    if (attribute == "AXTitle") {
      if (!app.app.name) return AxError::no_value;
      value = text(utf8_to_utf16(*app.app.name));
      return AxError::success;
    }
    if (attribute == ax::attr::frontmost) {
      // The front is read only after settle(), as everywhere the front is read in this file.
      state_->settle();
      value = state_->make<ax::Boolean>(state_->front == key.pid);
      return AxError::success;
    }
    return AxError::attribute_unsupported;
  }

  AxError field_attribute(const ElementKey& key, const Field& field, std::string_view attribute,
                          Ref& value) {
    if (attribute == ax::attr::role || attribute == ax::attr::subrole) {
      // Stored as UTF-8 and answered as UTF-16; an absent name is no_value.
      const auto& name = attribute == ax::attr::role ? field.role : field.subrole;
      if (!name) return AxError::no_value;
      value = text(utf8_to_utf16(*name));
      return AxError::success;
    }
    if (attribute == ax::attr::value) {
      // The field's own text only, also when it is one paragraph of a document.
      if (!field.has_value) return AxError::no_value;
      value = text(field.text);
      return AxError::success;
    }
    if (attribute == ax::attr::selected_text) {
      if (!field.has_value) return AxError::no_value;
      // The clamped selection keeps substr in range: with text "hello", a selection {3, 10} gives
      // "lo" and {7, 2} gives "".
      const ax::Range s = clamped_selection(field);
      value =
          text(field.text.substr(static_cast<size_t>(s.location), static_cast<size_t>(s.length)));
      return AxError::success;
    }
    if (attribute == ax::attr::selected_text_range) {
      // The raw selection, even outside the text.
      value = state_->make<ax::Value>(ax::Value::Data(field.selection));
      return AxError::success;
    }
    if (attribute == ax::attr::position) {
      value = state_->make<ax::Value>(ax::Value::Data(field.position));
      return AxError::success;
    }
    if (attribute == ax::attr::size) {
      value = state_->make<ax::Value>(ax::Value::Data(field.size));
      return AxError::success;
    }
    if (attribute == ax::attr::value_is_whole_text) {
      value = state_->make<ax::Boolean>(!field.document.has_value());
      return AxError::success;
    }
    if (attribute == ax::attr::editable_ancestor) {
      if (!field.editable_ancestor) return AxError::attribute_unsupported;
      // The ancestor is made from the field's own key, so it is the same field.
      value = state_->make_element(key);
      return AxError::success;
    }
    if (attribute == ax::attr::selected_text_marker_range) {
      if (!field.text_markers) return AxError::attribute_unsupported;
      // A marker range over the clamped selection: {2, 3} becomes the markers 2..5.
      const ax::Range s = clamped_selection(field);
      value = state_->make<SimTextMarkerRange>(state_->serial, *key.field, s.location,
                                               s.location + s.length);
      return AxError::success;
    }
    return AxError::attribute_unsupported;
  }

  AxError bounds(const FieldRecord& record, int64_t location, int64_t length, Ref& value) {
    ax::Rect rect;
    // The layout decides the rectangle or the error, such as illegal_argument for a negative
    // location or length; a failure leaves value untouched.
    const AxError e = record.layout().bounds(location, length, rect);
    if (e != AxError::success) return e;
    value = state_->make<ax::Value>(ax::Value::Data(rect));
    return AxError::success;
  }

  static ax::Range clamped_selection(const Field& field) {
    // The location goes into [0, n] and the length into [0, n − location], so a negative length
    // becomes 0: with n = 5, {-2, 3} becomes {0, 3} and {4, 9} becomes {4, 1}.
    const int64_t n = static_cast<int64_t>(field.text.size());
    const int64_t location = std::clamp<int64_t>(field.selection.location, 0, n);
    const int64_t length = std::clamp<int64_t>(field.selection.length, 0, n - location);
    return {location, length};
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Workspace

class SimRunningApplication final : public RunningApplication {
 public:
  // The pid, instance, bundle id and name are copied when the object is made. Activity and
  // termination are looked up live under the lock on every call.
  SimRunningApplication(std::shared_ptr<State> state, const AppRecord& app)
      : state_(std::move(state)),
        pid_(app.app.pid),
        instance_(app.instance),
        bundle_id_(app.app.bundle_id),
        name_(app.app.name) {}

  int32_t process_identifier() const override { return pid_; }
  std::optional<std::string> bundle_identifier() const override { return bundle_id_; }
  std::optional<std::string> localized_name() const override { return name_; }

  // The options are ignored; the result is whether the activation request is taken.
  bool activate_with_options(uint32_t /*options*/) override {
    std::lock_guard lock(state_->mutex);
    return state_->request_activation(pid_, instance_);
  }

  bool is_active() const override {
    std::lock_guard lock(state_->mutex);
    state_->settle();
    // Active only while this pid is in front and this very instance still runs.
    return state_->front == pid_ && state_->running(pid_, instance_) != nullptr;
  }

  bool is_terminated() const override {
    std::lock_guard lock(state_->mutex);
    return state_->running(pid_, instance_) == nullptr;
  }

 private:
  std::shared_ptr<State> state_;
  int32_t pid_;
  uint64_t instance_;
  std::optional<std::string> bundle_id_;
  std::optional<std::string> name_;
};

// lookup makes a new object per call, so two calls for the same app give distinct objects with
// equal pids.
class SimWorkspace final : public Workspace {
 public:
  explicit SimWorkspace(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<RunningApplication> frontmost_application() override {
    std::lock_guard lock(state_->mutex);
    state_->settle();
    if (!state_->front) return nullptr;
    return lookup(*state_->front);
  }

  std::shared_ptr<RunningApplication> running_application(int32_t pid) override {
    std::lock_guard lock(state_->mutex);
    return lookup(pid);
  }

  // Read without taking the lock.
  int32_t own_pid() override { return state_->own_pid; }

 private:
  // Any launched app is found, whether or not its element fails.
  std::shared_ptr<RunningApplication> lookup(int32_t pid) {
    auto it = state_->apps.find(pid);
    if (it == state_->apps.end()) return nullptr;
    return std::make_shared<SimRunningApplication>(state_, it->second);
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Pasteboard

class SimPasteboard final : public Pasteboard {
 public:
  explicit SimPasteboard(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Unavailable, empty and non-text contents all answer nullopt alike.
  std::optional<std::string> read_text() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->pasteboard_available) return std::nullopt;
    if (state_->pasteboard.kind != PasteboardContent::Kind::text) return std::nullopt;
    return state_->pasteboard.data;
  }

  // Does nothing, and counts nothing, while the pasteboard is unavailable.
  void clear_contents() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->pasteboard_available) return;
    state_->pasteboard = {};
    ++state_->pasteboard_clears;
  }

  Result<void> write_text(std::string_view text) override {
    std::lock_guard lock(state_->mutex);
    // Unavailability is checked before the injected write error. Either failure leaves the
    // contents and the write count unchanged.
    if (!state_->pasteboard_available) return make_error("the pasteboard is not available");
    if (state_->pasteboard_write_error) return make_error(*state_->pasteboard_write_error);
    state_->pasteboard = {PasteboardContent::Kind::text, std::string(text)};
    ++state_->pasteboard_writes;
    return ok();
  }

 private:
  std::shared_ptr<State> state_;
};

class SimClipboard final : public Clipboard {
 public:
  explicit SimClipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Null while unavailable. A pasteboard obtained earlier stays usable and checks availability on
  // each call.
  std::shared_ptr<Pasteboard> general_pasteboard() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->pasteboard_available) return nullptr;
    return std::make_shared<SimPasteboard>(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Keyboard

class SimKeyboard final : public Keyboard {
 public:
  explicit SimKeyboard(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<EventSource> create_event_source(EventSourceState source_state) override {
    std::lock_guard lock(state_->mutex);
    if (state_->event_source_fails) return nullptr;
    // Wrapped in Counted together with the desktop's live_events.
    return std::make_shared<Counted<EventSource>>(state_->live_events, source_state);
  }

  std::shared_ptr<KeyEvent> create_keyboard_event(const std::shared_ptr<EventSource>& source,
                                                  VirtualKey key, bool key_down) override {
    std::lock_guard lock(state_->mutex);
    if (state_->key_event_fails) return nullptr;
    // An event made without a source records combined_session as its source state.
    const EventSourceState source_state =
        source ? source->state() : EventSourceState::combined_session;
    return std::make_shared<Counted<KeyEvent>>(state_->live_events, source_state, key, key_down);
  }

  void post(EventTap tap, const std::shared_ptr<KeyEvent>& event) override {
    // A null event is ignored, without locking or recording.
    if (!event) return;
    std::lock_guard lock(state_->mutex);
    state_->settle();
    // The key is recorded before it is acted on, so front_pid is the app in front when it arrived,
    // read after settle(). Key ups are recorded but never acted on.
    state_->keys.push_back({event->key(), event->key_down(), event->flags(), tap,
                            event->source_state(), state_->clock(), state_->front});
    if (event->key_down()) state_->act_on_key(event->key(), event->flags());
  }

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Credential store and privacy pane

class SimCredentialStore final : public CredentialStore {
 public:
  explicit SimCredentialStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<void> store_token(std::string_view token) override {
    std::lock_guard lock(state_->mutex);
    // An injected error for the operation fails it before any change.
    if (auto e = failure(CredentialOp::store)) return *e;
    state_->token = std::string(token);
    return ok();
  }

  Result<std::optional<std::string>> read_token() override {
    std::lock_guard lock(state_->mutex);
    if (auto e = failure(CredentialOp::read)) return *e;
    // A missing token is a success holding nullopt.
    return state_->token;
  }

  Result<void> delete_token() override {
    std::lock_guard lock(state_->mutex);
    if (auto e = failure(CredentialOp::remove)) return *e;
    state_->token.reset();
    return ok();
  }

  CredentialPersistence persistence() override { return CredentialPersistence::system_store; }

 private:
  // Builds a fresh Error from the stored text on each call.
  std::optional<Error> failure(CredentialOp op) const {
    auto it = state_->credential_errors.find(op);
    if (it == state_->credential_errors.end()) return std::nullopt;
    return make_error(it->second);
  }

  std::shared_ptr<State> state_;
};

class SimPrivacySettings final : public PrivacySettings {
 public:
  explicit SimPrivacySettings(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Only counts the request; it always succeeds.
  Result<void> open_accessibility_pane() override {
    std::lock_guard lock(state_->mutex);
    ++state_->privacy_pane_requests;
    return ok();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// Each call builds new facility objects over the same state, so tests and the program see one
// desktop, and the state lives while any of them is held.
Platform Desktop::platform() const {
  return Platform{
      std::make_shared<SimAccessibility>(state_),
      std::make_shared<SimWorkspace>(state_),
      std::make_shared<SimClipboard>(state_),
      std::make_shared<SimKeyboard>(state_),
      std::make_shared<SimCredentialStore>(state_),
      std::make_shared<SimPrivacySettings>(state_),
      make_polled_changes(),
  };
}

}  // namespace quillbox::platform::sim
