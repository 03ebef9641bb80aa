// The scripted loopback server, driven by a raw socket client so every byte on the wire is seen.
#include "test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace quillbox::test {
namespace {

using namespace std::chrono_literals;

// A plain TCP client with a receive timeout, so no test can wait for ever.
class RawClient {
 public:
  explicit RawClient(uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Splits the milliseconds into whole seconds and leftover microseconds: 5000ms gives {5, 0},
    // 300ms gives {0, 300000}.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // errno is read right after connect, before another call can overwrite it.
    connect_errno_ = connected_ ? 0 : errno;
  }
  // The socket is closed whether or not the connect succeeded.
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }
  void send(std::string_view bytes) {
    // MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE. The whole string must go
    // out in one call, or ASSERT_EQ fails the test and returns from this method.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until the peer closes; `timed_out` tells whether the receive timeout ended it.
  std::string read_all(bool* timed_out = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
      // Zero means the peer closed. A negative result with EAGAIN or EWOULDBLOCK means SO_RCVTIMEO
      // ran out. Any other error also ends the read and counts as not timed out.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (timed_out) *timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return out;
    }
  }
  // Reads until `out` contains `needle` (or the peer closes, or the timeout runs out).
  std::string read_until(std::string_view needle) {
    std::string out;
    char buf[4096];
    // The search covers everything read so far, so a needle split across two recv calls is still
    // found. Bytes read past the needle are returned as well, not kept for a later call.
    while (out.find(needle) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connect_errno_ = 0;
};

// The recorded head keeps the header names' case, their order and the extra spaces around " one ".
// header() and header_count() match names without regard to case, and header() trims the value.
TEST(TestServer, RecordsTheRequestBytesExactly) {
  TestServer server;
  server.on("POST", "/v1/chat", Reply::json(200, R"({"ok":true})"));
  const std::string head =
      "POST /v1/chat?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-B: two\r\nx-a:  one \r\n"
      "Content-Length: 5\r\n\r\n";
  RawClient client(server.port());
  client.send(head + "hello");
  // Reads up to the body rather than to close, because the connection stays open after the reply.
  std::string reply = client.read_until("{\"ok\":true}");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
            "{\"ok\":true}");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.head, head);
  EXPECT_EQ(r.request_line, "POST /v1/chat?x=1 HTTP/1.1");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path(), "/v1/chat");
  EXPECT_EQ(r.query(), "x=1");
  EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Host", "X-B", "x-a", "Content-Length"}));
  EXPECT_EQ(r.header("X-A"), "one");
  EXPECT_EQ(r.header_count("x-b"), 1u);
  EXPECT_FALSE(r.header("Authorization").has_value());
  EXPECT_EQ(r.body, "hello");
}

// For one target, a queued reply for the route is used first, then the sticky route, then a queued
// reply for any request, then a 404.
TEST(TestServer, PicksQueuedThenStickyThenAnyThenDefault) {
  TestServer server;
  server.on("GET", "/a", Reply(200).body("sticky"));
  server.enqueue("GET", "/a", Reply(202).body("once"));
  server.on("GET", "/b?code=1", Reply(200).body("exact"));
  server.enqueue(Reply(500).body("any"));

  auto get = [&](std::string target) {
    RawClient client(server.port());
    client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = client.read_until("\r\n\r\n");
    std::string rest = client.read_all();
    // substr(9, 3) takes the status code after "HTTP/1.1 " (nine characters). The result is the
    // code, a colon, the body after the blank line, and whatever arrived before close.
    return reply.substr(9, 3) + ":" + reply.substr(reply.find("\r\n\r\n") + 4) + rest;
  };
  EXPECT_EQ(get("/a?q=1"), "202:once");  // the route's path ignores the query
  EXPECT_EQ(get("/a"), "200:sticky");
  EXPECT_EQ(get("/a"), "200:sticky");
  EXPECT_EQ(get("/b?code=1"), "200:exact");
  EXPECT_EQ(get("/b?code=2"), "500:any");  // a route with "?" needs the whole target
  // The one queued "any" reply was used by the previous request, so the same target now falls
  // through to the 404 with an empty body.
  EXPECT_EQ(get("/b?code=2"), "404:");
  EXPECT_EQ(get("/c"), "404:");
}

TEST(TestServer, ChunkedPiecesArriveAsChunksAfterThePause) {
  TestServer server;
  // Each body() piece becomes its own chunk, so the two one-byte pieces arrive as two chunks of
  // size 1.
  server.on("GET", "/s", Reply(200).chunked().body("ab").pause(150ms).body("\xc3").body("\xa9"));
  RawClient client(server.port());
  auto start = std::chrono::steady_clock::now();
  client.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = client.read_until("ab\r\n");
  EXPECT_EQ(first, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n");
  std::string rest = client.read_until("0\r\n\r\n");
  // The pause lies between the first chunk and the rest, so the elapsed time covers it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(rest, "1\r\n\xc3\r\n1\r\n\xa9\r\n0\r\n\r\n");
}

TEST(TestServer, CloseDelimitedBodyEndsWithTheConnection) {
  TestServer server;
  server.on("GET", "/c", Reply(200).close_delimited().body("one ").body("two"));
  RawClient client(server.port());
  client.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  // Starting at true proves that read_all sets the flag to false on a close.
  bool timed_out = true;
  EXPECT_EQ(client.read_all(&timed_out), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\none two");
  EXPECT_FALSE(timed_out);
}

TEST(TestServer, CutClosesBeforeTheAnnouncedLength) {
  TestServer server;
  // The head announces 100 bytes, but only 7 are sent before the close.
  server.on("GET", "/cut", Reply(200).content_length(100).body("partial").cut());
  RawClient client(server.port());
  client.send("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  bool timed_out = true;
  EXPECT_EQ(client.read_all(&timed_out), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  EXPECT_FALSE(timed_out);
}

TEST(TestServer, KeepsTheConnectionForTheNextRequest) {
  TestServer server;
  server.on("GET", "/k", Reply(200).body("x"));
  RawClient client(server.port());
  client.send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.read_until("\r\n\r\nx").find("x"), std::string::npos);
  client.send("GET /k?second HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.read_until("\r\n\r\nx").find("x"), std::string::npos);
  // Both replies were read, but this waits until the server reports two recorded requests before
  // inspecting them.
  ASSERT_TRUE(server.wait_for_requests(2, 5000ms));
  auto requests = server.requests();
  EXPECT_EQ(requests[0].connection, 1u);
  EXPECT_EQ(requests[1].connection, 1u);
  EXPECT_EQ(requests[1].target, "/k?second");
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(TestServer, ReadsAChunkedRequestBodyAndAnswersExpectContinue) {
  TestServer server;
  server.on("POST", "/up", Reply(204));
  RawClient client(server.port());
  client.send(
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // The body is sent only after the 100 Continue. It holds two chunks of 3 and 2 bytes, the second
  // with an extension.
  client.send("3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "abcde");
  // raw_body keeps the chunk framing and extension as received, while body holds only the 5
  // decoded bytes.
  EXPECT_EQ(requests[0].raw_body, "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
}

TEST(TestServer, GateHoldsTheRestOfTheReply) {
  TestServer server;
  Gate gate;
  server.on("GET", "/g", Reply(200).chunked().body("first").wait(gate).body("second"));
  RawClient client(server.port());
  client.send("GET /g HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.read_until("first\r\n").find("first"), std::string::npos);
  // The gate opens only after the first chunk has been read, so the second chunk must follow it.
  gate.open();
  EXPECT_EQ(client.read_until("0\r\n\r\n"), "6\r\nsecond\r\n0\r\n\r\n");
}

TEST(TestServer, NeverAnswersUntilStoppedAndOtherConnectionsGoOn) {
  auto server = std::make_unique<TestServer>();
  server->on("GET", "/never", Reply::never());
  server->on("GET", "/fast", Reply(200).body("ok"));
  // The short 300ms timeout lets the read of the unanswered request end quickly, with timed_out
  // set.
  RawClient hung(server->port(), 300ms);
  hung.send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
  bool timed_out = false;
  EXPECT_EQ(hung.read_all(&timed_out), "");
  EXPECT_TRUE(timed_out);

  RawClient fast(server->port());
  fast.send("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(fast.read_until("ok").find("ok"), std::string::npos);

  server->stop();  // wakes the hung reply and closes its connection
  // After stop, the read ends because the peer closed, not because the timeout ran out.
  EXPECT_EQ(hung.read_all(&timed_out), "");
  EXPECT_FALSE(timed_out);
}

TEST(TestServer, StopEndsPausesAndIdleConnections) {
  TestServer server;
  server.on("GET", "/slow", Reply(200).chunked().body("a").pause(60000ms).body("b"));
  RawClient slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the first chunk makes sure the reply is inside its pause when stop is called.
  slow.read_until("a\r\n");
  RawClient idle(server.port());  // connected, never sends a request
  ASSERT_TRUE(idle.connected());
  auto start = std::chrono::steady_clock::now();
  server.stop();
  // The minute-long pause did not have to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30000ms);
  bool timed_out = true;
  // The slow reply's connection ends with a close, not with the five-second timeout.
  slow.read_all(&timed_out);
  EXPECT_FALSE(timed_out);
}

TEST(TestServer, RawReplyIsSentAsIs) {
  TestServer server;
  server.on("GET", "/raw", Reply::raw("garbage\r\n"));
  RawClient client(server.port());
  client.send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_all(), "garbage\r\n");
}

TEST(TestServer, MalformedHeadGets400) {
  TestServer server;
  RawClient client(server.port());
  client.send("NONSENSE\r\n\r\n");
  // The reply is read to close and only its status line is checked. The unparsable head is not
  // counted as a request.
  EXPECT_EQ(client.read_all().substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ClosedPort, RefusesConnections) {
  ClosedPort closed;
  RawClient client(closed.port());
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.connect_errno(), ECONNREFUSED);
  EXPECT_EQ(closed.origin(), "http://127.0.0.1:" + std::to_string(closed.port()));
}

TEST(StalledPort, ConnectionsNeverComplete) {
  StalledPort stalled;
  // Non-blocking, so connect returns at once, with 0 or EINPROGRESS, instead of waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(stalled.port());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
  pollfd p{fd, POLLOUT, 0};
  // poll returns 0 only when POLLOUT did not come within 500 ms, meaning the connection never
  // completed.
  EXPECT_EQ(::poll(&p, 1, 500), 0);  // still not connected after half a second
  ::close(fd);
}

}  // namespace
}  // namespace quillbox::test
