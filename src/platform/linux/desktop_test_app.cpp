// A small GTK 3 application for the desktop adapter tests: one window with a single-line entry,
// a text view and a password entry, driven line by line on standard input:
//
//   focus NAME               brings the window to the front and focuses the widget
//   select NAME START END    selects characters START..END (caret at END)
//   caret NAME POS           puts the caret at character POS
//   text NAME                answers "text <the widget's text>"
//   geometry NAME            answers "geometry <X window id> <x> <y> <width> <height>": the
//                            widget's rectangle relative to its top-level X window
//   window                   answers "window <X window id>"
//   insert NAME TEXT         types TEXT (the rest of the line) at the caret, as the keyboard would
//   set NAME TEXT            replaces the widget's text with TEXT (the rest of the line), the
//                            caret at its start
//   fill NAME N              replaces the text with N characters of words (a wrapped paragraph
//                            in the view), the caret in its middle
//   move X Y                 moves the window to X, Y
//   blink 0|1                stops (0) or starts (1) the blinking of the caret
//   scroll NAME DY           scrolls the view by DY pixels, the caret left where it is
//   visibility NAME 0|1      hides (0) or shows (1) the text of an entry (a password field)
//   editable NAME 0|1        makes the widget read-only (0) or editable (1)
//   enlarge NAME N           shows the view's first N characters at twice the size
//   clipboard TEXT           puts TEXT (the rest of the line) on the clipboard; answered once
//                            the X server has the application as the clipboard's owner
//   settle                   answers "ok" once the window has drawn every change made so far
//                            and the application has nothing left to do (its idle work, its
//                            deferred accessibility events); the X server has the drawing
//
// NAME is entry, view, password or button (a push button, no text). Each command answers one line
// ("ok", "error ...", or the answers above). "ready <X window id>" is printed once the window is
// shown.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace {

GtkWidget* g_window = nullptr;
std::map<std::string, GtkWidget*> g_widgets;

void answer(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

unsigned long window_xid() {
  GdkWindow* window = gtk_widget_get_window(g_window);
  return window != nullptr ? gdk_x11_window_get_xid(window) : 0;
}

GtkTextBuffer* buffer_of(GtkWidget* widget) {
  return gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
}

std::string widget_text(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return gtk_entry_get_text(GTK_ENTRY(widget));
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer_of(widget), &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer_of(widget), &start, &end, TRUE);
  std::string result = text;
  g_free(text);
  return result;
}

void select(GtkWidget* widget, int start, int end) {
  if (GTK_IS_ENTRY(widget)) {
    gtk_editable_select_region(GTK_EDITABLE(widget), start, end);
    return;
  }
  GtkTextIter a;
  GtkTextIter b;
  gtk_text_buffer_get_iter_at_offset(buffer_of(widget), &a, start);
  gtk_text_buffer_get_iter_at_offset(buffer_of(widget), &b, end);
  gtk_text_buffer_select_range(buffer_of(widget), &b, &a);
}

// The "settle" answer: after the next frame's paint (a frame that has nothing to draw draws
// nothing), then after all other pending work, then after a round trip to the X server.
gboolean settled(gpointer /*data*/) {
  gdk_display_sync(gtk_widget_get_display(g_window));
  answer("ok");
  return G_SOURCE_REMOVE;
}

gulong g_after_paint = 0;

void after_paint(GdkFrameClock* clock, gpointer /*data*/) {
  g_signal_handler_disconnect(clock, g_after_paint);
  g_after_paint = 0;
  g_idle_add_full(G_PRIORITY_LOW, settled, nullptr, nullptr);
}

void settle() {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(g_window);
  if (g_after_paint == 0) {
    g_after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), nullptr);
  }
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
}

// The rest of a command line after the space that follows its last word.
std::string rest_of_line(std::istringstream& in) {
  std::string text;
  std::getline(in, text);
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

void handle(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  std::string name;
  in >> command;
  if (command == "settle") {
    settle();
    return;
  }
  if (command == "window") {
    answer("window " + std::to_string(window_xid()));
    return;
  }
  if (command == "blink") {
    int on = 1;
    in >> on;
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", on != 0 ? TRUE : FALSE, nullptr);
    answer("ok");
    return;
  }
  if (command == "clipboard") {
    const std::string text = rest_of_line(in);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    gdk_display_sync(gdk_display_get_default());
    answer("ok");
    return;
  }
  if (command == "move") {
    int x = 0;
    int y = 0;
    in >> x >> y;
    gtk_window_move(GTK_WINDOW(g_window), x, y);
    answer("ok");
    return;
  }
  in >> name;
  auto it = g_widgets.find(name);
  if (it == g_widgets.end()) {
    answer("error unknown widget");
    return;
  }
  GtkWidget* widget = it->second;
  if (command == "focus") {
    gtk_window_present(GTK_WINDOW(g_window));
    gtk_widget_grab_focus(widget);
    answer("ok");
  } else if (command == "select") {
    int start = 0;
    int end = 0;
    in >> start >> end;
    select(widget, start, end);
    answer("ok");
  } else if (command == "caret") {
    int pos = 0;
    in >> pos;
    select(widget, pos, pos);
    answer("ok");
  } else if (command == "insert") {
    const std::string text = rest_of_line(in);
    if (GTK_IS_ENTRY(widget)) {
      int position = gtk_editable_get_position(GTK_EDITABLE(widget));
      gtk_editable_insert_text(GTK_EDITABLE(widget), text.c_str(), -1, &position);
      gtk_editable_set_position(GTK_EDITABLE(widget), position);
    } else {
      gtk_text_buffer_insert_at_cursor(buffer_of(widget), text.c_str(), -1);
    }
    answer("ok");
  } else if (command == "set") {
    const std::string text = rest_of_line(in);
    if (GTK_IS_ENTRY(widget)) {
      gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
    } else {
      gtk_text_buffer_set_text(buffer_of(widget), text.c_str(), -1);
    }
    select(widget, 0, 0);
    answer("ok");
  } else if (command == "fill") {
    int n = 0;
    in >> n;
    std::string text;
    static const char* const kWords[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet, "};
    for (int i = 0; static_cast<int>(text.size()) < n; ++i) text += kWords[i % 5];
    text.resize(static_cast<std::size_t>(n));
    if (GTK_IS_ENTRY(widget)) {
      gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
    } else {
      gtk_text_buffer_set_text(buffer_of(widget), text.c_str(), -1);
    }
    select(widget, n / 2, n / 2);
    answer("ok");
  } else if (command == "scroll" && GTK_IS_SCROLLABLE(widget)) {
    double dy = 0;
    in >> dy;
    GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(widget));
    gtk_adjustment_set_value(v, gtk_adjustment_get_value(v) + dy);
    answer("ok");
  } else if (command == "visibility" && GTK_IS_ENTRY(widget)) {
    int shown = 1;
    in >> shown;
    gtk_entry_set_visibility(GTK_ENTRY(widget), shown != 0);
    answer("ok");
  } else if (command == "editable") {
    int editable = 1;
    in >> editable;
    if (GTK_IS_EDITABLE(widget)) {
      gtk_editable_set_editable(GTK_EDITABLE(widget), editable != 0);
    } else if (GTK_IS_TEXT_VIEW(widget)) {
      gtk_text_view_set_editable(GTK_TEXT_VIEW(widget), editable != 0);
    }
    answer("ok");
  } else if (command == "enlarge" && GTK_IS_TEXT_VIEW(widget)) {
    int n = 0;
    in >> n;
    GtkTextBuffer* buffer = buffer_of(widget);
    GtkTextTag* tag = gtk_text_buffer_create_tag(buffer, nullptr, "scale", 2.0, nullptr);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, 0);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, n);
    gtk_text_buffer_apply_tag(buffer, tag, &start, &end);
    answer("ok");
  } else if (command == "text") {
    answer("text " + widget_text(widget));
  } else if (command == "geometry") {
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(widget, g_window, 0, 0, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    answer("geometry " + std::to_string(window_xid()) + " " + std::to_string(x) + " " +
           std::to_string(y) + " " + std::to_string(a.width) + " " + std::to_string(a.height));
  } else {
    answer("error unknown command");
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer /*data*/) {
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 && (condition & G_IO_IN) == 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(line);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line != nullptr) {
    std::string text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text == "quit") {
      g_free(line);
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    handle(text);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

gboolean on_map(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer /*data*/) {
  static bool shown = false;
  if (!shown) answer("ready " + std::to_string(window_xid()));
  shown = true;
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gdk_set_program_class("QuillboxTestApp");

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "Quillbox test application");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 480, 320);
  gtk_window_move(GTK_WINDOW(g_window), argc > 1 ? std::atoi(argv[1]) : 120,
                  argc > 2 ? std::atoi(argv[2]) : 90);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);

  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), "hello \xF0\x9F\x98\x80 world");

  GtkWidget* view = gtk_text_view_new();
  gtk_text_buffer_set_text(buffer_of(view), "first line\nsecond line", -1);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
  // Scrolled, so that a long paragraph keeps the window's size.
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(scrolled, -1, 120);
  gtk_container_add(GTK_CONTAINER(scrolled), view);

  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), "hunter2-secret");

  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
  GtkWidget* button = gtk_button_new_with_label("Button");
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g_window), box);
  g_widgets = {{"entry", entry}, {"view", view}, {"password", password}, {"button", button}};

  g_signal_connect(g_window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input,
                 nullptr);

  gtk_widget_show_all(g_window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
