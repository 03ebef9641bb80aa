// The random numbers from which the installation's device id is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillbox {

// SipHash with `c` compression rounds and `d` finalisation rounds, 64-bit output, keyed by
// (k0, k1), with the standard initialisation and finalisation (the message length in the top
// byte of the last block).
uint64_t siphash(int c, int d, uint64_t k0, uint64_t k1, std::string_view message);

// SipHash-1-3.
inline uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view message) {
  return siphash(1, 3, k0, k1, message);
}

// The SipHash-1-3 hash of the current wall-clock time (nanoseconds since the Unix epoch as 16
// little-endian bytes; 0 before the epoch) under the calling thread's key pair. The pair is
// filled from the system's cryptographic random source on the thread's first call and its k0
// is increased by one (wrapping) after every call, so two calls never use the same keys. A
// random source that fails stops the process with "failed to generate random data".
uint64_t random_u64();

// 32 lowercase hexadecimal digits: two random_u64 values, each as 16 digits with leading zeros.
std::string make_device_id();

}  // namespace quillbox
