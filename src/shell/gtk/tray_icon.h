// A tray icon: an AppIndicator (a StatusNotifierItem on the session bus) with a GTK menu.
//
// The menu is built from the tray model: plain entries, check-mark entries and separators, each
// with its text and enabled state. AppIndicator exports the menu over D-Bus to the panel that
// shows the icon; a click on the icon opens the menu (there is no click event of its own). A
// chosen entry is reported through `on_click` with its id, on the main thread; a check-mark
// entry has flipped its mark by then. A change the program makes (update()) is never reported
// as a click.
//
// AppIndicator takes an icon by file name, so the image is written as a PNG file into a private
// folder of the user's runtime directory and removed again with the icon.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/backend.h"

struct _AppIndicator;
struct _GDBusConnection;

namespace quillbox::shell::gtk {

class TrayIcon {
 public:
  using ClickHandler = std::function<void(const std::string& item_id)>;

  // `icon_dir` is a private folder for the icon file; `name` makes the indicator's id unique
  // (the application's identifier).
  static Result<std::unique_ptr<TrayIcon>> create(const TrayModel& model,
                                                  const std::filesystem::path& icon_dir,
                                                  const std::string& name, ClickHandler on_click);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Changes the text, enabled state and check mark of the entry with `item.id`.
  Result<void> update(const MenuEntryModel& item);

  GtkWidget* menu() const { return menu_; }
  const std::filesystem::path& icon_path() const { return icon_path_; }

 private:
  struct Entry {
    TrayIcon* tray;
    MenuEntryModel model;
    GtkWidget* widget;
  };

  TrayIcon() = default;
  static void on_activate(GtkMenuItem* item, gpointer entry);

  ClickHandler on_click_;
  GtkWidget* menu_ = nullptr;  // owned (a reference taken on the floating menu)
  _AppIndicator* indicator_ = nullptr;
  _GDBusConnection* session_bus_ = nullptr;  // owned: held for the icon's life (see create)
  std::filesystem::path icon_path_;
  std::vector<std::unique_ptr<Entry>> entries_;
  bool updating_ = false;  // the program is changing an entry: its signals are not clicks
};

// Writes an RGBA image as a PNG file.
Result<void> write_png(const Image& image, const std::filesystem::path& path);

}  // namespace quillbox::shell::gtk
