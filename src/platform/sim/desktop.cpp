// The test's side of the simulated desktop, and the state helpers both sides use.
#include "platform/sim/desktop.h"

#include <algorithm>
#include <stdexcept>

#include "platform/sim/layout.h"
#include "platform/sim/state.h"
#include "platform/utf16.h"

namespace quillbox::platform::sim {

namespace {

std::atomic<uint64_t> g_next_serial{1};

[[noreturn]] void misuse(const std::string& what) {
  throw std::invalid_argument("sim::Desktop: " + what);
}

// The selection limited to the text: 0 ≤ location ≤ n, 0 ≤ length ≤ n − location.
ax::Range clamp_selection(const Field& field) {
  const int64_t n = static_cast<int64_t>(field.text.size());
  const int64_t location = std::clamp<int64_t>(field.selection.location, 0, n);
  const int64_t length = std::clamp<int64_t>(field.selection.length, 0, n - location);
  return {location, length};
}

// How many units of `text` a selection that reaches `units` into it covers.
size_t reach(const std::u16string& text, int64_t units) {
  return static_cast<size_t>(std::clamp<int64_t>(units, 0, static_cast<int64_t>(text.size())));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State helpers

const TextLayout& FieldRecord::layout() const {
  if (!layout_) layout_ = std::make_shared<const TextLayout>(field);
  return *layout_;
}

Desktop::State::State(Options options)
    : serial(g_next_serial.fetch_add(1)),
      own_pid(options.own_pid),
      end_marker_function(options.end_marker_function),
      clock(options.clock ? std::move(options.clock)
                          : Clock([] { return std::chrono::steady_clock::now(); })),
      trusted(options.trusted) {}

void Desktop::State::settle() {
  if (!pending) return;
  if (clock() < pending->due) return;
  if (running(pending->pid, pending->instance) != nullptr) front = pending->pid;
  pending.reset();
}

AppRecord* Desktop::State::running(int32_t pid, uint64_t instance) {
  auto it = apps.find(pid);
  if (it == apps.end() || it->second.instance != instance) return nullptr;
  return &it->second;
}

bool Desktop::State::request_activation(int32_t pid, uint64_t instance) {
  settle();
  AppRecord* app = running(pid, instance);
  if (app == nullptr) return false;
  switch (app->app.activation.kind) {
    case Activation::Kind::immediate:
      front = pid;
      pending.reset();
      return true;
    case Activation::Kind::delayed:
      // A request while one is already under way for the same run keeps the earlier time.
      if (front == pid) return true;
      if (!pending || pending->pid != pid || pending->instance != instance) {
        pending = Pending{pid, instance, clock() + app->app.activation.delay};
      }
      return true;
    case Activation::Kind::never:
      return false;
  }
  return false;
}

FieldRecord* Desktop::State::front_field() {
  settle();
  if (!front) return nullptr;
  auto app = apps.find(*front);
  if (app == apps.end() || !app->second.focused) return nullptr;
  auto field = fields.find(*app->second.focused);
  return field == fields.end() ? nullptr : &field->second;
}

void Desktop::State::act_on_key(VirtualKey key, EventFlags flags) {
  FieldRecord* record = front_field();
  if (record == nullptr) return;
  Field& field = record->field;
  record->changed();
  const ax::Range selection = clamp_selection(field);
  const auto replace_selection = [&](const std::u16string& with) {
    field.text.replace(static_cast<size_t>(selection.location),
                       static_cast<size_t>(selection.length), with);
    field.selection = {selection.location + static_cast<int64_t>(with.size()), 0};
    if (field.document) {
      Document& doc = *field.document;
      doc.before.erase(doc.before.size() - reach(doc.before, doc.before_selected));
      doc.after.erase(0, reach(doc.after, doc.after_selected));
      doc.before_selected = doc.after_selected = 0;
    }
  };
  const auto selected_text = [&] {
    std::u16string text = field.text.substr(static_cast<size_t>(selection.location),
                                            static_cast<size_t>(selection.length));
    if (!field.document) return text;
    const Document& doc = *field.document;
    if (const size_t n = reach(doc.before, doc.before_selected); n > 0) {
      text = doc.before.substr(doc.before.size() - n) + u"\n" + text;
    }
    if (const size_t n = reach(doc.after, doc.after_selected); n > 0) {
      text += u"\n" + doc.after.substr(0, n);
    }
    return text;
  };

  if ((flags & kEventFlagCommand) != 0) {
    switch (key) {
      case kVirtualKeyA:
        field.selection = {0, static_cast<int64_t>(field.text.size())};
        if (field.document) {
          field.document->before_selected = static_cast<int64_t>(field.document->before.size());
          field.document->after_selected = static_cast<int64_t>(field.document->after.size());
        }
        break;
      case kVirtualKeyC: {
        const std::u16string text = selected_text();
        if (!text.empty() && field.subrole != std::string(ax::role::secure_text_field)) {
          pasteboard = {PasteboardContent::Kind::text, utf16_to_utf8(text)};
        }
        break;
      }
      case kVirtualKeyV:
        if (pasteboard.kind == PasteboardContent::Kind::text) {
          replace_selection(utf8_to_utf16(pasteboard.data));
        }
        break;
      default:
        break;
    }
    return;
  }
  if ((flags & (kEventFlagControl | kEventFlagOption)) != 0) return;
  const bool shift = (flags & kEventFlagShift) != 0;
  switch (key) {
    case kVirtualKeyA:
      replace_selection(shift ? u"A" : u"a");
      break;
    case kVirtualKeyC:
      replace_selection(shift ? u"C" : u"c");
      break;
    case kVirtualKeyV:
      replace_selection(shift ? u"V" : u"v");
      break;
    default:
      break;
  }
}

ax::Ref Desktop::State::make_fake(const FakeValue& value, const ElementKey& asked) const {
  struct Maker {
    const State& state;
    const ElementKey& asked;
    ax::Ref operator()(const NullValue&) const { return nullptr; }
    ax::Ref operator()(bool v) const { return state.make<ax::Boolean>(v); }
    ax::Ref operator()(double v) const { return state.make<ax::Number>(v); }
    ax::Ref operator()(const std::u16string& v) const { return state.make<ax::String>(v); }
    ax::Ref operator()(const ax::Point& v) const { return state.make<ax::Value>(v); }
    ax::Ref operator()(const ax::Size& v) const { return state.make<ax::Value>(v); }
    ax::Ref operator()(const ax::Rect& v) const { return state.make<ax::Value>(v); }
    ax::Ref operator()(const ax::Range& v) const { return state.make<ax::Value>(v); }
    ax::Ref operator()(const AnotherElement&) const {
      ElementKey key = asked;
      key.field.reset();
      key.unrelated = true;
      return state.make_element(key);
    }
  };
  return std::visit(Maker{*this, asked}, value);
}

// ---------------------------------------------------------------------------------------------
// Desktop

Desktop::Desktop(Options options) : state_(std::make_shared<State>(std::move(options))) {}

Desktop::~Desktop() = default;

void Desktop::launch(Application app) {
  std::lock_guard lock(state_->mutex);
  if (state_->apps.count(app.pid) != 0) misuse("process id already running");
  const int32_t pid = app.pid;
  state_->apps[pid] = AppRecord{std::move(app), state_->next_instance++, std::nullopt};
}

void Desktop::quit(int32_t pid) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->apps.find(pid);
  if (it == state_->apps.end()) misuse("no running application with that process id");
  state_->apps.erase(it);
  if (state_->front == pid) state_->front.reset();
  if (state_->pending && state_->pending->pid == pid) state_->pending.reset();
}

void Desktop::set_front(std::optional<int32_t> pid) {
  std::lock_guard lock(state_->mutex);
  if (pid && state_->apps.count(*pid) == 0) misuse("no running application with that process id");
  state_->front = pid;
  state_->pending.reset();
}

std::optional<int32_t> Desktop::front() const {
  std::lock_guard lock(state_->mutex);
  state_->settle();
  return state_->front;
}

void Desktop::set_activation(int32_t pid, Activation activation) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->apps.find(pid);
  if (it == state_->apps.end()) misuse("no running application with that process id");
  it->second.app.activation = activation;
}

void Desktop::set_application_override(int32_t pid, std::string_view attribute, Override value) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->apps.find(pid);
  if (it == state_->apps.end()) misuse("no running application with that process id");
  it->second.app.overrides.insert_or_assign(std::string(attribute), std::move(value));
}

FieldId Desktop::add_field(int32_t pid, Field field) {
  if (!(field.layout.glyph_width > 0) || !(field.layout.line_height > 0)) {
    misuse("glyph width and line height must be positive");
  }
  std::lock_guard lock(state_->mutex);
  auto it = state_->apps.find(pid);
  if (it == state_->apps.end()) misuse("no running application with that process id");
  const FieldId id = state_->next_field++;
  state_->fields[id] = FieldRecord{std::move(field), pid, it->second.instance, nullptr};
  it->second.focused = id;
  return id;
}

void Desktop::focus(int32_t pid, std::optional<FieldId> field) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->apps.find(pid);
  if (it == state_->apps.end()) misuse("no running application with that process id");
  if (field) {
    auto f = state_->fields.find(*field);
    if (f == state_->fields.end() || f->second.pid != pid ||
        f->second.instance != it->second.instance) {
      misuse("the field does not belong to that application");
    }
  }
  it->second.focused = field;
}

void Desktop::update_field(FieldId field, const std::function<void(Field&)>& change) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->fields.find(field);
  if (it == state_->fields.end()) misuse("no such field");
  Field changed = it->second.field;
  change(changed);
  if (!(changed.layout.glyph_width > 0) || !(changed.layout.line_height > 0)) {
    misuse("glyph width and line height must be positive");
  }
  it->second.field = std::move(changed);
  it->second.changed();
}

Field Desktop::field(FieldId field) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->fields.find(field);
  if (it == state_->fields.end()) misuse("no such field");
  return it->second.field;
}

void Desktop::set_trusted(bool trusted) {
  std::lock_guard lock(state_->mutex);
  state_->trusted = trusted;
}

int Desktop::trust_checks() const {
  std::lock_guard lock(state_->mutex);
  return state_->trust_checks;
}

int Desktop::trust_prompt_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->trust_prompt_requests;
}

int Desktop::trust_prompts_shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->trust_prompts_shown;
}

int Desktop::privacy_pane_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->privacy_pane_requests;
}

void Desktop::set_pasteboard_available(bool available) {
  std::lock_guard lock(state_->mutex);
  state_->pasteboard_available = available;
}

void Desktop::set_pasteboard(PasteboardContent content) {
  std::lock_guard lock(state_->mutex);
  state_->pasteboard = std::move(content);
}

PasteboardContent Desktop::pasteboard() const {
  std::lock_guard lock(state_->mutex);
  return state_->pasteboard;
}

void Desktop::set_pasteboard_write_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->pasteboard_write_error = std::move(error);
}

int Desktop::pasteboard_writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->pasteboard_writes;
}

int Desktop::pasteboard_clears() const {
  std::lock_guard lock(state_->mutex);
  return state_->pasteboard_clears;
}

void Desktop::set_event_source_fails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->event_source_fails = fails;
}

void Desktop::set_key_event_fails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->key_event_fails = fails;
}

std::vector<KeyRecord> Desktop::keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}

long Desktop::outstanding_event_objects() const { return state_->live_events->load(); }

std::optional<std::string> Desktop::stored_token() const {
  std::lock_guard lock(state_->mutex);
  return state_->token;
}

void Desktop::set_stored_token(std::optional<std::string> token) {
  std::lock_guard lock(state_->mutex);
  state_->token = std::move(token);
}

void Desktop::set_credential_error(CredentialOp op, std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  if (error) {
    state_->credential_errors[op] = std::move(*error);
  } else {
    state_->credential_errors.erase(op);
  }
}

long Desktop::outstanding_values() const { return state_->live_values->load(); }

int Desktop::end_marker_lookups() const {
  std::lock_guard lock(state_->mutex);
  return state_->end_marker_lookups;
}

int Desktop::attribute_requests(std::string_view attribute) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->attribute_requests.find(attribute);
  return it == state_->attribute_requests.end() ? 0 : it->second;
}

int Desktop::attribute_sets(int32_t pid, std::string_view attribute) const {
  std::lock_guard lock(state_->mutex);
  auto record = state_->pid_records.find(pid);
  if (record == state_->pid_records.end()) return 0;
  auto it = record->second.sets.find(attribute);
  return it == record->second.sets.end() ? 0 : it->second;
}

std::optional<float> Desktop::messaging_timeout(int32_t pid) const {
  std::lock_guard lock(state_->mutex);
  auto record = state_->pid_records.find(pid);
  if (record == state_->pid_records.end()) return std::nullopt;
  return record->second.timeout;
}

int Desktop::messaging_timeout_sets(int32_t pid) const {
  std::lock_guard lock(state_->mutex);
  auto record = state_->pid_records.find(pid);
  return record == state_->pid_records.end() ? 0 : record->second.timeout_sets;
}

}  // namespace quillbox::platform::sim
