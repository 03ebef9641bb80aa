// The opener starts the system handler with the URL as its one argument, and no shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "poll_until.h"
#include "shell/headless/headless.h"
#include "shell/opener.h"
#include "shell/tests/temp_dir.h"
#include "shell/tests/test_support.h"

namespace quillbox::shell {
namespace {

using quillbox::testing::poll_until;
using testing::TempDir;
using namespace std::chrono_literals;

// A stand-in for xdg-open that writes its arguments, each followed by a NUL byte.
std::filesystem::path recorder(const TempDir& dir) {
  const auto script = dir.path / "record-args";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '"
                        << (dir.path / "args.tmp").string() << "'\nmv '"
                        << (dir.path / "args.tmp").string() << "' '" << (dir.path / "args").string()
                        << "'\n";
  chmod(script.c_str(), 0700);
  return script;
}

std::optional<std::string> wait_for_file(const std::filesystem::path& p) {
  if (!poll_until([&] { return std::filesystem::exists(p); }, 10s)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int zombies = 0;
  for (const quillbox::testing::ProcessEntry& p : quillbox::testing::processes()) {
    if (p.parent == getpid() && p.state == 'Z') ++zombies;
  }
  return zombies;
}

// Children of this process still running or not yet reaped.
int children() {
  int n = 0;
  for (const quillbox::testing::ProcessEntry& p : quillbox::testing::processes()) {
    if (p.parent == getpid()) ++n;
  }
  return n;
}

// Waits (at most 5 s) until this process has no child left: every run started so far has ended.
bool no_child_left() {
  return poll_until([] { return children() == 0; }, 5s);
}

TEST(Opener, UrlIsOneUntouchedArgumentAndTheChildIsReaped) {
  TempDir dir;
  SpawnOpener opener(recorder(dir).string());
  const std::string pwned = (dir.path / "pwned").string();
  const std::string url = "https://example.com/a?b=1&c=2;touch " + pwned + "|cat `touch " + pwned +
                          "` $(touch " + pwned + ") 'q' \"dq\" \\ * ~ > " + pwned;
  ASSERT_TRUE(opener.open_url(url));
  auto args = wait_for_file(dir.path / "args");
  ASSERT_TRUE(args) << "the opener program did not run";
  EXPECT_EQ(*args, url + '\0');  // exactly one argument, byte for byte
  EXPECT_FALSE(std::filesystem::exists(pwned));
  EXPECT_TRUE(poll_until([] { return zombie_children() == 0; }, 5s))
      << "a finished opener stayed a zombie";
}

TEST(Opener, ProgramThatCannotStartIsAnError) {
  SpawnOpener opener("/nonexistent/xdg-open");
  auto r = opener.open_url("https://example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "could not start /nonexistent/xdg-open: No such file or directory");
}

TEST(Opener, TextsThatAreNotUrlsAreNotPassed) {
  TempDir dir;
  SpawnOpener opener(recorder(dir).string());
  for (std::string bad :
       {std::string(), std::string("--help"), std::string("-x"), std::string("https://a\0b", 11)}) {
    EXPECT_FALSE(opener.open_url(bad).ok()) << bad;
  }
  // A run would be a child of this process from the moment open_url returned until it had
  // written its file and been reaped.
  ASSERT_TRUE(no_child_left());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "args"));
}

TEST(Opener, OnlyRealLinksOfTheOpenersSchemesMayBeOpenedByAPage) {
  struct {
    const char* url;
    bool openable;
  } cases[] = {
      {"https://quillbox.example/help", true},
      {"HTTP://Example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+41-44-000-00-00", true},
      {"https://", false},  // no host: not a URL
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"quillbox://auth", false},
      {"ftp://example.com", false},
      {"/relative/path", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.url), c.openable) << c.url;
}

TEST(Opener, LinkClickedInAPageGoesToTheOpenerWhenItIsALink) {
  TempDir dir;
  // Each run writes its own file, so a run that should not have happened shows up.
  const auto script = dir.path / "record-each";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << dir.path.string()
                        << "/run.'$$\n";
  chmod(script.c_str(), 0700);
  auto desktop = headless::Desktop::create();
  Builder b(desktop->backend());
  b.opener({script.string()}).setup(testing::windows_setup({"chat"}));
  auto app = testing::start(desktop, std::move(b));
  ASSERT_NE(app, nullptr);
  auto page = *desktop->page("chat");
  for (const char* bad : {R"j({"type":"open-link","url":"javascript:alert(1)"})j",
                          R"j({"type":"open-link","url":"file:///etc/passwd"})j",
                          R"j({"type":"open-link","url":"https://"})j",
                          R"j({"type":"open-link","url":7})j", R"j({"type":"open-link"})j"}) {
    page.post_raw(bad);
  }
  page.post_raw(R"j({"type":"open-link","url":"https://quillbox.example/help?a=1&b=2"})j");
  auto runs = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
      if (e.path().filename().string().rfind("run.", 0) != 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      found.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return found;
  };
  // Every run the shell started has ended (and written its file) once no child is left.
  ASSERT_TRUE(desktop->wait_until([&] { return !runs().empty() && children() == 0; }));
  EXPECT_EQ(runs(),
            std::vector<std::string>{std::string("https://quillbox.example/help?a=1&b=2") + '\0'});
}

TEST(Opener, ComponentOfTheApplication) {
  TempDir dir;
  auto desktop = headless::Desktop::create();
  Builder b(desktop->backend());
  b.opener({recorder(dir).string()});
  auto app = testing::start(desktop, std::move(b));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->app().opener().open_url("https://quillbox.example/link?code=1"));
  EXPECT_EQ(wait_for_file(dir.path / "args"),
            std::string("https://quillbox.example/link?code=1") + '\0');

  auto bare_desktop = headless::Desktop::create();
  auto bare = testing::start(bare_desktop, Builder(bare_desktop->backend()));
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->app().opener().open_url("https://example.com").ok());
}

}  // namespace
}  // namespace quillbox::shell
