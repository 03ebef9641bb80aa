// Waiting in tests: a condition asked again and again until it holds or a bound has passed.
#pragma once

#include <chrono>
#include <functional>

namespace quillbox::testing {

// Generous: a wait ends as soon as what it waits for happens, so its bound matters only when
// the thing never comes.
inline constexpr std::chrono::milliseconds kPollLimit{20000};
inline constexpr std::chrono::milliseconds kPollInterval{10};

// Asks `done` at once and then every `every` until it answers true (true) or `limit` has passed
// (false). The last question is asked once the bound has passed, so a condition that comes
// true just at the bound is still seen.
bool poll_until(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = kPollLimit,
                std::chrono::steady_clock::duration every = kPollInterval);

}  // namespace quillbox::testing
