// The caret work plugged into the program: the real setup starts the caret thread, the tray's
// permission line asks for the permission, and the tray's open entry opens the assistant with
// the captured text. Runs with real time (the caret thread's 150 ms passes).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/hooks.h"
#include "caret/hooks.h"
#include "main/tests/program_fixture.h"
#include "platform/sim/desktop.h"

namespace quillbox::caret {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;

class WiringTest : public quillbox::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    fs::create_directories(home_.path() / "run");
    install_hooks({});
    install_caret_hooks();

    auto desktop = std::make_unique<sim::Desktop>();
    desktop->launch({42, "com.example.editor", "Editor", sim::Activation::immediate(), false, {}});
    sim::Field field;
    field.text = u"fix this sentence";
    field.selection = {4, 4};
    desktop->add_field(42, field);
    desktop->set_front(42);
    start_on(std::move(desktop));
  }

  bool bubble_visible() const {
    const auto bubble = desktop_->window("bubble");
    return bubble && bubble->visible;
  }
  bool permission_enabled() const {
    const auto item = desktop_->tray_item("main", "permission");
    return item && item->enabled;
  }
};

TEST_F(WiringTest, CaretThreadTrayAndOpenEntryReachTheCaretWork) {
  auto chat = desktop_->page("chat").value();

  // Setup started the caret thread: it reports the trust and shows the bubble at the field.
  EXPECT_EQ(chat.wait_event("trust-changed"), shell::Json(true));
  EXPECT_TRUE(desktop_->wait_until([&] { return bubble_visible(); }));

  // Without the permission the caret thread enables the permission line; a click asks for it.
  sim().set_trusted(false);
  EXPECT_EQ(chat.wait_event("trust-changed"), shell::Json(false));
  ASSERT_TRUE(desktop_->wait_until([&] { return permission_enabled(); }));
  ASSERT_TRUE(desktop_->click_tray_item("main", "permission"));
  EXPECT_EQ(sim().privacy_pane_requests(), 1);
  EXPECT_EQ(sim().trust_prompts_shown(), 1);

  // With it again, the open entry captures the selection and opens the panel.
  sim().set_trusted(true);
  EXPECT_EQ(chat.wait_event("trust-changed"), shell::Json(true));
  ASSERT_TRUE(desktop_->wait_until([&] { return bubble_visible(); }));
  ASSERT_TRUE(desktop_->click_tray_item("main", "open"));
  const auto opened = chat.wait_event("assistant-open");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["text"], "this");
  EXPECT_EQ((*opened)["mode"], "selection");
  EXPECT_EQ((*opened)["canReplace"], true);
  EXPECT_TRUE(desktop_->window("chat")->visible);
}

}  // namespace
}  // namespace quillbox::caret
