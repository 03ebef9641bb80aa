// The time from `chat` to its first streamed line over TLS on loopback, for the first request to
// a backend and for the second one, printed as medians (not a test):
//   build/<folder>/src/api/tests/api_reconnect_benchmark [rounds]
// Each round starts a new backend (the test server behind a TLS front with a certificate made at
// start), so its first request opens a new connection, and then sends a second chat:
//   kept    the backend keeps its connections, as a real one does: the second request goes out
//           on the connection the first one left;
//   closed  the backend closes every connection after its reply ("Connection: close"): the
//           second request makes a new TCP connection and TLS handshake (resuming the first's
//           TLS session), which is what every request did when no connection was kept.
// The two kinds of round alternate, so that the machine's load falls on both alike. The chat
// runs as the page's command does: through the headless shell's page probe, the command's task
// on the async runtime and the channel, to the moment the probe holds the first event.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/testing.h"
#include "api/tests/chat_page_app.h"
#include "test_server.h"
#include "tls_front.h"

namespace {

using namespace quillbox;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The chat page's application.
struct Harness {
  api::testing::ChatPageApp chat;

  // Milliseconds from the invoke to the first event on its channel; negative on a failure.
  double first_line_ms() {
    auto page = chat.desktop->page("chat").value();
    auto channel = page.channel();
    const auto start = Clock::now();
    auto reply =
        page.invoke("chat", Json{{"messages", Json::array()}, {"onEvent", channel.reference()}});
    if (!channel.wait_for(1, 20s)) return -1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto answer = reply.wait(20s);
    if (!answer || !answer->ok) return -1;
    page.reload();  // drop the page's records before the next chat
    return ms;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Round {
  double first = -1;
  double second = -1;
  size_t handshakes = 0;
};

Round run_round(Harness& h, bool kept) {
  test::TestServer server;
  api::TlsFront front(server.port());
  if (!front.ok()) return {};
  test::Reply reply = test::Reply(200)
                          .chunked()
                          .body(R"(data: {"choices":[{"delta":{"content":"Hello"}}]})"
                                "\n")
                          .body("data: [DONE]\n");
  if (!kept) reply.header("Connection", "close");
  server.on("POST", "/v1/chat", reply);
  api::testing::set_ca_file(front.ca_file());
  Round r;
  {
    api::testing::ScopedBackend backend(front.origin());
    r.first = h.first_line_ms();
    r.second = h.first_line_ms();
  }
  r.handshakes = front.handshakes();
  api::testing::set_ca_file(std::nullopt);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The TLS front writes to connections the client may have closed already.
  std::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  Harness h;
  run_round(h, true);  // warms up the client and the page
  std::vector<double> first[2], second[2];
  size_t handshakes[2] = {0, 0};
  for (int i = 0; i < rounds; ++i) {
    for (int kept = 0; kept < 2; ++kept) {
      Round r = run_round(h, kept == 1);
      if (r.first < 0 || r.second < 0) {
        std::fprintf(stderr, "round %d (%s): a chat failed\n", i + 1, kept ? "kept" : "closed");
        return 1;
      }
      first[kept].push_back(r.first);
      second[kept].push_back(r.second);
      handshakes[kept] += r.handshakes;
    }
  }
  std::printf(
      "chat to first streamed line over TLS on loopback, medians of %d alternating rounds\n",
      rounds);
  std::printf("  %-8s %12s %12s %18s\n", "backend", "first ms", "second ms", "TLS handshakes");
  const char* names[2] = {"closed", "kept"};
  for (int kept = 0; kept < 2; ++kept) {
    std::printf("  %-8s %12.2f %12.2f %18.1f\n", names[kept], median(first[kept]),
                median(second[kept]), static_cast<double>(handshakes[kept]) / rounds);
  }
  std::printf("  second request, kept / closed: %.2f\n", median(second[1]) / median(second[0]));
  return 0;
}
