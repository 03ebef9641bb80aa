// The sign-out's real 5-second limit against a backend that never answers (CTest label "slow").
#include "api/account.h"
#include "api/tests/api_fixture.h"

namespace quillbox::api::tests {
namespace {

class RealLimitsTest : public ApiTest {
 protected:
  testing::TimeLimits limits() const override { return {}; }
};

TEST_F(RealLimitsTest, SignOutGivesUpAfterFiveSeconds) {
  server_.on("POST", "/v1/signout", Reply::never());
  sim().set_stored_token("tok");
  auto start = std::chrono::steady_clock::now();
  sign_out(app(), state());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 20s);
  EXPECT_EQ(sim().stored_token(), std::nullopt);
  EXPECT_TRUE(page().wait_event("account-changed"));
}

}  // namespace
}  // namespace quillbox::api::tests
