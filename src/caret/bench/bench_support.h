// A headless application with the windows "bubble" and "chat" over a simulated desktop whose
// editor shows a 10,000-character paragraph wrapped over 100 lines, the caret in the middle of
// it, for the caret benchmarks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "platform/sim/desktop.h"
#include "shell/headless/headless.h"

namespace quillbox::caret::bench {

namespace sim = platform::sim;

inline constexpr int32_t kEditorPid = 42;

class Harness {
 public:
  // `selection` is the field's selection; the caret sits at its end.
  explicit Harness(platform::ax::Range selection = {5050, 0}) {
    sim_.launch(
        {kEditorPid, "com.example.editor", "Editor", sim::Activation::immediate(), false, {}});
    sim::Field field;
    field.role = "AXTextArea";
    field.text = std::u16string(10000, u'x');
    for (size_t i = 0; i < field.text.size(); i += 6) field.text[i] = u' ';
    field.selection = selection;
    field.position = {100, 100};
    field.size = {808, 1700};  // 100 glyphs a line, 100 lines
    sim_.add_field(kEditorPid, field);
    sim_.set_front(kEditorPid);
    platform_ = std::make_shared<const platform::Platform>(sim_.platform());

    desktop_ = shell::headless::Desktop::create();
    shell::Builder builder(desktop_->backend());
    builder.setup([this](shell::App app) -> Result<void> {
      auto state = std::make_shared<AppState>(
          std::filesystem::temp_directory_path() / "qb-caret-bench" / "settings.json", Settings{},
          platform_);
      app.manage(state);
      for (const char* label : {"bubble", "chat"}) {
        shell::WindowConfig config;
        config.label = label;
        config.url = std::string(label) + ".html";
        config.visible = false;
        if (auto w = app.create_window(config); !w) return w.error();
      }
      return ok();
    });
    auto running = shell::headless::TestApp::start(desktop_, std::move(builder),
                                                   shell::headless::test_context());
    if (!running) {
      std::fprintf(stderr, "cannot start the headless application: %s\n",
                   running.error().message.c_str());
      std::exit(1);
    }
    running_ = std::move(running).value();
  }

  ~Harness() { running_->stop(); }

  shell::App app() const { return running_->app(); }
  sim::Desktop& sim() { return sim_; }

 private:
  sim::Desktop sim_;
  std::shared_ptr<const platform::Platform> platform_;
  std::shared_ptr<shell::headless::Desktop> desktop_;
  std::unique_ptr<shell::headless::TestApp> running_;
};

}  // namespace quillbox::caret::bench
