// Small programs for the install-and-restart tests, built twice from this file.
//
// updater_restart_probe, the running program. Arguments: the manifest address, a file holding
// the compiled form of the public key, a folder for its reports, and optionally the start
// timeout in milliseconds. It runs the updater on the headless shell with real re-execution,
// installing over its own executable: a click on the idle entry checks and downloads, a click
// on the ready entry installs and restarts. The restarted program is whatever the install put
// in place. When this program finds its own report already written, it is running a second
// time (the previous program was started again) and says so instead.
//
// updater_release_probe (QB_RELEASE_PROBE), release 2.0.0: starts on the headless shell, so
// that it confirms its start as every program of the shell does, and reports itself. With a
// file "hang" in the report folder it hangs before its start instead.
//
// With a file "single-instance" in the report folder both programs are single-instance
// applications (their socket in <folder>/instance). The release then:
//   - restarted with a file "hold" there, writes "holding" to <folder>/new and waits for a file
//     "go" before it starts; once started it runs until it has heard a second start (reported
//     as "the new program heard a second start" in "out");
//   - started as "updater_release_probe second - <folder>" (a second start of the installed
//     program), reports to <folder>/second: "the second start asks", then "the second start was
//     handed over", or "the second start became the instance" (and, once it has heard a start,
//     "the second start heard <n> arguments").
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poll_until.h"
#include "shell/headless/headless.h"
#include "updater/updater.h"

using namespace quillbox;
using namespace std::chrono_literals;

namespace {

void report(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app) << text << "\n";
}

// The second starts an instance has heard (their argument counts), shared with its callback.
struct Heard {
  std::mutex mutex;
  std::vector<size_t> starts;
  size_t count() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
};

// Makes `builder` a single-instance application when the report folder asks for it.
bool single_instance(shell::Builder& builder, const std::filesystem::path& out,
                     const std::shared_ptr<Heard>& heard) {
  if (!std::filesystem::exists(out / "single-instance")) return false;
  builder.single_instance({[heard](shell::App, std::vector<std::string> args, std::string) {
                             std::lock_guard lock(heard->mutex);
                             heard->starts.push_back(args.size());
                           },
                           out / "instance"});
  return true;
}

#ifdef QB_RELEASE_PROBE

using quillbox::testing::poll_until;

int run(const std::vector<std::string>& args) {
  const std::filesystem::path out = args[3];
  const bool second = args[1] == "second";
  if (!second && std::filesystem::exists(out / "hang")) {
    std::this_thread::sleep_for(60s);
    return 6;
  }
  if (!second && std::filesystem::exists(out / "hold")) {
    report(out / "new", "holding");
    if (!poll_until([&] { return std::filesystem::exists(out / "go"); })) return 7;
  }
  if (second) report(out / "second", "the second start asks");
  auto desktop = shell::headless::Desktop::create();
  shell::Builder builder(desktop->backend());
  builder.args(args).updater();
  auto heard = std::make_shared<Heard>();
  const bool one_instance = single_instance(builder, out, heard);
  shell::Context context = shell::headless::test_context();
  context.version = "2.0.0";
  auto running = shell::headless::TestApp::start(desktop, std::move(builder), context);
  if (second) {
    if (!running) {
      report(out / "second", running.error().message == "second instance"
                                 ? "the second start was handed over"
                                 : "the second start failed: " + running.error().message);
      return 0;
    }
    report(out / "second", "the second start became the instance");
    if (poll_until([&] { return heard->count() > 0; })) {
      std::lock_guard lock(heard->mutex);
      report(out / "second",
             "the second start heard " + std::to_string(heard->starts[0]) + " arguments");
    }
    (*running)->stop();
    return 0;
  }
  if (!running) {
    report(out / "out", "the new program could not start: " + running.error().message);
    return 3;
  }
  report(out / "out",
         "the new program " + context.version + ", given " + std::to_string(args.size() - 1));
  if (one_instance && poll_until([&] { return heard->count() > 0; })) {
    report(out / "out", "the new program heard a second start");
  }
  (*running)->stop();
  return 0;
}

#else

int run(const std::vector<std::string>& args) {
  const std::string manifest = args[1];
  std::ifstream key_file(args[2]);
  const std::string pubkey((std::istreambuf_iterator<char>(key_file)), {});
  const std::filesystem::path out = args[3];
  if (std::filesystem::exists(out / "first")) {
    report(out / "out", "the old program ran again");
    return 0;
  }
  report(out / "first", "started");

  shell::UpdaterOptions options;
  if (args.size() > 4 && args[4] != "-")
    options.start_timeout = std::chrono::milliseconds(std::stoll(args[4]));
  // "ends-windows" as the sixth argument: the restart ends the windows as the desktop does.
  const bool ends_windows = args.size() > 5 && args[5] == "ends-windows";
  auto desktop = shell::headless::Desktop::create(
      {.exec_on_restart = true, .ends_windows_on_restart = ends_windows});
  shell::Builder builder(desktop->backend());
  single_instance(builder, out, std::make_shared<Heard>());
  builder.args(args).updater(options).setup([manifest](shell::App app) -> Result<void> {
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

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  return run(std::vector<std::string>(argv, argv + argc));
}
