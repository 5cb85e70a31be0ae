// Waiting in tests: poll a condition until a deadline, never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace hmtest {

// Polls pred every step until it is true (returns true) or limit has passed
// (returns false).
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()> &pred,
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

} // namespace hmtest
