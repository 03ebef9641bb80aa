// The yardstick of tools/measure-footprint.sh: a two-window WebKitGTK program written the
// obvious way, with nothing tuned. Two windows, each with a web view of its own in the default
// web context and with WebKit's default settings, each showing a small page, both on the screen.
// It prints "mapped" once the first window is on the screen, and runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><style>"
    "body{font:15px sans-serif;margin:24px;background:#fafafa;color:#222}"
    "button{padding:6px 14px;border-radius:8px;border:1px solid #bbb}"
    "</style></head><body><h1>%s</h1><p>A page of a two-window program.</p>"
    "<textarea rows='6' cols='40'>Some text to work on.</textarea><p>"
    "<button onclick=\"document.body.append('clicked')\">Go</button></p></body></html>";

gboolean on_map(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer /*data*/) {
  static bool told = false;
  if (!told) {
    told = true;
    std::printf("mapped\n");
    std::fflush(stdout);
  }
  return FALSE;
}

void open_window(const char* title, int x) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 560);
  gtk_window_move(GTK_WINDOW(window), x, 40);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  char page[1024];
  std::snprintf(page, sizeof page, kPage, title);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  open_window("First window", 40);
  open_window("Second window", 500);
  gtk_main();
  return 0;
}
