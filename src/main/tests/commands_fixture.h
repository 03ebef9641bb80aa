// Test support for the commands: the program's own setup and dispatcher on the headless shell
// over a simulated desktop, driven through the page probe exactly as a page calls them.
//
// Each test gets a private configuration folder, its own simulated desktop, an opener that
// records the arguments it was started with, and the backend client pointed at a loopback
// server of the test's own (or at a closed port). The open-assistant slot is a gate the test
// holds shut or opens, so a test can see the answer of a command before the run it started has
// done anything.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/testing.h"
#include "app/app_state.h"
#include "app/hooks.h"
#include "app/tray_labels.h"
#include "commands/commands.h"
#include "main/setup.h"
#include "main/tests/program_fixture.h"
#include "main/triggers.h"
#include "platform/sim/desktop.h"
#include "shell/headless/headless.h"
#include "test_server.h"

namespace quillbox::testing {

using Json = nlohmann::json;
using shell::headless::Reply;

// The open-assistant runs the commands start: each run counts itself and then waits until the
// gate is opened.
struct AssistantGate {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool open = false;

  void reset() {
    std::lock_guard lock(mutex);
    started = finished = 0;
    open = false;
  }
  void run() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
    ++finished;
    changed.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_finished(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return finished >= count; });
  }
  int started_count() {
    std::lock_guard lock(mutex);
    return started;
  }
};

inline AssistantGate& assistant_gate() {
  static AssistantGate gate;
  return gate;
}

class CommandTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    assistant_gate().reset();
    CoreHooks hooks;
    hooks.open_assistant = [](shell::App) { assistant_gate().run(); };
    install_hooks(hooks);

    opened_file_ = home_.path() / "opened.txt";
    opener_script_ = home_.path() / "open.sh";
    // One line with the number of arguments, then one line per argument.
    std::ofstream(opener_script_) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '"
                                  << opened_file_.string() << "'\n";
    fs::permissions(opener_script_, fs::perms::owner_all);
  }

  void TearDown() override {
    assistant_gate().release();
    ProgramTest::TearDown();
    // The open-assistant runs are detached threads: none may still use the gate when the next
    // test resets it or the process ends and destroys it.
    if (desktop_) {
      EXPECT_TRUE(desktop_->wait_until([] { return running_detached_threads() == 0; }))
          << "a thread the program started still runs after the test";
    }
    backend_.reset();
  }

  void write_settings(const Settings& settings) {
    write_file(settings_path(), serialize_settings(settings));
  }

  // Points the backend client at `origin` for the rest of the test.
  void use_backend(const std::string& origin) {
    backend_.reset();
    backend_ = std::make_unique<api::testing::ScopedBackend>(origin);
  }

  // Starts the program with the recording opener, and the backend client at a closed port
  // unless the test chose a backend.
  void start(platform::sim::Options options = {}) {
    if (!backend_) use_backend(closed_port_.origin());
    ProgramTest::start(std::move(options), shell::OpenerOptions{opener_script_.string()});
  }

  shell::headless::PageProbe bubble_page() const { return desktop_->page("bubble").value(); }

  // Invokes from the chat page and waits for the answer.
  Reply call(const std::string& command, Json args = Json::object()) const {
    std::optional<Reply> reply = chat_page().invoke(command, std::move(args)).wait();
    EXPECT_TRUE(reply) << command << " was not answered in time";
    return reply.value_or(Reply{false, "no answer"});
  }

  std::string tray_text(std::string_view id) const {
    std::optional<shell::MenuEntryModel> entry = desktop_->tray_item("main", id);
    return entry ? entry->text : "<no entry>";
  }

  Settings settings_in_memory() const { return state().settings.get(); }

  // The settings file as read back, or nothing when it cannot be read.
  std::optional<Settings> settings_on_disk() const {
    Result<Settings> parsed = parse_settings(read_file(settings_path()));
    if (!parsed) return std::nullopt;
    return parsed.value();
  }

  // Makes every later save fail: a folder stands where the file was.
  void break_settings_file() {
    fs::remove(settings_path());
    fs::create_directories(settings_path() / "in-the-way");
  }

  int events_named(std::string_view name) const {
    int count = 0;
    for (const shell::Event& event : chat_page().events()) count += event.name == name;
    return count;
  }

  // Every argument list the opener was started with, in order.
  std::vector<std::vector<std::string>> opened() const {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(opened_file_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) break;
      const int count = std::stoi(line);
      std::vector<std::string> args;
      for (int i = 0; i < count && std::getline(in, line); ++i) args.push_back(line);
      if (args.size() != static_cast<size_t>(count)) break;  // still being written
      runs.push_back(std::move(args));
    }
    return runs;
  }
  bool wait_opened(size_t runs) const {
    return desktop_->wait_until([&] { return opened().size() >= runs; });
  }

  fs::path opener_script_;
  fs::path opened_file_;
  test::ClosedPort closed_port_;
  std::unique_ptr<api::testing::ScopedBackend> backend_;
};

}  // namespace quillbox::testing
