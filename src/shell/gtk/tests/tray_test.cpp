// The tray icon: its GTK menu, and the same menu as a panel sees it over D-Bus (the menu that
// AppIndicator exports; no panel runs here, so the test speaks the panel's part).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dbusmenu.h"
#include "shell/gtk/tests/gtk_test_app.h"

namespace quillbox::shell::gtk::testing {
namespace {

// Where AppIndicator exports the menu of the tray icon `id` of this application.
std::string menu_path(const std::string& id) {
  return "/org/ayatana/NotificationItem/com_quillbox_desktop_gtktest_" + id + "/Menu";
}

struct Drawn {
  std::string type;  // "item", "check" or "separator"
  std::string label;
  bool sensitive = false;
  bool active = false;
};

std::vector<Drawn> drawn_menu(TestApp& t, const std::string& tray) {
  std::vector<Drawn> out;
  t.on_main([&](GtkBackend& b) {
    GtkWidget* menu = b.tray_menu(tray);
    ASSERT_NE(menu, nullptr);
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l != nullptr; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      Drawn d;
      if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
        d.type = "separator";
      } else {
        d.type = GTK_IS_CHECK_MENU_ITEM(w) ? "check" : "item";
        d.label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
        d.sensitive = gtk_widget_get_sensitive(w);
        if (GTK_IS_CHECK_MENU_ITEM(w))
          d.active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
      }
      out.push_back(d);
    }
    g_list_free(children);
  });
  return out;
}

// Chooses the entry at `index` of the drawn menu, as the menu does when the user picks it.
void activate(TestApp& t, const std::string& tray, int index) {
  t.on_main([&](GtkBackend& b) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(b.tray_menu(tray)));
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, static_cast<guint>(index))));
    g_list_free(children);
  });
}

Image red_square() {
  Image image;
  image.width = 16;
  image.height = 16;
  for (int i = 0; i < 16 * 16; ++i) image.rgba += std::string("\xff\x00\x00\xc0", 4);
  return image;
}

// The program's kind of menu: a disabled line, an entry, a check mark, a separator, an entry.
struct Tray {
  MenuItem permission, open, toggle, separator, quit;
};

Tray add_tray(const std::string& id) {
  TestApp& t = TestApp::get();
  App app = t.app();
  Tray tray{*app.menu_item("permission", "Accessibility permission granted", false),
            *app.menu_item("open", "Open Quillbox", true),
            *app.check_menu_item("toggle", "Show bubble", true, true), *app.separator(),
            *app.menu_item("quit", "Quit Quillbox", true)};
  TrayIconConfig config;
  config.id = id;
  config.icon = red_square();
  config.icon_is_template = true;
  config.tooltip = "Quillbox";
  config.menu.items = {tray.permission, tray.open, tray.toggle, tray.separator, tray.quit};
  Result<void> added = app.add_tray_icon(
      config, [](App, const std::string& item) { TestApp::get().record_tray_click(item); });
  EXPECT_TRUE(added.ok()) << added.error().message;
  return tray;
}

std::vector<std::string> clicks_since(TestApp& t, size_t base) {
  std::vector<std::string> all = t.tray_clicks();
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(base), all.end());
}

TEST(GtkTray, TheMenuIsDrawnFromTheModel) {
  add_tray("drawn");
  std::vector<Drawn> menu = drawn_menu(TestApp::get(), "drawn");
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0].type, "item");
  EXPECT_EQ(menu[0].label, "Accessibility permission granted");
  EXPECT_FALSE(menu[0].sensitive);
  EXPECT_EQ(menu[1].label, "Open Quillbox");
  EXPECT_TRUE(menu[1].sensitive);
  EXPECT_EQ(menu[2].type, "check");
  EXPECT_EQ(menu[2].label, "Show bubble");
  EXPECT_TRUE(menu[2].active);
  EXPECT_EQ(menu[3].type, "separator");
  EXPECT_EQ(menu[4].label, "Quit Quillbox");
}

TEST(GtkTray, TheIconIsAPngInAPrivateRuntimeFolder) {
  add_tray("icon");
  std::optional<std::string> path;
  TestApp::get().on_main([&](GtkBackend& b) { path = b.tray_icon_path("icon"); });
  ASSERT_TRUE(path.has_value());
  const std::filesystem::path file(*path);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(file.parent_path(), std::filesystem::path(runtime) / "com.quillbox.desktop.gtktest");
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 16);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(px), 4), std::string("\xff\x00\x00\xc0", 4));
  g_object_unref(pixbuf);
}

TEST(GtkTray, ChoicesAreReportedAndTheProgramsOwnChangesAreNot) {
  TestApp& t = TestApp::get();
  Tray tray = add_tray("choices");
  const size_t base = t.tray_clicks().size();
  activate(t, "choices", 2);  // the check-mark entry
  ASSERT_TRUE(t.wait_tray_clicks(base + 1));
  EXPECT_EQ(clicks_since(t, base), (std::vector<std::string>{"toggle"}));
  EXPECT_FALSE(*tray.toggle.is_checked());  // the menu flipped it; the shell kept in step
  EXPECT_FALSE(drawn_menu(t, "choices")[2].active);

  // Changes from another thread are drawn, and none of them counts as a choice.
  ASSERT_TRUE(tray.toggle.set_checked(true).ok());
  ASSERT_TRUE(tray.open.set_text("Open Quillbox (Super + Shift + Space)").ok());
  ASSERT_TRUE(tray.permission.set_enabled(true).ok());
  std::vector<Drawn> menu = drawn_menu(t, "choices");
  EXPECT_TRUE(menu[2].active);
  EXPECT_EQ(menu[1].label, "Open Quillbox (Super + Shift + Space)");
  EXPECT_TRUE(menu[0].sensitive);

  // A disabled entry reports nothing even when something activates it.
  ASSERT_TRUE(tray.permission.set_enabled(false).ok());
  activate(t, "choices", 0);
  activate(t, "choices", 4);
  ASSERT_TRUE(t.wait_tray_clicks(base + 2));
  EXPECT_EQ(clicks_since(t, base), (std::vector<std::string>{"toggle", "quit"}));
  EXPECT_TRUE(*tray.toggle.is_checked());
}

// The exported menu, as a panel reads and uses it.
class ExportedMenu {
 public:
  explicit ExportedMenu(std::string path) : path_(std::move(path)) {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~ExportedMenu() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  using Item = quillbox::test::dbusmenu::Item;

  // AppIndicator exports the menu once it has its bus connection, a moment after the icon
  // was made.
  bool wait_exported() {
    return poll_until(
        [&] {
          GVariant* reply = g_dbus_connection_call_sync(
              bus_, g_dbus_connection_get_unique_name(bus_), path_.c_str(),
              "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr,
              G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
          if (reply == nullptr) return false;
          g_variant_unref(reply);
          return true;
        },
        kWait);
  }

  std::vector<Item> layout() {
    std::string error;
    std::vector<Item> items =
        quillbox::test::dbusmenu::read_layout(bus_, own_name(), path_, kCallTimeoutMs, &error);
    if (!error.empty()) ADD_FAILURE() << error;
    return items;
  }

  void click(int32_t id) {
    std::string error;
    if (!quillbox::test::dbusmenu::click(bus_, own_name(), path_, id, 0u, kCallTimeoutMs, &error)) {
      ADD_FAILURE() << error;
    }
  }

 private:
  static constexpr int kCallTimeoutMs = 20000;

  // The menu is exported on this test's own connection.
  std::string own_name() const {
    return bus_ != nullptr ? g_dbus_connection_get_unique_name(bus_) : "";
  }

  std::string path_;
  GDBusConnection* bus_ = nullptr;
};

TEST(GtkTray, APanelSeesTheMenuAndItsClicksArrive) {
  TestApp& t = TestApp::get();
  Tray tray = add_tray("panel");
  ExportedMenu exported(menu_path("panel"));
  ASSERT_TRUE(exported.wait_exported());
  std::vector<ExportedMenu::Item> items = exported.layout();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1].props["label"], "'Open Quillbox'");
  EXPECT_EQ(items[0].props["enabled"], "false");
  EXPECT_EQ(items[2].props["toggle-type"], "'checkmark'");
  EXPECT_EQ(items[2].props["toggle-state"], "1");
  EXPECT_EQ(items[3].props["type"], "'separator'");

  const size_t base = t.tray_clicks().size();
  exported.click(items[2].id);
  exported.click(items[0].id);  // disabled: nothing
  exported.click(items[4].id);
  ASSERT_TRUE(t.wait_tray_clicks(base + 2));
  EXPECT_EQ(clicks_since(t, base), (std::vector<std::string>{"toggle", "quit"}));
  EXPECT_FALSE(*tray.toggle.is_checked());

  // The program's changes reach the panel.
  ASSERT_TRUE(tray.open.set_text("Open").ok());
  ASSERT_TRUE(tray.toggle.set_checked(true).ok());
  items = exported.layout();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1].props["label"], "'Open'");
  EXPECT_EQ(items[2].props["toggle-state"], "1");
}

}  // namespace
}  // namespace quillbox::shell::gtk::testing
