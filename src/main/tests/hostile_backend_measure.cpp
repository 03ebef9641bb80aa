// Prints figures of the program against backends that send endless bodies (not a test: it
// measures, and the reader compares the figures with the goals):
//   - the peak resident memory above the idle size while get_account, start_sign_in and chat
//     are answered by bodies that never end (the goal is under 50 MB);
//   - the time from stop_chat to the chat's answer while a failing chat reply streams an
//     endless error body (the goal is at most 100 ms).
// The program runs on the headless shell over a simulated desktop; the backend is a loopback
// test server. Usage: main_hostile_backend_measure [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/testing.h"
#include "main/tests/command_harness.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quillbox::test::Handler;
using quillbox::test::RecordedRequest;
using quillbox::test::Reply;
using quillbox::test::Responder;
using quillbox::test::TestServer;
using quillbox::testing::CommandHarness;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in MB ("VmRSS", "VmHWM"; the file gives KiB).
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
  }
  return -1.0;
}

// Lets VmHWM start again from the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Handler endless(int status, std::string piece, std::chrono::milliseconds pause = 0ms) {
  return [status, piece, pause](const RecordedRequest&, Responder& out) {
    out.close();
    if (!out.write("HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n\r\n")) {
      return;
    }
    while (out.write(piece)) {
      if (pause.count() > 0 && !out.sleep(pause)) return;
    }
  };
}

Json chat_args(quillbox::shell::headless::PageProbe& page) {
  return Json{{"messages", Json::parse(R"([{"role":"user","content":"Hi"}])")},
              {"onEvent", page.channel().reference()}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  TestServer server;
  server.on("GET", "/v1/me", endless(200, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"));
  server.on("POST", "/v1/link/start", endless(200, R"({"code":"aaaaaaaaaaaaaaaaaaaaaaaaa)"));
  server.on("POST", "/v1/chat", endless(200, "data: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"));
  CommandHarness::Options options;
  options.api_origin = server.origin();
  auto started = CommandHarness::start(options);
  if (!started) {
    std::fprintf(stderr, "cannot start the program: %s\n", started.error().message.c_str());
    return 1;
  }
  std::unique_ptr<CommandHarness> harness = std::move(started).value();
  auto page = harness->chat_page();

  // Idle: the program started, its client made by one ordinary request.
  TestServer idle_server;
  idle_server.on("GET", "/v1/me", Reply::json(200, R"({"email":"a@b.c"})"));
  quillbox::api::testing::set_api_base(idle_server.origin());
  (void)page.invoke("get_account").wait(10000ms);
  quillbox::api::testing::set_api_base(server.origin());
  const double idle = status_mb("VmRSS");
  reset_peak();

  struct Case {
    const char* name;
    const char* command;
  };
  const Case cases[] = {{"get_account, endless 200 body", "get_account"},
                        {"start_sign_in, endless 200 body", "start_sign_in"},
                        {"chat, endless 200 body without a line feed", "chat"}};
  std::printf("idle resident memory: %.1f MB\n", idle);
  for (const Case& c : cases) {
    reset_peak();
    const auto began = Clock::now();
    int answered = 0;
    for (int i = 0; i < rounds; ++i) {
      Json args = std::string(c.command) == "chat" ? chat_args(page) : Json::object();
      answered += page.invoke(c.command, args).wait(30000ms).has_value();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("%-45s %d/%d answered, %.2f s each, peak %.1f MB above idle\n", c.name, answered,
                rounds, seconds / rounds, status_mb("VmHWM") - idle);
  }

  // Several at once: every backend call in flight together.
  reset_peak();
  {
    std::vector<quillbox::shell::headless::PendingReply> pending;
    for (int i = 0; i < 4; ++i) {
      pending.push_back(page.invoke("get_account"));
      pending.push_back(page.invoke("start_sign_in"));
    }
    int answered = 0;
    for (auto& p : pending) answered += p.wait(30000ms).has_value();
    std::printf("%-45s %d/%zu answered, peak %.1f MB above idle\n", "8 endless replies at once",
                answered, pending.size(), status_mb("VmHWM") - idle);
  }

  // stop_chat against a failing reply whose error body never ends (a piece every 10 ms, so
  // the size bound is not what ends it).
  server.on("POST", "/v1/chat", endless(503, "{\"error\":", 10ms));
  std::vector<double> latencies;
  for (int i = 0; i < rounds; ++i) {
    const size_t before = server.request_count();
    auto reply = page.invoke("chat", chat_args(page));
    server.wait_for_requests(before + 1, 10000ms);
    std::this_thread::sleep_for(50ms);  // the error body is streaming
    const auto stop = Clock::now();
    (void)page.invoke("stop_chat").wait(10000ms);
    if (!reply.wait(10000ms)) {
      std::printf("chat not answered after stop_chat\n");
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stop).count());
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    std::printf(
        "stop_chat to the chat's answer, endless error body: median %.1f ms, max %.1f ms "
        "(%zu rounds)\n",
        latencies[latencies.size() / 2], latencies.back(), latencies.size());
  }
  std::printf("peak resident memory above idle over the whole run: %.1f MB\n",
              status_mb("VmHWM") - idle);
  server.stop();
  idle_server.stop();
  return 0;
}
