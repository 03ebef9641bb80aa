// The real time limits, which make these tests wait (CTest label "slow").
#include <gtest/gtest.h>

#include <chrono>

#include "api/http_client.h"
#include "api/testing.h"
#include "test_server.h"

namespace quillbox::api {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TestServer;

constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";

// The real 20-second limit against a backend that accepts and never answers.
TEST(HttpClientSlow, NeverAnsweringBackendIsOfflineAfterTwentySeconds) {
  TestServer server;
  server.on("GET", "/v1/me", Reply::never());
  testing::ScopedBackend backend(server.origin());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_json(api_request(Method::Get, "/v1/me", kDevice, std::nullopt)).error(),
            offline_error());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 40s);
}

// The 10-second connect timeout, with a limit that would otherwise allow longer.
TEST(HttpClientSlow, ConnectionThatNeverCompletesIsOfflineAfterTenSeconds) {
  test::StalledPort stalled;
  testing::ScopedBackend backend(stalled.origin(), {.json = 60s, .sign_out = 5s});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_json(api_request(Method::Get, "/v1/me", kDevice, std::nullopt)).error(),
            offline_error());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 30s);
}

}  // namespace
}  // namespace quillbox::api
