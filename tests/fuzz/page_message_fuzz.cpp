// Fuzzes the shell's page bridge with raw page messages: each input is posted as the text of one
// message from the bubble page, then an ordinary call is made from the chat page and must be
// answered (the bridge still works; the two pages keep the ids of their calls apart). A command
// handler answers "echo" with the arguments and the members that occurred twice, and "chat" by
// reading the messages as the chat command does. Properties: nothing crashes, and the probe call is
// answered with its own arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/messages.h"
#include "common/json_read.h"
#include "shell/headless/headless.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace shell = quillbox::shell;

struct Page {
  std::shared_ptr<shell::headless::Desktop> desktop = shell::headless::Desktop::create();
  std::unique_ptr<shell::headless::TestApp> app;
  uint64_t inputs = 0;

  Page() {
    shell::Builder builder(desktop->backend());
    builder.command_handler([](shell::Invoke call) {
      if (call.command() == "echo") {
        return call.resolve(Json{{"args", call.args()}, {"dups", call.duplicate_members()}});
      }
      if (call.command() == "chat") {
        const Json& args = call.args();
        if (!args.is_object() || !args.contains("messages")) return call.reject("missing");
        auto read = quillbox::api::read_messages(
            args["messages"], quillbox::pointers_under(call.duplicate_members(), "/messages"));
        return read ? call.resolve(quillbox::api::chat_request_body(read.value()))
                    : call.reject(read.error().message);
      }
      return false;
    });
    builder.setup([](shell::App a) -> quillbox::Result<void> {
      for (const char* label : {"bubble", "chat"}) {
        shell::WindowConfig window;
        window.label = label;
        window.url = std::string(label) + ".html";
        auto w = a.create_window(window);
        if (!w) return w.error();
      }
      return quillbox::ok();
    });
    auto running = shell::headless::TestApp::start(desktop, std::move(builder),
                                                   shell::headless::test_context());
    if (!running) std::abort();
    app = std::move(running).value();
  }
};

Page& page() {
  static Page* p = new Page;
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Page& p = page();
  shell::headless::PageProbe sender = p.desktop->page("bubble").value();
  shell::headless::PageProbe probe = p.desktop->page("chat").value();
  if (++p.inputs % 500 == 0) {  // keeps the probes' records small
    if (!sender.reload() || !probe.reload()) std::abort();
  }
  sender.post_raw(std::string(reinterpret_cast<const char*>(data), size));
  auto call = probe.invoke("echo", Json{{"probe", true}});
  // A generous bound: the machine may be busy; a bridge that stopped answering never answers.
  auto reply = call.wait(60000ms);
  if (!reply) std::abort();
  if (!reply->ok || reply->value["args"] != Json{{"probe", true}}) std::abort();
  return 0;
}
