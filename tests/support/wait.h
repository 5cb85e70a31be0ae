// Waiting in tests: poll a condition until a deadline, never a fixed sleep.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace hmtest {

// Polls pred every step until it is true (returns true) or limit has passed
// (returns false).
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()> &pred,
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

// True once the child pid has ended, within limit. The child is not
// reaped: its pid stays reserved until the caller's waitpid.
bool child_ended_within(pid_t pid, std::chrono::milliseconds limit);

} // namespace hmtest
