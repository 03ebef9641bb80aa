#include "shell/gtk/web_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "shell/gtk/app_scheme.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace quillbox::shell::gtk {

namespace {

constexpr const char* kMessageHandler = "shell";
constexpr const char* kNoShadowClass = "quillbox-no-shadow";
// What the page script posts once the page's document is parsed and its scripts have run.
constexpr std::string_view kReadyMessage = R"({"type":"ready"})";
// Messages held for a page that is not ready yet, at most.
constexpr size_t kMaxHeldMessages = 65536;
// Reloads of a page whose web process ended, at most, until a load finishes again: a page that
// takes its process down each time it loads is not loaded for ever.
constexpr int kMaxLostPageReloads = 3;

gint to_int(double v) { return static_cast<gint>(std::lround(v)); }

gint to_size(double v) { return std::max<gint>(1, to_int(v)); }

int32_t scaled(int v, int scale) { return static_cast<int32_t>(v) * scale; }

uint32_t scaled_size(int v, int scale) {
  return v <= 0 ? 0u : static_cast<uint32_t>(v) * static_cast<uint32_t>(scale);
}

// The window manager's hints for a window the user cannot resize: minimum and maximum `w` × `h`.
void fix_size(GtkWindow* window, gint w, gint h) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = w;
  geometry.min_height = geometry.max_height = h;
  gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Windows without a shadow draw no client-side decoration shadow (GTK draws one only for
// decorated windows; this keeps it so for every theme).
void install_no_shadow_style(GdkScreen* screen) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      provider, "window.quillbox-no-shadow decoration { box-shadow: none; margin: 0; }", -1,
      nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The script that hands one message text to the page.
std::string receive_call(const std::string& message) {
  const std::string literal = Json(message).dump(-1, ' ', false, Json::error_handler_t::replace);
  return "if (typeof window.__shellReceive === 'function') window.__shellReceive(" + literal + ");";
}

bool showing_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_app_url(uri);
}

}  // namespace

Result<std::unique_ptr<WebWindow>> WebWindow::create(const WindowConfig& config,
                                                     WebKitWebContext* web_context,
                                                     WebKitWebView* related, const Context& context,
                                                     WebWindowEvents events) {
  std::unique_ptr<WebWindow> w(new WebWindow(config, std::move(events)));
  w->build(web_context, related, context);
  return w;
}

void WebWindow::build(WebKitWebContext* web_context, WebKitWebView* related,
                      const Context& context) {
  const WindowConfig& c = config_;
  // A window that may never take the focus is one that no window manager manages (an
  // override-redirect window): managers focus the windows they manage at times of their own
  // choosing (when one is shown, clicked or offered WM_TAKE_FOCUS) and place, size and stack them
  // by rules of their own. Nothing but the program moves this one: it stays where it is put,
  // at its own size, above the windows the manager stacks, on every workspace, and out of task
  // bars, pagers and window cycling, under any manager or none.
  window_ = gtk_window_new(c.focusable ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_decorated(win, c.decorations);
  // A fixed size is the size given (min = max hints, set with the size), not GTK's own
  // non-resizable sizing: that follows the page's natural size, which grows with the window's
  // and never shrinks back.
  gtk_window_set_resizable(win, TRUE);
  if (!c.resizable) fix_size(win, to_size(c.inner_size.width), to_size(c.inner_size.height));
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_keep_below(win, c.always_on_bottom && !c.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_accept_focus(win, c.focusable);
  if (!c.focusable) {
    // Replaced by the list of types once the window exists (on_realize).
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  } else if (!c.decorations) {
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
  }
  gtk_window_set_focus_on_map(win, c.focusable && c.focused);
  if (c.visible_on_all_workspaces) gtk_window_stick(win);
  if (!c.shadow) {
    install_no_shadow_style(gtk_widget_get_screen(window_));
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), kNoShadowClass);
  }
  if (c.transparent) {
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
    if (rgba != nullptr) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  gtk_window_set_default_size(win, to_size(c.inner_size.width), to_size(c.inner_size.height));
  if (c.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = to_size(c.min_inner_size->width);
    geometry.min_height = to_size(c.min_inner_size->height);
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  content_ = webkit_user_content_manager_new();
  for (const std::string& source : context.page_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  const std::string detailed = std::string("script-message-received::") + kMessageHandler;
  g_signal_connect(content_, detailed.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kMessageHandler);

  // Settings are made before the view, so that a page sharing another page's web process
  // starts with the same ones.
  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are small panels: drawing them on the CPU keeps no GL context and its buffers
  // in the web process (about half of its memory under a software GL).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ =
      related != nullptr
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                    settings, "user-content-manager", content_, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings",
                                    settings, "user-content-manager", content_, nullptr));
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_);
  if (c.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (!c.resizable) {
    gtk_widget_set_size_request(view_, to_size(c.inner_size.width), to_size(c.inner_size.height));
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "notify::is-loading", G_CALLBACK(on_loading_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  gtk_container_add(GTK_CONTAINER(window_), view_);
  gtk_widget_show(view_);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);

  load_page();
  if (c.focused && c.focusable) gtk_widget_grab_focus(view_);
  if (c.visible) gtk_widget_show(window_);
}

WebWindow::~WebWindow() {
  if (check_source_ != 0) g_source_remove(check_source_);
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (content_ != nullptr) g_object_unref(content_);
}

void WebWindow::load_page() {
  load_ended_ = false;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), app_url(config_.url).c_str());
}

void WebWindow::check_page_later(bool lost) {
  process_lost_ = process_lost_ || lost;
  if (check_source_ == 0) check_source_ = g_idle_add(run_page_check, this);
}

gboolean WebWindow::run_page_check(gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->check_source_ = 0;
  if (w->view_ == nullptr) return G_SOURCE_REMOVE;
  // A load that ended well reports its end in the same turn as it stops loading.
  const bool lost = std::exchange(w->process_lost_, false) ||
                    (!webkit_web_view_is_loading(WEBKIT_WEB_VIEW(w->view_)) && !w->load_ended_);
  if (!lost) return G_SOURCE_REMOVE;
  if (w->reloads_since_finish_ >= kMaxLostPageReloads) {
    g_warning("the page of window `%s` lost its web process %d times: not loaded again",
              w->config_.label.c_str(), w->reloads_since_finish_ + 1);
    return G_SOURCE_REMOVE;
  }
  ++w->reloads_since_finish_;
  // What was sent to the page that is gone never reached it; the new document starts as the
  // first one did.
  w->page_ready_ = false;
  w->load_page();
  return G_SOURCE_REMOVE;
}

void WebWindow::show() {
  if (window_ != nullptr) gtk_widget_show(window_);
}

void WebWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

bool WebWindow::visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

void WebWindow::focus() {
  if (!config_.focusable || !visible()) return;
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  // A window manager that prevents focus stealing wants a real timestamp.
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    time = gdk_x11_get_server_time(gdk_window);
  }
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  gtk_widget_grab_focus(view_);
}

void WebWindow::set_size(LogicalSize size) {
  if (window_ == nullptr) return;
  const gint w = to_size(size.width);
  const gint h = to_size(size.height);
  if (!config_.resizable) {
    gtk_widget_set_size_request(view_, w, h);
    fix_size(GTK_WINDOW(window_), w, h);
  }
  gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void WebWindow::set_position(LogicalPosition position) {
  if (window_ == nullptr) return;
  const gint x = to_int(position.x);
  const gint y = to_int(position.y);
  gtk_window_move(GTK_WINDOW(window_), x, y);
  // GTK moves the window only when the place differs from the one it asked for last; after the
  // window manager or a drag moved it, that record is stale and a move back to it would be
  // lost. The X window is moved as well (a hidden one is realized for it).
  gtk_widget_realize(window_);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) gdk_window_move(gdk_window, x, y);
}

PhysicalPosition WebWindow::outer_position() const {
  if (window_ == nullptr) return {};
  gint x = 0;
  gint y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalPosition{scaled(x, scale), scaled(y, scale)};
}

PhysicalSize WebWindow::outer_size() const {
  if (window_ == nullptr) return {};
  const int scale = gtk_widget_get_scale_factor(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window != nullptr && gtk_widget_get_mapped(window_)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    return PhysicalSize{scaled_size(frame.width, scale), scaled_size(frame.height, scale)};
  }
  gint w = 0;
  gint h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return PhysicalSize{scaled_size(w, scale), scaled_size(h, scale)};
}

double WebWindow::scale_factor() const {
  if (window_ == nullptr) return 1.0;
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

void WebWindow::start_dragging() {
  if (window_ == nullptr || last_press_.button == 0) return;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr) return;
  // The page asks after its own press handler ran; by then the press may be over.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
  if ((mask & GDK_BUTTON1_MASK) == 0 || !last_press_.held) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                             to_int(last_press_.x_root), to_int(last_press_.y_root),
                             last_press_.time);
}

void WebWindow::toggle_maximize() {
  if (window_ == nullptr) return;
  GtkWindow* win = GTK_WINDOW(window_);
  if (gtk_window_is_maximized(win)) {
    gtk_window_unmaximize(win);
  } else {
    gtk_window_maximize(win);
  }
}

void WebWindow::deliver(const std::string& message) {
  if (view_ == nullptr) return;
  if (!page_ready_) {
    if (held_.size() < kMaxHeldMessages) {
      held_.push_back(message);
    } else if (!held_overflow_reported_) {
      held_overflow_reported_ = true;
      g_warning("page of window `%s` is not ready: messages beyond %zu are dropped",
                config_.label.c_str(), kMaxHeldMessages);
    }
    return;
  }
  const std::string script = receive_call(message);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Signals

void WebWindow::on_destroy(GtkWidget* /*widget*/, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->events_.on_destroyed) w->events_.on_destroyed();
}

gboolean WebWindow::on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->config_.focusable) w->hide();
  return TRUE;  // never destroyed by a close request
}

void WebWindow::on_realize(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->config_.focusable) return;
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  // No manager manages the window, but compositors read its type: a notification (or a utility
  // window, for one that knows no notifications) is one that wants no keyboard focus, neither
  // when it is shown nor when it is clicked (wlroots gives the focus to every other
  // override-redirect window of Xwayland when it is shown).
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  const Atom types[2] = {
      gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_TYPE_NOTIFICATION"),
      gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_TYPE_UTILITY")};
  XChangeProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window),
                  gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(types), 2);
}

void WebWindow::on_script_message(WebKitUserContentManager* /*manager*/,
                                  WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->view_ == nullptr || !showing_app_page(WEBKIT_WEB_VIEW(w->view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  if (text == nullptr) return;
  const std::string copy(text);
  g_free(text);
  if (copy == kReadyMessage) {
    w->page_ready_ = true;
    std::vector<std::string> held = std::move(w->held_);
    w->held_.clear();
    w->held_overflow_reported_ = false;
    for (const std::string& message : held) w->deliver(message);
    return;
  }
  if (w->events_.on_message) w->events_.on_message(copy);
}

void WebWindow::on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) w->load_ended_ = false;
  if (event == WEBKIT_LOAD_FINISHED) {
    w->load_ended_ = true;
    w->reloads_since_finish_ = 0;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Messages held before the first document are meant for it; those held for an earlier
  // document go with it.
  w->page_ready_ = false;
  if (w->committed_once_) w->held_.clear();
  w->committed_once_ = true;
  if (w->events_.on_load) w->events_.on_load();
}

gboolean WebWindow::on_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/,
                                   gchar* /*uri*/, GError* /*error*/, gpointer self) {
  static_cast<WebWindow*>(self)->load_ended_ = true;
  return FALSE;
}

// The engine stops loading without finishing or failing the load only when the page's web
// process is gone. It tells so itself for a crash ("web-process-terminated"), but not when it
// ended the process on another process's request: the network process ends a web process whose
// request it refuses, as it does when the page's first cookie check reaches it before the
// program's own process has let that web process use the page's site (a race inside the
// engine, seen under load). A hidden page is then left without a document until it is shown,
// and the program's pages must run while hidden.
void WebWindow::on_loading_changed(GObject* view, GParamSpec* /*pspec*/, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)) || w->load_ended_) return;
  w->check_page_later(false);
}

void WebWindow::on_process_terminated(WebKitWebView* /*view*/,
                                      WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  g_warning("the web process of window `%s` ended (%s): its page is loaded again",
            w->config_.label.c_str(),
            reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
            : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                 : "ended by the program");
  w->check_page_later(true);
}

gboolean WebWindow::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer /*self*/) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri != nullptr && is_app_url(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Links for a new window go to the system's opener through the page script instead.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* WebWindow::on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/,
                                gpointer /*self*/) {
  return nullptr;  // no page opens a window of its own
}

gboolean WebWindow::on_button_press(GtkWidget* /*widget*/, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    w->last_press_ = Press{true, event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;  // the page receives the press as usual
}

gboolean WebWindow::on_button_release(GtkWidget* /*widget*/, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event->button == GDK_BUTTON_PRIMARY) w->last_press_.held = false;
  return FALSE;
}

}  // namespace quillbox::shell::gtk
