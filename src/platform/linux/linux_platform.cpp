/*
 * Builds the Platform for a Linux desktop on which the program runs without accessibility,
 * workspace, clipboard or keyboard support. Each of those four interfaces is met by a stateless
 * stub that refuses every request or answers empty, while credentials come from the Secret Service
 * store and change notices from make_polled_changes. The make_* factories each return a new shared
 * instance, and make_linux_platform assembles them into one Platform. None of the stubs holds
 * state, so they can be created in any order and shared freely.
 */
#include "platform/linux/linux_platform.h"

#include <unistd.h>

#include "platform/linux/secret_store.h"

namespace quillbox::platform::linux_os {

namespace {

using ax::AxError;
using ax::Ref;

// The element of an application as the untrusted program gets it: it exists, but no request
// on it is answered.
class UnavailableElement final : public ax::Element {};

// Reports the process as never trusted and answers every element request with api_disabled, so
// callers never get an attribute, a focused element or a caret. The value constructors still build
// real values, because they need no accessibility service.
class UnavailableAccessibility final : public ax::Accessibility {
 public:
  bool is_process_trusted() override { return false; }
  bool is_process_trusted_with_options(bool /*prompt*/) override { return false; }
  // Still returns a non-null element so that callers requiring one go on, and then meet
  // api_disabled on every request made with it.
  Ref create_application(int32_t /*pid*/) override {
    return std::make_shared<UnavailableElement>();
  }
  AxError set_messaging_timeout(const Ref& /*element*/, float /*seconds*/) override {
    return AxError::api_disabled;
  }
  // The output value is never written; a caller that gets api_disabled must not read it.
  AxError copy_attribute_value(const Ref& /*element*/, std::string_view /*attribute*/,
                               Ref& /*value*/) override {
    return AxError::api_disabled;
  }
  AxError copy_parameterized_attribute_value(const Ref& /*element*/, std::string_view /*attribute*/,
                                             const Ref& /*parameter*/, Ref& /*value*/) override {
    return AxError::api_disabled;
  }
  AxError set_attribute_value(const Ref& /*element*/, std::string_view /*attribute*/,
                              const Ref& /*value*/) override {
    return AxError::api_disabled;
  }
  AxError is_attribute_settable(const Ref& /*element*/, std::string_view /*attribute*/,
                                bool& /*settable*/) override {
    return AxError::api_disabled;
  }
  Ref create_value(const ax::Point& point) override { return make(point); }
  Ref create_value(const ax::Size& size) override { return make(size); }
  Ref create_value(const ax::Rect& rect) override { return make(rect); }
  Ref create_value(const ax::Range& range) override { return make(range); }
  Ref create_boolean(bool value) override { return std::make_shared<ax::Boolean>(value); }
  ax::EndMarkerFunction lookup_end_marker_function() override { return {}; }

 private:
  // All four create_value overloads go through this helper; each geometry type converts implicitly
  // to ax::Value::Data.
  static Ref make(ax::Value::Data data) { return std::make_shared<ax::Value>(data); }
};

class UnavailableWorkspace final : public Workspace {
 public:
  // nullptr stands for no front application; callers must check it before use.
  std::shared_ptr<RunningApplication> frontmost_application() override { return nullptr; }
  std::shared_ptr<RunningApplication> running_application(int32_t /*pid*/) override {
    return nullptr;
  }
  // The only real answer in the workspace: the actual process id, so comparing a pid with this
  // process still works.
  int32_t own_pid() override { return static_cast<int32_t>(::getpid()); }
};

class UnavailableClipboard final : public Clipboard {
 public:
  // nullptr stands for no general pasteboard.
  std::shared_ptr<Pasteboard> general_pasteboard() override { return nullptr; }
};

class UnavailableKeyboard final : public Keyboard {
 public:
  // No event source can be made, create_keyboard_event likewise answers nullptr, and post drops
  // whatever it is given, so no key is ever sent.
  std::shared_ptr<EventSource> create_event_source(EventSourceState /*state*/) override {
    return nullptr;
  }
  std::shared_ptr<KeyEvent> create_keyboard_event(const std::shared_ptr<EventSource>& /*source*/,
                                                  VirtualKey /*key*/, bool /*key_down*/) override {
    return nullptr;
  }
  void post(EventTap /*tap*/, const std::shared_ptr<KeyEvent>& /*event*/) override {}
};

// Linux grants no Accessibility permission, so there is no pane to open. Nothing is started:
// in particular not `open`, which on Debian is `openvt`.
class LinuxPrivacySettings final : public PrivacySettings {
 public:
  // An error rather than ok, so a caller can tell the user there is nothing to open.
  Result<void> open_accessibility_pane() override {
    return make_error("this desktop has no Accessibility privacy settings");
  }
};

}  // namespace

std::shared_ptr<ax::Accessibility> make_unavailable_accessibility() {
  return std::make_shared<UnavailableAccessibility>();
}
std::shared_ptr<Workspace> make_unavailable_workspace() {
  return std::make_shared<UnavailableWorkspace>();
}
std::shared_ptr<Clipboard> make_unavailable_clipboard() {
  return std::make_shared<UnavailableClipboard>();
}
std::shared_ptr<Keyboard> make_unavailable_keyboard() {
  return std::make_shared<UnavailableKeyboard>();
}
std::shared_ptr<PrivacySettings> make_privacy_settings() {
  return std::make_shared<LinuxPrivacySettings>();
}

// Braces initialize Platform by position, so this argument order must follow the order of
// Platform's members.
Platform make_linux_platform() {
  return Platform{make_unavailable_accessibility(),
                  make_unavailable_workspace(),
                  make_unavailable_clipboard(),
                  make_unavailable_keyboard(),
                  make_secret_credential_store(),
                  make_privacy_settings(),
                  make_polled_changes()};
}

}  // namespace quillbox::platform::linux_os
