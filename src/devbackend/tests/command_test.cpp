// The quillbox-dev-backend executable: its announcement line, a port that is taken, bad
// arguments and the clean stop on SIGINT, SIGTERM and SIGHUP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devbackend/http_server.h"

namespace quillbox::devbackend {
namespace {

using namespace std::chrono_literals;

// The executable as a child process with its stdout and stderr on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(QB_DEV_BACKEND));
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(QB_DEV_BACKEND, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The first line on stdout (without its line feed); empty when none came within 10 s.
  std::string first_line() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    const size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end);
  }
  // Everything on stderr up to its end (the child must have exited or be about to).
  std::string rest_of_stderr() {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    return text;
  }
  // The exit status, -1 when it did not exit within 10 s, 128+N when a signal N ended it.
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
};

// The status line of a GET to the port (empty when nothing answered).
std::string status_line(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

class Stop : public ::testing::TestWithParam<int> {};

TEST_P(Stop, AnnouncesItsPortServesAndStopsCleanly) {
  Child child({"--port", "0"});
  ASSERT_TRUE(child.started());
  const std::string line = child.first_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"(quillbox-dev-backend listening on http://127\.0\.0\.1:(\d+))")))
      << line;
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));
  EXPECT_NE(port, 0);
  EXPECT_EQ(status_line(port, "/v1/me"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_line(port, "/account/"), "HTTP/1.1 200 OK");

  child.signal(GetParam());
  EXPECT_EQ(child.wait_exit(), 0);
  const std::string err = child.rest_of_stderr();
  EXPECT_NE(err.find("GET /v1/me 401"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string("stopped (SIG") + sigabbrev_np(GetParam()) + ")"),
            std::string::npos)
      << err;
  EXPECT_EQ(status_line(port, "/v1/me"), "");  // nobody listens any more
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(Command, APortThatIsTakenIsReported) {
  auto holder =
      HttpServer::listen(0, [](const Request&, Response& r) { r.send(200, "text/plain", ""); });
  ASSERT_TRUE(holder) << holder.error().message;
  Child child({"--port", std::to_string(holder.value()->port())});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_EQ(child.first_line(), "");
  const std::string err = child.rest_of_stderr();
  EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + std::to_string(holder.value()->port())),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}

TEST(Command, BadArgumentsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port"}, {"--port", "x"}, {"--port", "65536"}, {"--port", "-1"}, {"--bogus"}};
  for (const auto& args : cases) {
    Child child(args);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait_exit(), 2) << args.back();
    EXPECT_EQ(child.first_line(), "") << args.back();
  }
}

}  // namespace
}  // namespace quillbox::devbackend
