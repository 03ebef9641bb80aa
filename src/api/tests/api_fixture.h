// Test support: a headless application with a hidden "chat" window, the shared state over a
// simulated desktop (its credential store holds the token), an opener that records the URLs it
// is given, a manual clock for the runtime's sleeps, and the loopback test server as backend.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/chat.h"
#include "api/testing.h"
#include "app/app_state.h"
#include "platform/sim/desktop.h"
#include "shell/headless/headless.h"
#include "shell/manual_clock.h"
#include "test_server.h"

namespace quillbox::api::tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::Reply;
using test::TestServer;

inline constexpr char kDeviceId[] = "00112233445566778899aabbccddeeff";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qb-api-XXXXXX";
    dir_ = mkdtemp(pattern);
    opened_file_ = dir_ / "opened.txt";
    const fs::path script = dir_ / "open.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file_.string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);

    backend_ = std::make_unique<testing::ScopedBackend>(server_.origin(), limits());

    desktop_ = shell::headless::Desktop::create();
    shell::Builder builder(desktop_->backend());
    builder.opener(shell::OpenerOptions{script.string()});
    builder.command_handler([](shell::Invoke invoke) {
      if (invoke.command() != "chat") return false;
      start_chat_task(std::move(invoke));
      return true;
    });
    builder.setup([this](shell::App app) -> Result<void> {
      shell::WindowConfig chat;
      chat.label = "chat";
      chat.url = "chat.html";
      chat.visible = false;
      auto window = app.create_window(chat);
      if (!window) return window.error();
      Settings settings;
      settings.device_id = kDeviceId;
      state_ = std::make_shared<AppState>(dir_ / "settings.json", settings,
                                          std::make_shared<platform::Platform>(sim_.platform()));
      app.manage(state_);
      return ok();
    });
    auto running = shell::headless::TestApp::start(desktop_, std::move(builder),
                                                   shell::headless::test_context());
    ASSERT_TRUE(running) << running.error().message;
    running_ = std::move(running).value();
    ASSERT_FALSE(running_->setup_error()) << *running_->setup_error();
    clock_ = std::make_shared<shell::ManualClock>();
    app().runtime().set_clock(clock_);
  }

  void TearDown() override {
    server_.stop();  // ends every reply still open, so no task waits on it any more
    if (running_) running_->stop();
    running_.reset();
    backend_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Short limits keep the timeout cases quick; the slow tests use the real ones.
  virtual testing::TimeLimits limits() const { return {.json = 2000ms, .sign_out = 300ms}; }

  shell::App app() const { return running_->app(); }
  AppState& state() const { return *state_; }
  platform::sim::Desktop& sim() { return sim_; }
  shell::headless::PageProbe page() const { return desktop_->page("chat").value(); }
  std::optional<shell::headless::WindowRecord> chat_window() const {
    return desktop_->window("chat");
  }

  bool desktop_wait(const std::function<bool()>& predicate) const {
    return desktop_->wait_until(predicate);
  }
  // Waits until no more than `tasks_left` runtime tasks (sign-in polls, chats) are running and
  // what the others sent has reached the page.
  bool settle(size_t tasks_left = 0) const { return running_->settle(tasks_left); }

  // The URLs the opener was given, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool wait_opened(size_t count) const {
    return desktop_->wait_until([&] { return opened().size() >= count; });
  }
  // Waits until every opener started so far has ended, and so written its line: this process
  // has no child left, running or unreaped.
  bool wait_openers_ended() const {
    return desktop_->wait_until([] {
      siginfo_t info{};
      return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    });
  }

  // Requests the server recorded whose path is `path`.
  std::vector<test::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  TestServer server_;
  std::shared_ptr<shell::ManualClock> clock_;

 private:
  fs::path dir_;
  fs::path opened_file_;
  std::unique_ptr<testing::ScopedBackend> backend_;
  platform::sim::Desktop sim_;
  std::shared_ptr<shell::headless::Desktop> desktop_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<shell::headless::TestApp> running_;
};

}  // namespace quillbox::api::tests
