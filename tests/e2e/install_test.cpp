// The install as a user makes it (README: "Install it"): `cmake --install` into a prefix of the
// user's, the scheme registered with xdg-mime and update-desktop-database, and then a
// quillbox:// link opened with xdg-open reaches the running program, which brings its panel
// forward.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace quillbox::e2e {
namespace {

namespace fs = std::filesystem;

// `argv` with the session's folders as the user's (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME).
std::vector<std::string> in_session(const Session& session, std::vector<std::string> argv) {
  std::vector<std::string> out = {"env",
                                  "HOME=" + session.home().string(),
                                  "XDG_DATA_HOME=" + (session.home() / ".local/share").string(),
                                  "XDG_CONFIG_HOME=" + session.config_home().string(),
                                  "XDG_CURRENT_DESKTOP=",
                                  "BROWSER=true"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

TEST(Install, AQuillboxLinkOpenedWithXdgOpenReachesTheInstalledRunningProgram) {
  Session session;
  const fs::path prefix = session.home() / ".local";
  CommandResult installed =
      run_command({QB_CMAKE, "--install", QB_BUILD_DIR, "--prefix", prefix.string()}, 120s);
  ASSERT_EQ(installed.status, 0) << installed.out;

  // What the install put in place.
  const fs::path entry = prefix / "share/applications/quillbox.desktop";
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/quillbox;"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=" + (prefix / "bin/quillbox").string() + " %u"), std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(prefix / "bin/quillbox"));
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor" / size / "apps/quillbox.png")) << size;
  }
  CommandResult valid = run_command({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.status, 0) << valid.out;

  // The registration, as the README gives it.
  ASSERT_EQ(run_command(in_session(session, {"update-desktop-database",
                                             (prefix / "share/applications").string()}))
                .status,
            0);
  ASSERT_EQ(run_command(in_session(session, {"xdg-mime", "default", "quillbox.desktop",
                                             "x-scheme-handler/quillbox"}))
                .status,
            0);
  CommandResult handler = run_command(
      in_session(session, {"xdg-mime", "query", "default", "x-scheme-handler/quillbox"}));
  EXPECT_EQ(handler.out, "quillbox.desktop\n");

  // The installed program runs (past its welcome, so that only a link shows the panel).
  session.write_settings({{"onboarded", true}, {"show_bubble", false}});
  ProgramOptions options;
  options.executable = prefix / "bin/quillbox";
  options.name = "installed";
  Program program(session, options);
  XServer x;
  ASSERT_TRUE(x.ok());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  const fs::path socket = fs::path(runtime) / "com.quillbox.desktop/com.quillbox.desktop.sock";
  ASSERT_TRUE(poll_until([&] { return fs::exists(socket) || !program.running(); }, kWait))
      << program.err();
  ASSERT_TRUE(program.running()) << program.err();
  EXPECT_FALSE(x.wait_window(program.pid(), is_chat_window, 1s).has_value());

  CommandResult opened =
      run_command(in_session(session, {"xdg-open", "quillbox://signed-in?state=1"}), 30s);
  EXPECT_EQ(opened.status, 0) << opened.out;
  EXPECT_TRUE(x.wait_window(program.pid(), is_chat_window).has_value())
      << "the running program showed no panel: " << program.err();
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace quillbox::e2e
