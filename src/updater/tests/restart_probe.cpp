// A small program for the install-and-restart test. Arguments: the manifest address, a file
// holding the compiled form of the public key, and a folder for its reports.
//
// It runs the updater on the headless shell with real re-execution, installing over its own
// executable: a click on the idle entry checks and downloads, a click on the ready entry
// installs and restarts. The restarted program is whatever the install put in place. When this
// program finds its own report already written, it is running a second time (the restart
// brought back the old program) and says so instead.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/headless.h"
#include "updater/updater.h"

using namespace quillbox;
using namespace std::chrono_literals;

namespace {

void report(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app) << text << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string manifest = argv[1];
  std::ifstream key_file(argv[2]);
  const std::string pubkey((std::istreambuf_iterator<char>(key_file)), {});
  const std::filesystem::path out = argv[3];
  if (std::filesystem::exists(out / "first")) {
    report(out / "out", "the old program ran again");
    return 0;
  }
  report(out / "first", "started");

  auto desktop = shell::headless::Desktop::create({.exec_on_restart = true});
  shell::Builder builder(desktop->backend());
  builder.args(std::vector<std::string>(argv, argv + argc))
      .updater()
      .setup([manifest](shell::App app) -> Result<void> {
        app.manage<updater::Updater>(std::make_shared<updater::Updater>(manifest));
        Result<shell::MenuItem> item = updater::update_menu_item(app);
        if (!item) return item.error();
        shell::TrayIconConfig tray;
        tray.id = "main";
        tray.icon = {1, 1, std::string(4, '\0')};
        tray.menu.items = {*item};
        return app.add_tray_icon(std::move(tray), [](shell::App clicked, const std::string& id) {
          if (id == "update") updater::on_update_clicked(clicked);
        });
      });
  shell::Context context = shell::headless::test_context();
  context.component_settings["updater"] = {{"pubkey", pubkey}};
  auto running = shell::headless::TestApp::start(desktop, std::move(builder), context);
  if (!running) {
    report(out / "out", "start failed: " + running.error().message);
    return 3;
  }
  auto entry = [&] {
    auto e = desktop->tray_item("main", "update");
    return e ? e->text : std::string();
  };
  (void)desktop->click_tray_item("main", "update");
  if (!desktop->wait_until([&] { return entry() == "Restart to Update to 2.0.0"; }, 10000ms)) {
    report(out / "out", "no update became ready: " + entry());
    return 4;
  }
  report(out / "first", "ready");
  (void)desktop->click_tray_item("main", "update");  // installs and re-executes
  // The click is handled on the shell's main thread: a restart replaces this process while it
  // waits here; a failed install shows on the entry.
  desktop->wait_until([&] { return entry() != "Restart to Update to 2.0.0"; }, 15000ms);
  report(out / "out", "no restart: " + entry());
  return 5;
}
