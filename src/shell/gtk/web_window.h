// One window of the application: a GTK toplevel holding one web view that shows a page of the
// application's URL scheme.
//
// The page's transport: the web view's script message handler "shell" carries page-to-core
// texts (window.webkit.messageHandlers.shell.postMessage(text)); deliver() calls
// window.__shellReceive(text) in the page. The shell's page scripts are installed at document
// start in the top frame, before the page's own scripts. The web view opens nothing but the
// application's own pages: a navigation to another origin is refused and a request for a new
// window goes nowhere.
//
// Sizes and positions are in GDK's units, which are logical points; physical pixels are those
// times the window's scale factor. Every method runs on the main thread.
//
// What window managers are told, by the kind of window its settings make:
// - a window that may never take the focus (the bubble) is a floating adornment: of type
//   notification, else utility (the first a manager knows), input never wanted, out of task
//   bars and pagers; a close request from the manager is ignored;
// - a focusable window without decorations (the panel) is a floating dialog, out of task bars
//   and pagers; a close request (Alt+F4, a task list's Close) hides it;
// - any other window is a normal one, hidden on a close request.
// No close request destroys a window: the program only ever shows and hides them.
//
// A position set with set_position() reaches the X window itself as well as GTK's record of it,
// also while the window is hidden, so that it takes effect when the window is shown even where
// the window manager or the user had moved the window since GTK last placed it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

namespace quillbox::shell::gtk {

struct WebWindowEvents {
  std::function<void(std::string_view text)> on_message;  // a text the page posted
  std::function<void()> on_load;                          // a new document was committed
  std::function<void()> on_destroyed;                     // the toplevel went away
};

class WebWindow {
 public:
  // `related` is a page of the program that exists already (or null): the new page then
  // shares its web process instead of starting one of its own.
  static Result<std::unique_ptr<WebWindow>> create(const WindowConfig& config,
                                                   WebKitWebContext* web_context,
                                                   WebKitWebView* related, const Context& context,
                                                   WebWindowEvents events);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void show();
  void hide();
  bool visible() const;
  // Gives the window and its page the keyboard focus; nothing for a hidden window or one that
  // may not be focused.
  void focus();
  void set_size(LogicalSize size);
  void set_position(LogicalPosition position);  // the outer top-left corner
  PhysicalPosition outer_position() const;
  PhysicalSize outer_size() const;
  double scale_factor() const;
  // Moves the window with the pointer, from the last primary press on the page while that
  // press is still held; nothing when the button is already up.
  void start_dragging();
  void toggle_maximize();
  // Hands one message to the page. Until the page's document has been parsed and its scripts
  // have run (the page script reports it), messages are held and then delivered in order, so
  // an event sent while the page is still loading reaches the listeners the page sets up.
  void deliver(const std::string& message);

  GtkWidget* window() const { return window_; }
  GtkWidget* view() const { return view_; }
  const WindowConfig& config() const { return config_; }

 private:
  WebWindow(WindowConfig config, WebWindowEvents events)
      : config_(std::move(config)), events_(std::move(events)) {}
  void build(WebKitWebContext* web_context, WebKitWebView* related, const Context& context);

  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer self);
  static void on_loading_changed(GObject* view, GParamSpec* pspec, gpointer self);
  static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self);
  void load_page();
  // Looks, on a later turn of the loop, whether the page lost its web process (`lost`: it did),
  // and loads it anew if so.
  void check_page_later(bool lost);
  static gboolean run_page_check(gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer self);

  const WindowConfig config_;
  const WebWindowEvents events_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  GtkWidget* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned

  struct Press {
    bool held = false;
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
  };
  Press last_press_;

  bool page_ready_ = false;
  bool committed_once_ = false;
  bool load_ended_ = false;        // the last load finished or failed
  guint check_source_ = 0;         // the pending check_page_later()
  bool process_lost_ = false;      // what it found so far: the web process is gone
  int reloads_since_finish_ = 0;   // reloads of a lost page since a load last finished
  std::vector<std::string> held_;  // messages for the page, while it is not ready
  bool held_overflow_reported_ = false;
};

}  // namespace quillbox::shell::gtk
