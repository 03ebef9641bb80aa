// SipHash and the device id.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

#include "app/random.h"

namespace quillbox {
namespace {

// The message 00 01 02 … (n − 1) under the key 00 01 … 0f, as in the reference vectors.
std::string counting(size_t n) {
  // Byte i holds the value i, which matches the reference inputs for the lengths used here, all at
  // most 63.
  std::string m;
  for (size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}
// The key bytes 00 to 0f read little-endian: bytes 00 to 07 give kK0 and bytes 08 to 0f give kK1.
constexpr uint64_t kK0 = 0x0706050403020100ULL;
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// The lengths 0, 1, 7, 8, 15, 16, 17 and 63 cover the empty message, a tail only, exact blocks,
// and blocks followed by a tail.
TEST(SipHashTest, TwoFourMatchesTheReferenceVectors) {
  // SipHash-2-4 with the same code path: proves the rounds, padding and finalisation.
  const std::vector<std::pair<size_t, uint64_t>> cases = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {17, 0x699ae9f52cbe4794ULL},
      {63, 0x958a324ceb064572ULL},
  };
  for (const auto& [n, expected] : cases) {
    SCOPED_TRACE(n);
    // siphash called directly with c = 2 and d = 4, the same code that siphash13 reaches with 1
    // and 3.
    EXPECT_EQ(siphash(2, 4, kK0, kK1, counting(n)), expected);
  }
}

// Runs through the siphash13 wrapper with the counting messages and with 16-byte timestamp
// messages, including zero, all-ones and one-bit keys.
TEST(SipHashTest, OneThreeMatchesIndependentlyComputedValues) {
  struct Case {
    uint64_t k0;
    uint64_t k1;
    std::string message;
    uint64_t expected;
  };
  // A 128-bit number below 2^64 as 16 little-endian bytes.
  auto le16 = [](uint64_t v) {
    std::string m(16, '\0');
    // Only the low eight bytes are filled; the upper eight stay zero, as wall_clock_nanos_le
    // writes them for times below 2^64 ns.
    for (int i = 0; i < 8; ++i) m[i] = static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
    return m;
  };
  // A fixed time, so the expected hashes do not depend on the clock.
  const uint64_t nanos = 1734321600123456789ULL;
  const std::vector<Case> cases = {
      {kK0, kK1, counting(0), 0xabac0158050fc4dcULL},
      {kK0, kK1, counting(1), 0xc9f49bf37d57ca93ULL},
      {kK0, kK1, counting(7), 0xd3927d989bb11140ULL},
      {kK0, kK1, counting(8), 0x369095118d299a8eULL},
      {kK0, kK1, counting(16), 0xcc4fdd1a7d908b66ULL},
      {kK0, kK1, counting(63), 0x9d199062b7bbb3a8ULL},
      // A timestamp message as random_u64 hashes it.
      {0x0123456789abcdefULL, 0xfedcba9876543210ULL, le16(nanos), 0x60409bf69d8b8e2eULL},
      {0, 0, le16(0), 0x76be999e3e25b2a0ULL},
      {~0ULL, 1, le16(nanos), 0xff90cf128c29e653ULL},
      {0, 1, le16(nanos), 0x526906ed55e843bcULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(siphash13(c.k0, c.k1, c.message), c.expected);
  }
}

TEST(RandomTest, DeviceIdIs32LowercaseHexDigits) {
  // regex_match must match the whole string, so this checks exactly 32 digits and no uppercase.
  const std::regex hex("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = make_device_id();
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  // All 20 ids must differ, which relies on random_u64 moving to a new k0 after every call.
  EXPECT_EQ(seen.size(), 20u);
}

// Eight calls on the test thread, then one first call on each of four fresh threads, each thread
// seeding its own keys.
TEST(RandomTest, CallsOnOneThreadAndOnOthersDiffer) {
  std::set<uint64_t> values;
  for (int i = 0; i < 8; ++i) values.insert(random_u64());
  for (int t = 0; t < 4; ++t) {
    // Each thread is joined before the next one starts, so only one thread inserts into the set at
    // a time.
    std::thread([&] { values.insert(random_u64()); }).join();
  }
  // 8 + 4 = 12, so every value must be distinct.
  EXPECT_EQ(values.size(), 12u);
}

}  // namespace
}  // namespace quillbox
