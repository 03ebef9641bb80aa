// Test support: an application on the headless shell whose setup does the updater's part of the
// program's setup (registers `Updater` for a manifest on the loopback test server, makes the
// "update" entry and a tray whose "update" clicks reach on_update_clicked), with a manual clock
// for the runtime's sleeps, a signing key made for the test, and a folder of its own that holds
// the executable an install replaces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/tray_labels.h"
#include "shell/headless/headless.h"
#include "shell/manual_clock.h"
#include "shell/updater/install.h"
#include "shell/updater/tests/update_fixtures.h"
#include "test_server.h"
#include "updater/updater.h"

namespace quillbox::updater::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillbox::shell::update::testing::same_bytes;
using quillbox::shell::update::testing::TestKey;
using quillbox::test::Gate;
using quillbox::test::Reply;
using quillbox::test::TestServer;

// The entry's text and enabled state as the tray draws them.
struct Entry {
  std::string text;
  bool enabled = false;
  bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << '"' << e.text << "\" " << (e.enabled ? "enabled" : "disabled");
}

inline const Entry kIdle{std::string(kUpdateIdleDefault), true};
inline const Entry kChecking{std::string(kUpdateCheckingDefault), false};
inline const Entry kUpToDate{std::string(kUpdateUpToDateDefault), false};
inline const Entry kCheckFailed{std::string(kUpdateCheckFailedDefault), false};
inline const Entry kInstallFailed{std::string(kUpdateFailedDefault), false};
inline Entry ready(std::string_view version) {
  return Entry{"Restart to Update to " + std::string(version), true};
}

// A JSON reply whose head is sent at once and whose body waits until `gate` opens.
inline Reply held_reply(std::string body, Gate gate) {
  return Reply(200).header("Content-Type", "application/json").wait(std::move(gate)).body(body);
}

// A check on a thread of its own. Leaving the scope opens the gate the check may wait on and
// joins, so a failed assertion never leaves the check running.
class CheckThread {
 public:
  CheckThread(shell::App app, bool manual, Gate gate)
      : gate_(std::move(gate)), thread_([app, manual] { check_for_update(app, manual); }) {}
  ~CheckThread() { finish(); }
  CheckThread(const CheckThread&) = delete;
  CheckThread& operator=(const CheckThread&) = delete;
  void finish() {
    gate_.open();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Gate gate_;
  std::thread thread_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { TRAY_LABELS.set({}); }
  void TearDown() override {
    if (running_) running_->stop();
    running_.reset();
    TRAY_LABELS.set({});
  }

  // Starts the application, installing over `install_target` (by default "quillbox" in the
  // test's folder) and checking `manifest_url` (by default the test server's /latest.json).
  // Without `manual_clock` the runtime keeps its real clock.
  void start(std::optional<fs::path> install_target = std::nullopt, std::string manifest_url = "",
             bool manual_clock = true) {
    if (manifest_url.empty()) manifest_url = server_.origin() + "/latest.json";
    target_ = install_target.value_or(dir_.path() / "quillbox");
    desktop_ = shell::headless::Desktop::create();
    shell::Builder builder(desktop_->backend());
    std::shared_ptr<shell::ManualClock> clock = manual_clock ? clock_ : nullptr;
    builder.updater(shell::UpdaterOptions{target_})
        .setup([clock, manifest_url](shell::App app) -> Result<void> {
          if (clock) app.runtime().set_clock(clock);
          app.manage<Updater>(std::make_shared<Updater>(manifest_url));
          Result<shell::MenuItem> item = update_menu_item(app);
          if (!item) return item.error();
          shell::TrayIconConfig tray;
          tray.id = "main";
          tray.icon.width = 1;
          tray.icon.height = 1;
          tray.icon.rgba = std::string(4, '\0');
          tray.menu.items = {*item};
          return app.add_tray_icon(std::move(tray), [](shell::App clicked, const std::string& id) {
            if (id == "update") on_update_clicked(clicked);
          });
        });
    shell::Context context = shell::headless::test_context();
    context.component_settings["updater"] = {{"pubkey", key_.public_key_base64()},
                                             {"windows", {{"installMode", "passive"}}}};
    auto running = shell::headless::TestApp::start(desktop_, std::move(builder), context);
    ASSERT_TRUE(running) << running.error().message;
    running_ = std::move(running).value();
    ASSERT_EQ(running_->setup_error(), std::nullopt);
  }

  shell::App app() const { return running_->app(); }
  Updater& updater() const { return *app().state<Updater>(); }

  Entry entry() const {
    auto item = desktop_->tray_item("main", "update");
    return item ? Entry{item->text, item->enabled} : Entry{"<no entry>", false};
  }
  // Waits until the entry shows `expected`; answers whether it did.
  bool wait_entry(const Entry& expected, std::chrono::milliseconds timeout = 5000ms) const {
    return desktop_->wait_until([&] { return entry() == expected; }, timeout);
  }

  bool has_pending() const { return updater().pending.lock()->has_value(); }
  std::string pending_archive() const {
    auto pending = updater().pending.lock();
    return pending->has_value() ? (*pending)->archive : std::string();
  }

  // The manifest of release `version`, whose archive is served at /quillbox.tar.gz.
  std::string manifest(std::string_view version, std::string_view signature) const {
    return shell::Json{
        {"version", version},
        {"pub_date", "2026-01-02T03:04:05Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server_.origin() + "/quillbox.tar.gz"}, {"signature", signature}}}}}}
        .dump();
  }
  std::string good_signature() const {
    return key_.signature(archive_, TestKey::Form::Prehashed, "timestamp:1\tversion:2.0.0");
  }
  // Release 2.0.0, properly signed, for every request.
  void serve_release() {
    server_.on("GET", "/latest.json", Reply::json(200, manifest("2.0.0", good_signature())));
    server_.on("GET", "/quillbox.tar.gz", Reply(200).body(archive_));
  }
  void serve_no_update() {
    server_.on("GET", "/latest.json", Reply::json(200, manifest("0.1.2", "c2ln")));
  }

  // Moves the manual clock once the expected number of tasks sleep on it.
  void advance_when_sleeping(size_t sleepers, std::chrono::steady_clock::duration by) {
    ASSERT_TRUE(clock_->wait_for_sleepers(sleepers, 5000ms)) << clock_->sleepers() << " sleeping";
    clock_->advance(by);
  }

  size_t requests_for(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == path ? 1 : 0;
    return n;
  }

  TestKey key_;
  quillbox::shell::update::testing::TempDir dir_;
  TestServer server_;
  std::shared_ptr<shell::ManualClock> clock_ = std::make_shared<shell::ManualClock>();
  const std::string executable_ = quillbox::shell::update::testing::elf_file(
      "Quillbox 2.0.0" + quillbox::shell::update::testing::random_bytes(4000));
  const std::string archive_ = quillbox::shell::update::testing::update_archive(executable_);
  fs::path target_;
  std::shared_ptr<shell::headless::Desktop> desktop_;
  std::unique_ptr<shell::headless::TestApp> running_;
};

}  // namespace quillbox::updater::testing
