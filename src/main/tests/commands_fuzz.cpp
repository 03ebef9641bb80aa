// libFuzzer target: arbitrary argument objects for every command, sent through the dispatcher
// as the chat page sends them. The desktop is simulated and the backend is a loopback port that
// refuses every connection, so the backend commands fail fast with the offline error.
//
// Input: the first byte picks the command (the 17 names, and a few that only look like them);
// the rest is JSON text, used when it is an object. Every call must be answered, exactly once,
// by the command itself (never by the shell's fallback for a dropped call), and a name outside
// the table must be left to the shell.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/hooks.h"
#include "caret/ax_access.h"
#include "caret/capture.h"
#include "main/tests/command_harness.h"
#include "test_server.h"

namespace {

using Json = nlohmann::json;
using quillbox::testing::CommandHarness;

constexpr std::string_view kNames[] = {
    "get_settings",
    "save_prefs",
    "set_tray_labels",
    "finish_onboarding",
    "set_app_hidden",
    "open_url",
    "copy_text",
    "replace_text",
    "hide_chat",
    "open_from_bubble",
    "request_permission",
    "stop_chat",
    "cancel_sign_in",
    "chat",
    "get_account",
    "start_sign_in",
    "sign_out",
    // Not in the table.
    "Get_settings",
    "save_prefs ",
    "sign_ou",
    "",
};
constexpr size_t kTableSize = 17;

struct Fuzzer {
  quillbox::test::ClosedPort backend;
  std::unique_ptr<CommandHarness> harness;
  uint64_t inputs = 0;
  // The previous call: by the time this input's answer has arrived, a second answer to it
  // would have arrived too.
  std::optional<quillbox::shell::headless::PendingReply> previous;
  std::string previous_name;
};

Fuzzer* fuzzer = nullptr;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "commands_fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzer = new Fuzzer();
  quillbox::CoreHooks hooks;
  hooks.open_assistant = [](quillbox::shell::App app) {
    quillbox::caret::open_assistant(std::move(app));
  };
  hooks.request_accessibility = [](quillbox::shell::App app) {
    quillbox::caret::request_accessibility(std::move(app));
  };
  quillbox::install_hooks(hooks);
  CommandHarness::Options options;
  options.settings.onboarded = true;
  options.settings.device_id = "0123456789abcdef0123456789abcdef";
  options.api_origin = fuzzer->backend.origin();
  auto harness = CommandHarness::start(std::move(options));
  if (!harness) fail("the program did not start: " + harness.error().message);
  fuzzer->harness = std::move(harness).value();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  const std::string name(kNames[data[0] % std::size(kNames)]);
  Json args = Json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return -1;

  CommandHarness& harness = *fuzzer->harness;
  if (fuzzer->previous && fuzzer->previous->reply_count() != 1) {
    fail("`" + fuzzer->previous_name + "` was answered more than once");
  }
  fuzzer->previous.reset();
  quillbox::shell::headless::PageProbe page = harness.chat_page();
  // Channel references in the input name channels of this page load.
  (void)page.channel();
  quillbox::shell::headless::PendingReply pending = page.invoke(name, args);
  std::optional<quillbox::shell::headless::Reply> reply =
      pending.wait(std::chrono::milliseconds(20000));
  if (!reply) fail("no answer to `" + name + "` " + args.dump());
  const bool in_table = (data[0] % std::size(kNames)) < kTableSize;
  if (reply->value == "command `" + name + "` was not answered") {
    fail("`" + name + "` was dropped unanswered");
  }
  if (reply->value.is_string() &&
      reply->value.get<std::string>().rfind("command `" + name + "` failed", 0) == 0) {
    fail("`" + name + "` threw: " + reply->value.get<std::string>());
  }
  if (in_table && reply->value == "command " + name + " not found") {
    fail("`" + name + "` was not taken");
  }
  if (!in_table && reply->value != "command " + name + " not found") {
    fail("`" + name + "` is not a command but was answered " + reply->value.dump());
  }
  if (pending.reply_count() != 1) fail("`" + name + "` was answered more than once");
  fuzzer->previous = pending;
  fuzzer->previous_name = name;

  // Keep the run bounded: the probe keeps every message of a page load, and the lists of the
  // settings record may grow with each call.
  if (++fuzzer->inputs % 1000 == 0) {
    fuzzer->previous.reset();
    (void)page.reload();
    quillbox::AppState& state = harness.state();
    auto settings = state.settings.lock();
    if (settings->hidden_apps.size() > 200) settings->hidden_apps.resize(200);
  }
  return 0;
}
