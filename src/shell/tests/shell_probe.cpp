// A small program the single-instance tests run as a child process, for what ends or replaces
// a process. Modes:
//   restart <dir> …       builds a single-instance application in <dir>/run and restarts from
//                         setup; after the re-execution writes "restarted|<arguments after the
//                         program path, joined by |>" to <dir>/out and exits 0.
//   second <dir> …        a start beside a running instance in <dir>/run, on a backend that owns
//                         the process (as the desktop backend does); setup writes <dir>/out.
//   setup-fails <dir>     on a backend that owns the process, setup fails with "boom".
//   stop-signals <dir>    watches the stop signals and writes "ready" to <dir>/out; once one
//                         came, adds a line "stopping <its name>" and then takes a minute to
//                         end, as a quit that hangs would.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/headless.h"
#include "shell/stop_signals.h"

using namespace quillbox;
using namespace quillbox::shell;

namespace {

// The headless backend, except that it owns the process like the desktop backend.
class ProcessBackend : public Backend {
 public:
  explicit ProcessBackend(std::unique_ptr<Backend> inner) : b_(std::move(inner)) {}
  std::string_view name() const override { return "process"; }
  bool ends_process() const override { return true; }
  void attach(BackendHost* host, const Context* context) override { b_->attach(host, context); }
  void run() override { b_->run(); }
  void quit() override { b_->quit(); }
  bool post(std::function<void()> fn) override { return b_->post(std::move(fn)); }
  bool restart_process() override { return true; }
  Result<void> create_window(const WindowConfig& c) override { return b_->create_window(c); }
  Result<void> show_window(const std::string& l) override { return b_->show_window(l); }
  Result<void> hide_window(const std::string& l) override { return b_->hide_window(l); }
  Result<bool> is_window_visible(const std::string& l) override { return b_->is_window_visible(l); }
  Result<void> focus_window(const std::string& l) override { return b_->focus_window(l); }
  Result<void> set_window_size(const std::string& l, LogicalSize s) override {
    return b_->set_window_size(l, s);
  }
  Result<void> set_window_position(const std::string& l, LogicalPosition p) override {
    return b_->set_window_position(l, p);
  }
  Result<PhysicalPosition> window_outer_position(const std::string& l) override {
    return b_->window_outer_position(l);
  }
  Result<PhysicalSize> window_outer_size(const std::string& l) override {
    return b_->window_outer_size(l);
  }
  Result<double> window_scale_factor(const std::string& l) override {
    return b_->window_scale_factor(l);
  }
  Result<void> center_window(const std::string& l) override { return b_->center_window(l); }
  Result<void> start_dragging(const std::string& l) override { return b_->start_dragging(l); }
  Result<void> toggle_maximize(const std::string& l) override { return b_->toggle_maximize(l); }
  void deliver(const std::string& l, const std::string& m) override { b_->deliver(l, m); }
  Result<void> add_tray(const TrayModel& t) override { return b_->add_tray(t); }
  Result<void> update_tray_item(const std::string& t, const MenuEntryModel& i) override {
    return b_->update_tray_item(t, i);
  }
  Result<void> register_shortcut(const Shortcut& s) override { return b_->register_shortcut(s); }
  Result<void> unregister_shortcut(const Shortcut& s) override {
    return b_->unregister_shortcut(s);
  }
  Result<std::vector<Monitor>> monitors() override { return b_->monitors(); }

 private:
  std::unique_ptr<Backend> b_;
};

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  std::vector<std::string> args(argv, argv + argc);
  args.erase(args.begin() + 1);  // the mode is not part of what the application sees

  if (mode == "restart") {
    auto desktop = headless::Desktop::create({.exec_on_restart = true});
    Builder builder(desktop->backend());
    builder.single_instance({[](App, std::vector<std::string>, std::string) {}, dir / "run"})
        .args({argv[0], "restart", argv[2], argc > 3 ? argv[3] : ""})
        .setup([&](App app) -> Result<void> {
          if (!std::filesystem::exists(dir / "marker")) {
            write(dir / "marker", "1");
            return app.restart();  // answers only when the restart failed
          }
          std::string line = "restarted";
          for (int i = 2; i < argc; ++i) line += std::string("|") + argv[i];
          write(dir / "out", line);
          app.exit(0);
          return ok();
        });
    auto built = builder.build(headless::test_context());
    if (!built) {
      write(dir / "out", "build failed: " + built.error().message);
      return 3;
    }
    return built->run();
  }

  if (mode == "stop-signals") {
    Result<int> stop = watch_stop_signals();
    if (!stop) return 3;
    write(dir / "out", "ready\n");
    pollfd p{*stop, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
    std::ofstream(dir / "out", std::ios::app)
        << "stopping " << stop_signal_name(stop_signal_received()) << "\n";
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }

  auto process = std::make_unique<ProcessBackend>(headless::Desktop::create()->backend());
  Builder builder(std::move(process));
  if (mode == "second") {
    builder.single_instance({[](App, std::vector<std::string>, std::string) {}, dir / "run"})
        .args(args)
        .setup([&](App) -> Result<void> {
          write(dir / "out", "setup ran");
          return ok();
        });
  } else if (mode == "setup-fails") {
    builder.setup([](App) -> Result<void> { return make_error("boom"); });
  } else {
    return 2;
  }
  auto built = builder.build(headless::test_context());
  if (!built) {
    write(dir / "out", "build failed: " + built.error().message);
    return 3;
  }
  built->run();
  return 4;  // not reached: the shell ends the process
}
