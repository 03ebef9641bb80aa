#include "window_manager.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "poll_until.h"

namespace quillbox::testing {
namespace {

// The window that a property of type WINDOW on `window` names; none when it has none or
// `window` does not exist.
std::optional<xcb_window_t> window_property(xcb_connection_t* c, xcb_window_t window,
                                            xcb_atom_t atom) {
  xcb_get_property_reply_t* p = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
  std::optional<xcb_window_t> named;
  if (p != nullptr && xcb_get_property_value_length(p) == 4) {
    named = *static_cast<xcb_window_t*>(xcb_get_property_value(p));
  }
  std::free(p);
  return named;
}

// The check window of the manager that manages the display on `c`; none when none does.
std::optional<xcb_window_t> managing(xcb_connection_t* c) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr);
  const bool redirected = attributes != nullptr &&
                          (attributes->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) != 0;
  std::free(attributes);
  if (!redirected) return std::nullopt;
  const char* name = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  std::optional<xcb_window_t> check;
  if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
    check = window_property(c, root, atom->atom);
    if (check && window_property(c, *check, atom->atom) != check) check.reset();
  }
  std::free(atom);
  return check;
}

// The windows shown on the root that a manager takes on: mapped, drawn (not input-only) and not
// override-redirect.
std::vector<xcb_window_t> shown_windows(xcb_connection_t* c) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::vector<xcb_window_t> shown;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (tree == nullptr) return shown;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    if (a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE && a->override_redirect == 0 &&
        a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      shown.push_back(children[i]);
    }
    std::free(a);
  }
  std::free(tree);
  return shown;
}

// Whether the manager has taken on each of `windows`: its client list (_NET_CLIENT_LIST) names
// it, or it is gone.
bool taken_on(xcb_connection_t* c, const std::vector<xcb_window_t>& windows) {
  if (windows.empty()) return true;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const char* name = "_NET_CLIENT_LIST";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  std::vector<xcb_window_t> listed;
  if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (p != nullptr) {
      const auto* list = static_cast<const xcb_window_t*>(xcb_get_property_value(p));
      listed.assign(list, list + xcb_get_property_value_length(p) / 4);
    }
    std::free(p);
  }
  std::free(atom);
  return std::all_of(windows.begin(), windows.end(), [&](xcb_window_t w) {
    if (std::find(listed.begin(), listed.end(), w) != listed.end()) return true;
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    std::free(a);
    return a == nullptr;  // destroyed
  });
}

// A small top-level window, not shown yet (a manager takes it in once it is).
xcb_window_t make_probe(xcb_connection_t* c) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 16, 16, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  return w;
}

// A connection to the test's display for the span of a scope.
class Display {
 public:
  Display() : c_(xcb_connect(nullptr, nullptr)) {}
  ~Display() { xcb_disconnect(c_); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  xcb_connection_t* get() const { return xcb_connection_has_error(c_) == 0 ? c_ : nullptr; }

 private:
  xcb_connection_t* c_;
};

}  // namespace

bool window_manager_managing() {
  const Display display;
  return display.get() != nullptr && managing(display.get()).has_value();
}

WindowManager::WindowManager(const std::string& name) {
  if (name == "openbox") args_ = {"openbox", "--sm-disable"};
  if (name == "matchbox") args_ = {"matchbox-window-manager", "-use_titlebar", "no"};
}

bool WindowManager::run(const std::function<bool()>& also) {
  if (args_.empty()) return true;
  const Display display;
  if (display.get() == nullptr) return false;
  // A manager that already holds the display is not this one, which will end.
  const std::optional<xcb_window_t> before = managing(display.get());
  const std::vector<xcb_window_t> shown = shown_windows(display.get());
  for (int attempt = 0; attempt < 5; ++attempt) {
    process_ = std::make_unique<ChildProcess>(args_);
    if (!process_->started()) {
      process_.reset();
      return false;
    }
    // A window shown once the manager holds the display: a manager still starting may hold it
    // before it takes in the windows shown from then on (openbox never takes in one whose
    // request to be shown came while it started), so it is ready once it took this one in. The
    // request is made again until then.
    std::optional<xcb_window_t> probe;
    const auto ready = [&] {
      const std::optional<xcb_window_t> check = managing(display.get());
      if (!check || check == before || !taken_on(display.get(), shown)) return false;
      if (!probe) probe = make_probe(display.get());
      if (!taken_on(display.get(), {*probe})) {
        xcb_map_window(display.get(), *probe);
        xcb_flush(display.get());
        return false;
      }
      return !also || also();
    };
    bool ended = false;
    bool managed = false;
    poll_until([&] { return (ended = !process_->running()) || (managed = ready()); },
               std::chrono::seconds(10));
    if (probe) {
      xcb_destroy_window(display.get(), *probe);
      std::free(xcb_get_input_focus_reply(display.get(), xcb_get_input_focus(display.get()),
                                          nullptr));  // a round trip: the window is gone
    }
    if (!ended) return managed;
    process_.reset();
  }
  return false;
}

void WindowManager::stop() {
  if (!process_) return;
  process_.reset();
  // The server lets go of the manager's windows and selections when it sees its connection end.
  poll_until([] { return !window_manager_managing(); }, std::chrono::seconds(5));
}

}  // namespace quillbox::testing
