// Helpers shared by the shell's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/headless/headless.h"
#include "shell/shell.h"

namespace quillbox::shell::testing {

inline WindowConfig window_config(std::string label, bool visible = false) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = c.label + ".html";
  c.title = "Quillbox";
  c.visible = visible;
  return c;
}

// Starts `builder` on `desktop`; fails the test when it does not start.
inline std::unique_ptr<headless::TestApp> start(const std::shared_ptr<headless::Desktop>& desktop,
                                                Builder builder,
                                                Context context = headless::test_context()) {
  auto running = headless::TestApp::start(desktop, std::move(builder), std::move(context));
  EXPECT_TRUE(running.ok()) << (running.ok() ? "" : running.error().message);
  if (!running.ok()) return nullptr;
  return std::move(*running);
}

// A setup that creates the given hidden windows.
inline std::function<Result<void>(App)> windows_setup(std::vector<std::string> labels) {
  return [labels](App app) -> Result<void> {
    for (const std::string& l : labels) {
      auto w = app.create_window(window_config(l));
      if (!w) return w.error();
    }
    return ok();
  };
}

}  // namespace quillbox::shell::testing
