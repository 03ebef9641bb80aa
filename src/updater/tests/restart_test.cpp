// Install and restart for real: a program on the headless shell with real re-execution checks
// a manifest on 127.0.0.1, downloads and verifies release 2.0.0, installs it over its own
// executable (a copy in the test's folder) and restarts into what it installed. A release that
// does not start leaves the previous program installed and running; a release made by
// scripts/release.sh installs and starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "child_process.h"
#include "poll_until.h"
#include "shell/headless/headless.h"
#include "shell/single_instance.h"
#include "updater/tests/updater_fixture.h"

namespace quillbox::updater::testing {
namespace {

namespace fixtures = quillbox::shell::update::testing;
using quillbox::testing::ChildProcess;
using quillbox::testing::poll_until;
using quillbox::testing::Stream;

// Starts the program with its standard error going to `err_file`.
ChildProcess start_program(const std::vector<std::string>& args, const fs::path& err_file) {
  return ChildProcess(args, {.err = Stream::file(err_file, true)});
}

// Waits for the program, at most `limit`; answers its exit status (128 + n for a signal n; -1:
// killed at the limit; -2: not started).
int wait_bounded(ChildProcess& program, std::chrono::milliseconds limit) {
  if (!program.started()) return -2;
  const std::optional<int> status = program.wait_exit(limit);
  if (!status) program.signal(SIGKILL);
  return status.value_or(-1);
}

// Runs the program with its standard error going to `err_file` and waits for it, at most
// `limit`; answers its exit status as wait_bounded does.
int run_bounded(const std::vector<std::string>& args, const fs::path& err_file,
                std::chrono::milliseconds limit) {
  ChildProcess program = start_program(args, err_file);
  return wait_bounded(program, limit);
}

class InstallAndRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(QB_RESTART_PROBE, program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_directory(out_);
    old_ = fixtures::read_file(program_);
  }

  // Serves `archive` as release 2.0.0, signed with `key_` (public key in the file "key").
  void serve(const std::string& archive) {
    fixtures::write_file(dir_.path() / "key", key_.public_key_base64());
    server_.on(
        "GET", "/latest.json",
        Reply::json(200, shell::Json{{"version", "2.0.0"},
                                     {"url", server_.origin() + "/quillbox.tar.gz"},
                                     {"signature", key_.signature(archive, TestKey::Form::Legacy,
                                                                  "timestamp:1\tversion:2.0.0")}}
                             .dump()));
    server_.on("GET", "/quillbox.tar.gz", Reply(200).body(archive));
  }

  // The old program's arguments.
  std::vector<std::string> program_args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {program_.string(), server_.origin() + "/latest.json",
                                     (dir_.path() / "key").string(), out_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Runs the old program; answers its exit status.
  int run_program(std::vector<std::string> more = {}) {
    return run_bounded(program_args(std::move(more)), err_, 30000ms);
  }

  std::string out() const { return fixtures::read_file(out_ / "out"); }
  std::string err() const { return fixtures::read_file(err_); }
  // The program at its path is the old one, and nothing is kept beside it.
  bool old_program_in_place() const {
    return fixtures::read_file(program_) == old_ && !fs::exists(kept_);
  }

  fixtures::TempDir dir_;
  const fs::path program_ = dir_.path() / "quillbox";
  const fs::path kept_ = dir_.path() / ".quillbox.previous";
  const fs::path out_ = dir_.path() / "out";
  const fs::path err_ = dir_.path() / "stderr";
  std::string old_;
  TestKey key_;
  TestServer server_;
};

TEST_F(InstallAndRestart, TheRestartedProgramIsTheInstalledOne) {
  const std::string release = fixtures::read_file(QB_RELEASE_PROBE);
  serve(fixtures::update_archive(release));

  const int status = run_program();
  EXPECT_EQ(fixtures::read_file(out_ / "first"), "started\nready\n");
  EXPECT_EQ(out(), "the new program 2.0.0, given 3\n");
  EXPECT_EQ(status, 0);
  // Compared as a flag: the files are whole programs, megabytes that a printed comparison
  // would take minutes to diff.
  EXPECT_TRUE(fixtures::read_file(program_) == release) << "the program was not replaced";
  // Once the new program has started, the previous one is not kept any more.
  EXPECT_TRUE(poll_until([&] { return !fs::exists(kept_); }));
  EXPECT_EQ(err(), "");
}

// Whether something listens on the Unix socket at `path` (a connection is taken into its queue).
bool socket_listens(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

TEST_F(InstallAndRestart, AStartDuringTheRestartReachesTheNewProgramAndTheUpdateStays) {
  const std::string release = fixtures::read_file(QB_RELEASE_PROBE);
  serve(fixtures::update_archive(release));
  // Both programs are single-instance applications, and the new one holds on before it starts.
  fixtures::write_file(out_ / "single-instance", "");
  fixtures::write_file(out_ / "hold", "");
  const fs::path socket =
      out_ / "instance" / shell::socket_name_for(shell::headless::test_context().identifier);

  ChildProcess restarting = start_program(program_args(), err_);
  ASSERT_GT(restarting.pid(), 0);
  ASSERT_TRUE(poll_until([&] { return fixtures::read_file(out_ / "new") == "holding\n"; }))
      << out() << err();
  // The installed program is started again meanwhile (a link, the launcher).
  ChildProcess second =
      start_program({program_.string(), "second", "-", out_.string()}, dir_.path() / "stderr2");
  ASSERT_GT(second.pid(), 0);
  ASSERT_TRUE(poll_until(
      [&] { return fixtures::read_file(out_ / "second").starts_with("the second start asks\n"); }));
  // Somebody listens on the instance's socket: the second start reaches whoever that is. The
  // new program starts only then.
  ASSERT_TRUE(poll_until([&] { return socket_listens(socket); }));
  fixtures::write_file(out_ / "go", "");

  EXPECT_EQ(wait_bounded(second, 30000ms), 0);
  EXPECT_EQ(fixtures::read_file(out_ / "second"),
            "the second start asks\nthe second start was handed over\n");
  EXPECT_EQ(wait_bounded(restarting, 30000ms), 0);
  EXPECT_EQ(out(), "the new program 2.0.0, given 3\nthe new program heard a second start\n");
  EXPECT_TRUE(fixtures::read_file(program_) == release) << "the update was rolled back";
  EXPECT_TRUE(poll_until([&] { return !fs::exists(kept_); }));
  EXPECT_EQ(err(), "");
}

TEST_F(InstallAndRestart, AReleaseThatExitsAtOnceBringsThePreviousProgramBack) {
  // An executable of this machine that ends before it has started the shell.
  serve(fixtures::update_archive(fixtures::read_file("/bin/true")));

  run_program();
  ASSERT_TRUE(poll_until([&] { return out() == "the old program ran again\n"; })) << out();
  EXPECT_TRUE(poll_until([&] { return old_program_in_place(); }));
  EXPECT_EQ(err(),
            "Quillbox: could not install update: the new program ended before it had started; "
            "the previous program is back\n");
}

TEST_F(InstallAndRestart, AReleaseThatHangsIsEndedAndThePreviousProgramComesBack) {
  serve(fixtures::update_archive(fixtures::read_file(QB_RELEASE_PROBE)));
  fixtures::write_file(out_ / "hang", "");

  run_program({"1500"});
  ASSERT_TRUE(poll_until([&] { return out() == "the old program ran again\n"; })) << out();
  EXPECT_TRUE(poll_until([&] { return old_program_in_place(); }));
  EXPECT_EQ(err(),
            "Quillbox: could not install update: the new program had not started after 2 s; the "
            "previous program is back\n");
}

TEST_F(InstallAndRestart, AReleaseTheSystemCannotStartLeavesThePreviousProgramRunning) {
  // An ELF header of this machine and nothing else: the kernel refuses to execute it.
  serve(fixtures::elf_update_archive(""));

  const int status = run_program();
  EXPECT_EQ(out(), "no restart: " + std::string(kUpdateFailedDefault) + "\n");
  EXPECT_EQ(status, 5);
  EXPECT_TRUE(old_program_in_place());
  EXPECT_EQ(err(), "Quillbox: could not install update: cannot restart: " +
                       std::string(std::strerror(ENOEXEC)) + "\n");
}

TEST_F(InstallAndRestart, AFailedStartAfterTheWindowsEndedStartsThePreviousProgramAgain) {
  // The desktop backend has ended the windows and the tray before the re-execution: the old
  // program cannot go on as it was, so it is started again from its restored file.
  serve(fixtures::elf_update_archive(""));

  run_program({"-", "ends-windows"});
  ASSERT_TRUE(poll_until([&] { return out() == "the old program ran again\n"; })) << out();
  EXPECT_TRUE(old_program_in_place());
  EXPECT_EQ(err(), "Quillbox: could not install update: cannot restart: " +
                       std::string(std::strerror(ENOEXEC)) + "\n");
}

TEST_F(InstallAndRestart, AReleaseMadeByTheReleaseScriptInstallsAndStarts) {
  // A key made for the test, and a build folder whose program is release 2.0.0.
  const fs::path pub = dir_.path() / "release.pub";
  const fs::path sec = dir_.path() / "release.key";
  ASSERT_EQ(fixtures::run("minisign -G -W -p " + fixtures::sh_quote(pub.string()) + " -s " +
                          fixtures::sh_quote(sec.string()) + " >/dev/null 2>&1"),
            0);
  fixtures::write_file(dir_.path() / "key", fixtures::base64(fixtures::read_file(pub)));
  const fs::path build = dir_.path() / "build";
  fs::create_directories(build / "src" / "main");
  fs::copy_file(QB_RELEASE_PROBE, build / "src" / "main" / "quillbox");
  fixtures::write_file(build / "CMakeCache.txt", "CMAKE_PROJECT_VERSION:STATIC=2.0.0\n");
  const fs::path release = dir_.path() / "release";

  const std::string env = "QB_SIGNING_KEY=" + fixtures::sh_quote(sec.string()) +
                          " QB_BUILD_DIR=" + fixtures::sh_quote(build.string()) +
                          " QB_RELEASE_BASE_URL=" + fixtures::sh_quote(server_.origin());
  ASSERT_EQ(fixtures::run(env + " " + QB_RELEASE_SCRIPT + " 2.0.0 " +
                          fixtures::sh_quote(release.string()) + " >/dev/null"),
            0);
  const std::string name = "quillbox-2.0.0-linux-x86_64.tar.gz";
  EXPECT_EQ(fixtures::list_dir(release),
            (std::vector<std::string>{"latest.json", name, name + ".minisig"}));
  const shell::Json manifest = shell::Json::parse(fixtures::read_file(release / "latest.json"));
  EXPECT_EQ(manifest["version"], "2.0.0");
  EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], server_.origin() + "/" + name);
  // Its trusted comment carries the version.
  const std::string signature = fixtures::read_file(release / (name + ".minisig"));
  EXPECT_NE(signature.find("\tversion:2.0.0\n"), std::string::npos) << signature;

  server_.on("GET", "/latest.json", Reply::json(200, manifest.dump()));
  server_.on("GET", "/" + name, Reply(200).body(fixtures::read_file(release / name)));
  EXPECT_EQ(run_program(), 0);
  EXPECT_EQ(fixtures::read_file(out_ / "first"), "started\nready\n");
  EXPECT_EQ(out(), "the new program 2.0.0, given 3\n");
  EXPECT_TRUE(fixtures::read_file(program_) == fixtures::read_file(QB_RELEASE_PROBE));
  EXPECT_TRUE(poll_until([&] { return !fs::exists(kept_); }));

  // A version that is not the program's own is no release.
  EXPECT_NE(fixtures::run(env + " " + QB_RELEASE_SCRIPT + " 2.0.1 " +
                          fixtures::sh_quote((dir_.path() / "other").string()) + " 2>/dev/null"),
            0);
  EXPECT_FALSE(fs::exists(dir_.path() / "other" / "latest.json"));
}

}  // namespace
}  // namespace quillbox::updater::testing
