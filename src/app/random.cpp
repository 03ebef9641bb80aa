/*
 * Makes random 64-bit values by hashing the wall-clock time with SipHash-1-3 under a thread-local
 * key pair, and builds device ids from two such values. random_u64 seeds the calling thread's keys
 * from getrandom on its first call, then adds one to k0 after every call, so successive calls on a
 * thread hash under different keys. The clock bytes come from wall_clock_nanos_le. A random source
 * that fails ends the process through panic.
 */
#include "app/random.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "app/panic.h"

namespace quillbox {

namespace {

// b must lie in 1..63, because b = 0 would shift by 64, which is undefined; the callers pass only
// 13, 16, 17, 21 and 32.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  // One SipRound, the fixed add, rotate and xor sequence; siphash runs it c times per block and d
  // times to finish.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Reads n bytes (n at most 8) as a little-endian word, so bytes 01 02 give 0x0201; n = 0 gives 0
// and reads nothing.
uint64_t load_le(const unsigned char* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

struct ThreadKeys {
  bool filled = false;
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// Each thread has its own keys, so no lock is needed and every thread seeds separately on its
// first call.
thread_local ThreadKeys t_keys;

// getrandom may return fewer bytes than asked, so the loop continues until len bytes are in; EINTR
// retries, and any other error panics.
void fill_from_os(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("failed to generate random data");
    }
    got += static_cast<std::size_t>(n);
  }
}

// Nanoseconds since 1970-01-01 00:00:00 UTC as a 128-bit little-endian integer; zero when the
// clock reads earlier than that.
void wall_clock_nanos_le(unsigned char out[16]) {
  // 128 bits, so seconds times 10^9 cannot overflow.
  __extension__ typedef unsigned __int128 u128;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  u128 nanos = 0;
  // A negative second count, meaning a time before the epoch, leaves nanos at 0.
  if (ts.tv_sec >= 0) {
    nanos = static_cast<u128>(ts.tv_sec) * 1000000000u + static_cast<u128>(ts.tv_nsec);
  }
  // Byte i holds bits 8i to 8i+7; for any time below 2^64 ns the upper eight bytes are zero.
  for (int i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(nanos >> (8 * i));
}

}  // namespace

uint64_t siphash(int c, int d, uint64_t k0, uint64_t k1, std::string_view message) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t len = message.size();
  // len rounded down to a multiple of 8: len 17 gives 16 whole bytes and a one-byte tail.
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    uint64_t m = load_le(bytes + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // The last block holds len mod 256 in its top byte and the tail bytes below it; for random_u64's
  // 16 bytes this is 0x10 << 56 with no tail.
  uint64_t last = (uint64_t{len} & 0xff) << 56;
  // When len is a multiple of 8, this reads zero bytes, so the pointer at the end of the message
  // is never dereferenced.
  last |= load_le(bytes + whole, len % 8);
  s.v3 ^= last;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  // Xoring 0xff into v2 starts finalisation; the d rounds follow.
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t random_u64() {
  // Runs only on this thread's first call.
  if (!t_keys.filled) {
    unsigned char buf[16];
    fill_from_os(buf, sizeof buf);
    // k0 comes from buffer bytes 0 to 7 and k1 from bytes 8 to 15.
    t_keys.k0 = load_le(buf, 8);
    t_keys.k1 = load_le(buf + 8, 8);
    t_keys.filled = true;
  }
  const uint64_t k0 = t_keys.k0;
  const uint64_t k1 = t_keys.k1;
  // Only k0 changes, and the hash below uses the value from before the increment; k1 stays fixed
  // for the thread's life.
  t_keys.k0 = k0 + 1;  // unsigned: wraps at 2^64

  unsigned char message[16];
  wall_clock_nanos_le(message);
  return siphash13(k0, k1, std::string_view(reinterpret_cast<const char*>(message), 16));
}

std::string make_device_id() {
  const uint64_t first = random_u64();
  const uint64_t second = random_u64();
  char text[33];
  // Each value becomes 16 lowercase digits padded with zeros; the buffer's 33rd byte holds the
  // terminator, which the returned string leaves out.
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(second));
  return std::string(text, 32);
}

}  // namespace quillbox
