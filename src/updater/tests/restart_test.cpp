// Install and restart for real: a program on the headless shell with real re-execution checks
// a manifest on 127.0.0.1, downloads and verifies release 2.0.0, installs it over its own
// executable (a copy in the test's folder) and restarts into what it installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "updater/tests/updater_fixture.h"

namespace quillbox::updater::testing {
namespace {

namespace fixtures = quillbox::shell::update::testing;

// Runs the program and waits for it, at most `limit`; answers its exit status (-1: killed).
int run_bounded(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST(InstallAndRestart, TheRestartedProgramIsTheInstalledOne) {
  fixtures::TempDir dir;
  const fs::path program = dir.path() / "quillbox";
  fs::copy_file(QB_RESTART_PROBE, program);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directory(dir.path() / "out");

  // Release 2.0.0: a script that reports its own start.
  const std::string release = "#!/bin/sh\necho \"the new program, given $#\" >> \"$3/out\"\n";
  const std::string archive = fixtures::update_archive(release);
  TestKey key;
  fixtures::write_file(dir.path() / "key", key.public_key_base64());
  TestServer server;
  server.on("GET", "/latest.json",
            Reply::json(200, shell::Json{{"version", "2.0.0"},
                                         {"url", server.origin() + "/quillbox.tar.gz"},
                                         {"signature", key.signature(archive, TestKey::Form::Legacy,
                                                                     "version:2.0.0")}}
                                 .dump()));
  server.on("GET", "/quillbox.tar.gz", Reply(200).body(archive));

  const int status = run_bounded({program.string(), server.origin() + "/latest.json",
                                  (dir.path() / "key").string(), (dir.path() / "out").string()},
                                 20000ms);
  EXPECT_EQ(fixtures::read_file(dir.path() / "out" / "first"), "started\nready\n");
  // Compared as a flag: when the install did not happen the file is the whole probe program,
  // megabytes that a printed comparison would take minutes to diff.
  const std::string installed = fixtures::read_file(program);
  EXPECT_TRUE(installed == release)
      << "the program was not replaced (" << installed.size() << " bytes)";
  EXPECT_EQ(fixtures::read_file(dir.path() / "out" / "out"), "the new program, given 3\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quillbox::updater::testing
