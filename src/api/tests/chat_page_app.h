// What the chat benchmarks run the page's `chat` command in: a headless application with a
// hidden "chat" page, the real command handler and the shared state (a fixed device id).
#pragma once

#include <memory>
#include <utility>

#include "api/chat.h"
#include "app/app_state.h"
#include "platform/sim/desktop.h"
#include "shell/headless/headless.h"

namespace quillbox::api::testing {

struct ChatPageApp {
  platform::sim::Desktop sim;
  std::shared_ptr<shell::headless::Desktop> desktop = shell::headless::Desktop::create();
  std::shared_ptr<AppState> state;
  std::unique_ptr<shell::headless::TestApp> app;

  ChatPageApp() {
    shell::Builder builder(desktop->backend());
    builder.command_handler([](shell::Invoke invoke) {
      if (invoke.command() != "chat") return false;
      start_chat_task(std::move(invoke));
      return true;
    });
    builder.setup([this](shell::App a) -> Result<void> {
      shell::WindowConfig chat;
      chat.label = "chat";
      chat.url = "chat.html";
      chat.visible = false;
      if (auto w = a.create_window(chat); !w) return w.error();
      Settings settings;
      settings.device_id = "00112233445566778899aabbccddeeff";
      state = std::make_shared<AppState>("/nonexistent/settings.json", settings,
                                         std::make_shared<platform::Platform>(sim.platform()));
      a.manage(state);
      return ok();
    });
    app = std::move(shell::headless::TestApp::start(desktop, std::move(builder),
                                                    shell::headless::test_context())
                        .value());
  }
  ~ChatPageApp() { app->stop(); }
  ChatPageApp(const ChatPageApp&) = delete;
  ChatPageApp& operator=(const ChatPageApp&) = delete;
};

}  // namespace quillbox::api::testing
