// Single instance and deep links: a second start hands its arguments to the running one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "poll_until.h"
#include "shell/headless/headless.h"
#include "shell/single_instance.h"
#include "shell/tests/temp_dir.h"
#include "shell/tests/test_support.h"

namespace quillbox::shell {
namespace {

using headless::Desktop;
using quillbox::testing::poll_until;
using testing::TempDir;
using namespace std::chrono_literals;

std::string cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// What the running instance heard.
struct Heard {
  std::mutex m;
  std::vector<SecondStart> starts;
  std::vector<bool> on_main;
  std::vector<std::string> deep_links;  // payload texts
  size_t starts_count() {
    std::lock_guard lock(m);
    return starts.size();
  }
};

// A running instance in a temporary folder that counts the second starts it hears.
class CountingInstance : public ::testing::Test {
 protected:
  // False (with the failure recorded) when no instance could be started in `dir_`. Each second
  // start heard runs `taking` before it is counted.
  bool start_counting(std::function<void()> taking = {}) {
    auto acquired = SingleInstance::acquire(dir_.path, "com.quillbox.desktop", {});
    EXPECT_TRUE(acquired) << acquired.error().message;
    if (!acquired) return false;
    instance_ = std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
    instance_->start([this, taking = std::move(taking)](SecondStart) {
      if (taking) taking();
      ++got_;
    });
    return true;
  }

  TempDir dir_;
  std::unique_ptr<SingleInstance> instance_;
  std::atomic<int> got_{0};
};

Builder first_instance(const std::shared_ptr<Desktop>& desktop, const TempDir& dir, Heard& heard,
                       std::vector<std::string> argv = {"/usr/bin/quillbox"}) {
  Builder b(desktop->backend());
  b.single_instance({[&heard](App app, std::vector<std::string> args, std::string wd) {
                       std::lock_guard lock(heard.m);
                       heard.starts.push_back({std::move(args), std::move(wd)});
                       heard.on_main.push_back(app.is_main_thread());
                     },
                     dir.path})
      .deep_link()
      .args(std::move(argv))
      .setup([&heard](App app) -> Result<void> {
        app.listen("deep-link://new-url", [&heard](const Event& e) {
          std::lock_guard lock(heard.m);
          heard.deep_links.push_back(e.payload);
        });
        auto w = app.create_window(testing::window_config("chat"));
        if (!w) return w.error();
        return ok();
      });
  return b;
}

TEST(SingleInstance, SecondStartHandsOverAndDoesNotRunSetup) {
  TempDir dir;
  Heard heard;
  auto desktop = Desktop::create();
  auto app = testing::start(desktop, first_instance(desktop, dir, heard));
  ASSERT_NE(app, nullptr);

  auto second_desktop = Desktop::create();
  std::atomic<bool> second_setup{false};
  Builder second(second_desktop->backend());
  second.single_instance({[](App, std::vector<std::string>, std::string) {}, dir.path})
      .deep_link()
      .args({"/usr/bin/quillbox", "--flag", "quillbox://auth?code=42"})
      .setup([&](App) -> Result<void> {
        second_setup = true;
        return ok();
      });
  auto built = second.build(headless::test_context());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "second instance");
  EXPECT_FALSE(second_setup);

  ASSERT_TRUE(desktop->wait_until([&] { return heard.starts_count() == 1; }));
  std::lock_guard lock(heard.m);
  EXPECT_EQ(heard.starts[0].args,
            (std::vector<std::string>{"/usr/bin/quillbox", "--flag", "quillbox://auth?code=42"}));
  EXPECT_EQ(heard.starts[0].cwd, cwd());
  EXPECT_FALSE(heard.on_main[0]);  // a task of the runtime
  // The link of the later start was emitted before the callback ran.
  ASSERT_EQ(heard.deep_links.size(), 1u);
  EXPECT_EQ(Json::parse(heard.deep_links[0]), Json::array({"quillbox://auth?code=42"}));
}

TEST(DeepLink, FirstStartLinksAreEmittedAfterSetup) {
  TempDir dir;
  Heard heard;
  auto desktop = Desktop::create();
  auto app = testing::start(
      desktop, first_instance(desktop, dir, heard,
                              {"/usr/bin/quillbox", "quillbox://one", "plain", "QUILLBOX://two"}));
  ASSERT_NE(app, nullptr);
  {
    std::lock_guard lock(heard.m);
    ASSERT_EQ(heard.deep_links.size(), 1u);  // the listener registered by setup heard it
    EXPECT_EQ(Json::parse(heard.deep_links[0]), Json::array({"quillbox://one", "QUILLBOX://two"}));
  }
  auto payload = desktop->page("chat")->wait_event("deep-link://new-url");
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, Json::array({"quillbox://one", "QUILLBOX://two"}));
}

TEST(DeepLink, NoLinkNoEvent) {
  TempDir dir;
  Heard heard;
  auto desktop = Desktop::create();
  auto app = testing::start(
      desktop, first_instance(desktop, dir, heard, {"/usr/bin/quillbox", "quillboxx://no"}));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(hand_over(dir.path / socket_name_for("com.quillbox.desktop.test"),
                        {{"/usr/bin/quillbox", "https://example.com"}, "/"}));
  ASSERT_TRUE(desktop->wait_until([&] { return heard.starts_count() == 1; }));
  std::lock_guard lock(heard.m);
  EXPECT_TRUE(heard.deep_links.empty());
}

TEST(SingleInstance, SocketAndFolderArePrivate) {
  TempDir dir;
  auto acquired = SingleInstance::acquire(dir.path / "run", "com.quillbox.desktop", {});
  ASSERT_TRUE(acquired);
  auto& instance = std::get<std::unique_ptr<SingleInstance>>(*acquired);
  struct stat st {};
  ASSERT_EQ(lstat(instance->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat((dir.path / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  instance->stop();
  EXPECT_FALSE(std::filesystem::exists(instance->socket_path()));  // removed on the way out
}

TEST_F(CountingInstance, StaleSocketOfACrashedInstanceDoesNotBlock) {
  const auto path = dir_.path / socket_name_for("com.quillbox.desktop");
  {  // what a crashed instance leaves: a bound socket file nobody listens on
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(start_counting());
  auto handed = hand_over(path, {{"prog"}, "/"});
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_TRUE(*handed);
  EXPECT_EQ(got_, 1);
}

TEST(SingleInstance, SomethingElseAtTheSocketPathIsAnError) {
  TempDir dir;
  std::ofstream(dir.path / socket_name_for("com.quillbox.desktop")) << "not a socket";
  auto acquired = SingleInstance::acquire(dir.path, "com.quillbox.desktop", {});
  ASSERT_FALSE(acquired.ok());
  EXPECT_NE(acquired.error().message.find("not a socket"), std::string::npos);
}

// A connection that sent `bytes` and then holds on, neither sending more nor closing.
int hold_connection(const std::filesystem::path& path, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes on a fresh connection; `hold` keeps the connection open without sending more.
void send_raw(const std::filesystem::path& path, const std::string& bytes, bool hold = false) {
  const int fd = hold_connection(path, bytes);
  ASSERT_GE(fd, 0);
  if (hold) {
    char c;
    // The running side gives up on us: our read sees the connection closed without an answer.
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  }
  close(fd);
}

std::string header(uint32_t n) {
  std::string h = "QBSI";
  for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<char>((n >> shift) & 0xff));
  return h;
}

TEST_F(CountingInstance, GarbageOnTheWireIsSurvived) {
  ASSERT_TRUE(start_counting());
  const auto path = instance_->socket_path();

  send_raw(path, "GET / HTTP/1.1\r\n\r\n");                  // wrong magic
  send_raw(path, header(0xFFFFFFFFu) + "x");                 // oversized length
  send_raw(path, header(100) + "{\"args\":[");               // half a message
  send_raw(path, header(8) + "not json");                    // unreadable body
  send_raw(path, header(22) + R"({"args":[1],"cwd":"/"})");  // arguments not texts
  send_raw(path, header(6) + "{\"x\":1");                    // truncated JSON
  send_raw(path, "", /*hold=*/true);                         // silent until timed out
  auto handed = hand_over(path, {{"prog", "after"}, "/"});
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_TRUE(*handed);
  EXPECT_EQ(got_, 1);
  EXPECT_EQ(instance_->refused_count(), 7);
}

TEST_F(CountingInstance, ClientsHoldingHalfAMessageDoNotHoldUpASecondStart) {
  ASSERT_TRUE(start_counting());
  // More than the listen queue of old and more than the hand-over's five seconds of one-second
  // turns.
  std::vector<int> holders;
  for (int i = 0; i < 24; ++i) {
    const int fd = hold_connection(instance_->socket_path(), header(100) + R"({"args":[)");
    ASSERT_GE(fd, 0);
    holders.push_back(fd);
  }
  auto handed = hand_over(instance_->socket_path(), {{"prog", "normal"}, "/"});
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_TRUE(*handed);
  EXPECT_EQ(got_, 1);
  // Each holder is dropped at its own deadline: its read sees the end without an answer.
  for (int fd : holders) {
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);
  }
  EXPECT_EQ(instance_->refused_count(), 24);
}

TEST_F(CountingInstance, ArgumentsOverTheLimitGetAnErrorNamingTheLimit) {
  ASSERT_TRUE(start_counting());
  SecondStart big{{"prog", std::string(kMaxMessage, 'a')}, "/"};
  auto handed = hand_over(instance_->socket_path(), big);
  ASSERT_FALSE(handed.ok());
  EXPECT_NE(handed.error().message.find("at most 1 MiB (1048576 bytes)"), std::string::npos)
      << handed.error().message;
  // Through the start itself: the same error, and the running instance heard nothing.
  auto second = SingleInstance::acquire(dir_.path, "com.quillbox.desktop", big);
  ASSERT_TRUE(second.ok()) << second.error().message;
  const auto* refused = std::get_if<SingleInstance::NotTaken>(&*second);
  ASSERT_NE(refused, nullptr) << "the start became an instance or handed over";
  EXPECT_NE(refused->why.find("1 MiB"), std::string::npos) << refused->why;
  EXPECT_EQ(got_, 0);
  // Just under the limit still goes through.
  SecondStart fits{{std::string(kMaxMessage - 100, 'a')}, "/"};
  auto under = hand_over(instance_->socket_path(), fits);
  ASSERT_TRUE(under) << under.error().message;
  EXPECT_EQ(got_, 1);
}

TEST_F(CountingInstance, ArgumentsTakenAfterTheConnectionsTimeAreStillAnswered) {
  // Taking the arguments in outlasts the time a connection has to send them.
  ASSERT_TRUE(start_counting([] { std::this_thread::sleep_for(kConnectionTimeout + 300ms); }));
  auto handed = hand_over(instance_->socket_path(), {{"prog", "quillbox://slow"}, "/"});
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_TRUE(*handed);
  EXPECT_EQ(got_, 1);
  EXPECT_EQ(instance_->refused_count(), 0);
}

TEST(SingleInstance, ReadingARequestTellsIncompleteFromMalformedAndTooLarge) {
  using State = RequestReading::State;
  const std::string whole = encode_second_start({{"prog", "quillbox://x"}, "/home"});
  struct Case {
    std::string bytes;
    State state;
  };
  const Case cases[] = {
      {"", State::incomplete},
      {"QB", State::incomplete},
      {"QX", State::malformed},
      {header(10), State::incomplete},
      {whole.substr(0, whole.size() - 1), State::incomplete},
      {whole, State::complete},
      {whole + "x", State::malformed},
      {header(static_cast<uint32_t>(kMaxMessage + 1)), State::too_large},
      {header(8) + "not json", State::malformed},
      {header(22) + R"({"args":[1],"cwd":"/"})", State::malformed},
  };
  for (const Case& c : cases) {
    RequestReading r = read_request(c.bytes);
    EXPECT_EQ(r.state, c.state) << c.bytes;
    EXPECT_EQ(r.start.has_value(), c.state == State::complete);
  }
  RequestReading r = read_request(whole);
  ASSERT_TRUE(r.start);
  EXPECT_EQ(r.start->args, (std::vector<std::string>{"prog", "quillbox://x"}));
  EXPECT_EQ(r.start->cwd, "/home");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : old_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    for (auto& [n, v] : old_) {
      if (n == name) return;
    }
    const char* v = std::getenv(name);
    old_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

Builder plain_start(const std::shared_ptr<Desktop>& desktop) {
  Builder b(desktop->backend());
  b.single_instance({[](App, std::vector<std::string>, std::string) {}, {}})
      .args({"/usr/bin/quillbox"})
      .setup([](App) -> Result<void> { return ok(); });
  return b;
}

TEST(SingleInstance, ARuntimeFolderTooLongForTheSocketFallsBackToTheSessionsStateFolder) {
  TempDir dir;
  const auto long_runtime = dir.path / std::string(110, 'r');
  ASSERT_EQ(mkdir(long_runtime.c_str(), 0700), 0);
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", long_runtime.string());
  env.set("XDG_STATE_HOME", (dir.path / "state").string());
  env.set("XDG_SESSION_ID", "3");
  auto desktop = Desktop::create();
  auto app = testing::start(desktop, plain_start(desktop));
  ASSERT_NE(app, nullptr);
  const auto socket = dir.path / "state" / "com.quillbox.desktop.test" / "session-3" /
                      socket_name_for("com.quillbox.desktop.test");
  struct stat st {};
  ASSERT_EQ(lstat(socket.c_str(), &st), 0) << socket;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // A second start of the same session finds it there.
  auto second_desktop = Desktop::create();
  auto second = plain_start(second_desktop).build(headless::test_context());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "second instance");
  // Another session has its own.
  env.set("XDG_SESSION_ID", "4");
  auto other_desktop = Desktop::create();
  auto other = testing::start(other_desktop, plain_start(other_desktop));
  EXPECT_NE(other, nullptr);
}

TEST(SingleInstance, NoFolderForTheSocketAtAllStillStarts) {
  TempDir dir;
  ScopedEnv env;
  const std::string too_long = (dir.path / std::string(110, 'x')).string();
  env.set("XDG_RUNTIME_DIR", too_long);
  env.set("XDG_STATE_HOME", too_long);
  env.set("XDG_CACHE_HOME", too_long);
  env.set("HOME", too_long);
  auto desktop = Desktop::create();
  auto app = testing::start(desktop, plain_start(desktop));
  EXPECT_NE(app, nullptr);
}

TEST_F(CountingInstance, PeerOfAnotherUidIsRefused) {
  ASSERT_TRUE(start_counting());
  // The running side expects a different uid than ours: our connection is a stranger's.
  instance_->set_expected_uid(getuid() + 1);
  auto handed = hand_over(instance_->socket_path(), {{"prog"}, "/"});
  EXPECT_FALSE(handed.ok());
  EXPECT_EQ(got_, 0);
  EXPECT_EQ(instance_->refused_count(), 1);
  instance_->set_expected_uid(getuid());
  EXPECT_TRUE(hand_over(instance_->socket_path(), {{"prog"}, "/"}).ok());
  EXPECT_EQ(got_, 1);
}

// A child process with another uid tries to reach the socket. Answers the child's exit code:
// 0 answered, 10 connect refused by permissions, 11 connected but not answered, 12 other.
int connect_as_other_user(const std::filesystem::path& path, const std::string& request) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(12);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      _exit(errno == EACCES ? 10 : 12);
    }
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(11);
    char answer[4];
    ssize_t n = recv(fd, answer, 4, 0);
    _exit(n == 4 ? 0 : 11);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, AnotherUserCannotReachOrTalkToTheSocket) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // the temp folder's parent is reachable
  const auto run_dir = dir.path / "run";
  auto acquired = SingleInstance::acquire(run_dir, "com.quillbox.desktop", {});
  ASSERT_TRUE(acquired);
  auto& instance = std::get<std::unique_ptr<SingleInstance>>(*acquired);
  std::atomic<int> got{0};
  instance->start([&](SecondStart) { ++got; });
  const std::string request = encode_second_start({{"prog", "quillbox://evil"}, "/"});

  // As made: the private folder keeps the other user out.
  EXPECT_EQ(connect_as_other_user(instance->socket_path(), request), 10);
  // Even with the folder and socket opened up by mistake, the uid check refuses the peer.
  ASSERT_EQ(chmod(run_dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(instance->socket_path().c_str(), 0666), 0);
  EXPECT_EQ(connect_as_other_user(instance->socket_path(), request), 11);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(instance->refused_count(), 1);
}

// ---------------------------------------------------------------------------------------------
// Restart: the program re-executes itself with its arguments and can claim the socket again.

struct Child {
  int status = -1;
  std::string out;  // <dir>/out, when written
  std::string stderr_text;
};

// Runs the probe program with `args` (after the program path); its standard error goes to a file.
Child run_probe(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), QB_SHELL_PROBE);
  Child child;
  quillbox::testing::ChildProcess probe(
      args, {.err = quillbox::testing::Stream::file(dir.path / "stderr")});
  EXPECT_TRUE(probe.started());
  if (!probe.started()) return child;
  const std::optional<int> status = probe.wait_exit(30s);
  EXPECT_TRUE(status) << "the probe did not finish";
  if (!status) probe.signal(SIGKILL);
  child.status = status.value_or(-1);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  child.out = slurp(dir.path / "out");
  child.stderr_text = slurp(dir.path / "stderr");
  return child;
}

TEST(Restart, ReexecutesWithTheSavedArgumentsAndClaimsTheSocketAgain) {
  TempDir dir;
  const std::string odd = "a b;$(x)";
  Child child = run_probe(dir, {"restart", dir.path.string(), odd});
  EXPECT_EQ(child.status, 0) << child.out << child.stderr_text;
  EXPECT_EQ(child.out, "restarted|" + dir.path.string() + "|" + odd);
}

TEST(SingleInstance, SecondStartOfTheRealProgramExitsZeroWithoutSetup) {
  TempDir dir;
  Heard heard;
  auto desktop = Desktop::create();
  Builder first(desktop->backend());
  first.single_instance({[&heard](App, std::vector<std::string> args, std::string wd) {
                           std::lock_guard lock(heard.m);
                           heard.starts.push_back({std::move(args), std::move(wd)});
                         },
                         dir.path / "run"});
  auto app = testing::start(desktop, std::move(first));
  ASSERT_NE(app, nullptr);

  Child child = run_probe(dir, {"second", dir.path.string(), "quillbox://open"});
  EXPECT_EQ(child.status, 0) << child.out << child.stderr_text;
  EXPECT_EQ(child.out, "");  // setup did not run
  ASSERT_TRUE(desktop->wait_until([&] { return heard.starts_count() == 1; }));
  std::lock_guard lock(heard.m);
  EXPECT_EQ(heard.starts[0].args,
            (std::vector<std::string>{QB_SHELL_PROBE, dir.path.string(), "quillbox://open"}));
}

TEST(SingleInstance, ASecondStartOverTheLimitEndsWithStatusOneAndItsMessage) {
  TempDir dir;
  Heard heard;
  auto desktop = Desktop::create();
  Builder first(desktop->backend());
  first.single_instance({[&heard](App, std::vector<std::string> args, std::string wd) {
                           std::lock_guard lock(heard.m);
                           heard.starts.push_back({std::move(args), std::move(wd)});
                         },
                         dir.path / "run"});
  auto app = testing::start(desktop, std::move(first));
  ASSERT_NE(app, nullptr);

  // More than 1 MiB in all, in arguments the system still passes (at most 128 KiB each).
  std::vector<std::string> args = {"second", dir.path.string()};
  for (char c = 'a'; c < 'j'; ++c) args.push_back(std::string(120 * 1024, c));
  Child child = run_probe(dir, args);
  // A normal end with a status (run_probe leaves -1 for an end by a signal), not an abort.
  EXPECT_EQ(child.status, 1) << child.stderr_text.substr(0, 300);
  EXPECT_EQ(child.out, "");  // no setup
  EXPECT_TRUE(child.stderr_text.starts_with("error while running " +
                                            headless::test_context().product_name +
                                            ": single instance: the arguments of this start take "))
      << child.stderr_text.substr(0, 300);
  EXPECT_TRUE(
      child.stderr_text.ends_with("; the running instance accepts at most 1 MiB (1048576 bytes)\n"))
      << child.stderr_text.substr(0, 300);
  EXPECT_EQ(heard.starts_count(), 0u);
}

// The first stop signal reaches the program's loop; the next one ends the process at once,
// whichever of the three either is.
class StopSignals : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(StopSignals, TheFirstIsHandedToTheLoopAndTheNextEndsTheProcessAtOnce) {
  TempDir dir;
  const auto [first, second] = GetParam();
  quillbox::testing::ChildProcess probe({QB_SHELL_PROBE, "stop-signals", dir.path.string()});
  ASSERT_TRUE(probe.started());
  auto out = [&] {
    std::ifstream in(dir.path / "out");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(poll_until([&] { return out() == "ready\n"; })) << out();
  ASSERT_EQ(kill(probe.pid(), first), 0);
  EXPECT_TRUE(poll_until([&] {
    return out() == "ready\nstopping SIG" + std::string(sigabbrev_np(first)) + "\n";
  })) << out();
  ASSERT_EQ(kill(probe.pid(), second), 0);
  const std::optional<int> status = probe.wait_exit(20s);
  ASSERT_TRUE(status) << "the second signal did not end the process";
  ASSERT_TRUE(probe.end_signal()) << "ended with status " << *status;
  EXPECT_EQ(probe.end_signal(), second);
}

INSTANTIATE_TEST_SUITE_P(Pairs, StopSignals,
                         ::testing::Values(std::pair{SIGTERM, SIGTERM}, std::pair{SIGINT, SIGINT},
                                           std::pair{SIGHUP, SIGTERM}, std::pair{SIGTERM, SIGINT}));

TEST(ProcessLifecycle, SetupFailureEndsTheRealProgramWithItsText) {
  TempDir dir;
  Child child = run_probe(dir, {"setup-fails", dir.path.string()});
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.stderr_text, "Failed to setup app: boom\n");
}

}  // namespace
}  // namespace quillbox::shell
