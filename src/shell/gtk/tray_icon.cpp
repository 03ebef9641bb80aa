#include "shell/gtk/tray_icon.h"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <system_error>

namespace quillbox::shell::gtk {

namespace {

// An indicator id may hold letters, digits, '-' and '_' only (it becomes part of a D-Bus path).
std::string indicator_id(const std::string& name, const std::string& tray_id) {
  std::string out;
  for (char c : name + "-" + tray_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  return out;
}

GtkWidget* make_item(const MenuEntryModel& entry) {
  if (entry.is_separator) return gtk_separator_menu_item_new();
  GtkWidget* item = entry.is_check ? gtk_check_menu_item_new_with_label(entry.text.c_str())
                                   : gtk_menu_item_new_with_label(entry.text.c_str());
  if (entry.is_check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
  gtk_widget_set_sensitive(item, entry.enabled);
  return item;
}

}  // namespace

Result<void> write_png(const Image& image, const std::filesystem::path& path) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return make_error("the tray image has no pixels");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(image.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
      static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.width * 4), nullptr, nullptr);
  if (pixbuf == nullptr) return make_error("the tray image cannot be drawn");
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return make_error("cannot write the tray image " + path.string() + ": " + why);
  }
  return ok();
}

namespace {

void add_to_icon_search_path(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = dir == paths[i];
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const TrayModel& model,
                                                   const std::filesystem::path& icon_dir,
                                                   const std::string& name, ClickHandler on_click) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->on_click_ = std::move(on_click);

  const std::string id = indicator_id(name, model.id);
  const std::string stem = id + "-" + std::to_string(::getpid());
  tray->icon_path_ = icon_dir / (stem + ".png");
  Result<void> written = write_png(model.icon, tray->icon_path_);
  if (!written) {
    tray->icon_path_.clear();
    return written.error();
  }

  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const MenuEntryModel& e : model.items) {
    GtkWidget* widget = make_item(e);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    auto entry = std::make_unique<Entry>(Entry{tray.get(), e, widget});
    if (!e.is_separator) {
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), entry.get());
    }
    tray->entries_.push_back(std::move(entry));
  }
  gtk_widget_show_all(tray->menu_);

  // The indicator fetches the session bus asynchronously and watches for a tray host at the
  // same time; when the host's name is seen first, it builds its proxy without a connection and
  // never registers (on a busy machine, with the host already running). With the process's
  // session bus connected beforehand, the indicator's fetch completes at once.
  GError* bus_error = nullptr;
  tray->session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (bus_error != nullptr) g_error_free(bus_error);  // no bus: the indicator falls back itself
  tray->indicator_ =
      app_indicator_new(id.c_str(), stem.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator_ == nullptr) return make_error("the tray icon cannot be made");
  // Without a tray host the indicator falls back to a status icon and looks for its theme path
  // in the default icon theme's search path; where the path is missing, its search reads past
  // the end of the list (a crash under a checking allocator, heap garbage otherwise). With the
  // folder already in the search path the search ends at it.
  add_to_icon_search_path(icon_dir);
  app_indicator_set_icon_theme_path(tray->indicator_, icon_dir.c_str());
  app_indicator_set_icon_full(tray->indicator_, stem.c_str(), model.tooltip.c_str());
  app_indicator_set_title(tray->indicator_, model.tooltip.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

TrayIcon::~TrayIcon() {
  for (const auto& entry : entries_) {
    g_signal_handlers_disconnect_by_data(entry->widget, entry.get());
  }
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!icon_path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(icon_path_, ignored);
  }
  if (session_bus_ != nullptr) g_object_unref(session_bus_);
}

Result<void> TrayIcon::update(const MenuEntryModel& item) {
  for (const auto& entry : entries_) {
    if (entry->model.is_separator || entry->model.id != item.id) continue;
    updating_ = true;
    GtkWidget* widget = entry->widget;
    if (entry->model.text != item.text) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.text.c_str());
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (entry->model.is_check) {
      // Setting the mark emits the entry's own signals; `updating_` keeps them from counting
      // as a click.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    }
    updating_ = false;
    entry->model.text = item.text;
    entry->model.enabled = item.enabled;
    if (entry->model.is_check) entry->model.checked = item.checked;
    return ok();
  }
  return make_error("no menu entry `" + item.id + "` in this tray menu");
}

void TrayIcon::on_activate(GtkMenuItem* item, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  TrayIcon* tray = entry->tray;
  if (tray->updating_) return;
  if (!gtk_widget_get_sensitive(GTK_WIDGET(item))) {
    // A panel may still send a click for a disabled entry: undo the mark it flipped.
    if (entry->model.is_check) {
      tray->updating_ = true;
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry->model.checked);
      tray->updating_ = false;
    }
    return;
  }
  if (entry->model.is_check) {
    entry->model.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  }
  if (tray->on_click_) tray->on_click_(entry->model.id);
}

}  // namespace quillbox::shell::gtk
