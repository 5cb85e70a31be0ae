// The start of proxy_host (tests/e2e/proxy_host_tool.cpp) on a harness
// node: its ready line is "ready state N", the services of the record it
// serves then (" pkg/svc=V" each) and ";".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "e2e/support/harness.h"

namespace hmtest {

// Whether line is proxy_host's ready line with state.
bool proxy_ready_line(const std::string &line, int state);
// Waits until proxy_host pid, started on node as name, has written its
// ready line with state (ready_line.h: its end ends the wait).
Ready wait_proxy_ready(const TestCluster &c, int node, const std::string &name, pid_t pid, int state,
                       std::chrono::milliseconds limit);

} // namespace hmtest
