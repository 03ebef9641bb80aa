// The quillbox-dev-backend executable: its announcement line, a port that is taken, bad
// arguments and the clean stop on SIGINT, SIGTERM and SIGHUP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "devbackend/http_server.h"

namespace quillbox::devbackend {
namespace {

using namespace std::chrono_literals;
using quillbox::testing::ChildProcess;
using quillbox::testing::Stream;

// The executable as a child process with its stdout and stderr on pipes.
ChildProcess dev_backend(const std::vector<std::string>& args) {
  // QB_DEV_BACKEND names the executable under test; the given arguments follow it.
  std::vector<std::string> argv = {QB_DEV_BACKEND};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess(argv, {.out = Stream::pipe(), .err = Stream::pipe()});
}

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
    // Reads to end of stream, which ends because the backend closes each connection after one
    // reply; a refused connect leaves reply empty, so the result is "".
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

class Stop : public ::testing::TestWithParam<int> {};

// Port 0 makes the child pick a free port, read back from the announcement; a signed-out /v1/me
// must get 401 and a placeholder page 200.
TEST_P(Stop, AnnouncesItsPortServesAndStopsCleanly) {
  ChildProcess child = dev_backend({"--port", "0"});
  ASSERT_TRUE(child.started());
  const std::string line = child.read_line().value_or("");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"(quillbox-dev-backend listening on http://127\.0\.0\.1:(\d+))")))
      << line;
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));
  EXPECT_NE(port, 0);
  EXPECT_EQ(status_line(port, "/v1/me"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_line(port, "/account/"), "HTTP/1.1 200 OK");

  // After the signal the child must exit with 0, must have logged the /v1/me call through its
  // on_request line and must name the signal, such as "stopped (SIGINT)" built from sigabbrev_np's
  // "INT".
  child.signal(GetParam());
  EXPECT_EQ(child.wait_exit(), 0);
  const std::string err = child.read_all(ChildProcess::Pipe::err);
  EXPECT_NE(err.find("GET /v1/me 401"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string("stopped (SIG") + sigabbrev_np(GetParam()) + ")"),
            std::string::npos)
      << err;
  EXPECT_EQ(status_line(port, "/v1/me"), "");  // nobody listens any more
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(Command, APortThatIsTakenIsReported) {
  // A server in this process holds a free port, so the child's bind on it fails with EADDRINUSE,
  // exit code 1 and nothing on stdout.
  auto holder =
      HttpServer::listen(0, [](const Request&, Response& r) { r.send(200, "text/plain", ""); });
  ASSERT_TRUE(holder) << holder.error().message;
  ChildProcess child = dev_backend({"--port", std::to_string(holder.value()->port())});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_EQ(child.read_line().value_or(""), "");
  const std::string err = child.read_all(ChildProcess::Pipe::err);
  EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + std::to_string(holder.value()->port())),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}

TEST(Command, BadArgumentsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port"}, {"--port", "x"}, {"--port", "65536"}, {"--port", "-1"}, {"--bogus"}};
  for (const auto& args : cases) {
    ChildProcess child = dev_backend(args);
    ASSERT_TRUE(child.started());
    // args.back() tells the failing case apart in the message.
    EXPECT_EQ(child.wait_exit(), 2) << args.back();
    EXPECT_EQ(child.read_line().value_or(""), "") << args.back();
  }
}

}  // namespace
}  // namespace quillbox::devbackend
