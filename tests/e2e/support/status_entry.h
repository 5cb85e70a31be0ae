// A node's status entries as a command reads them: through the
// status-database client in a process on the node, talking to the node's
// own running cluster daemon.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>
#include <utility>

#include "e2e/support/harness.h"

namespace hmtest {

// The value of node i's status entry (type, name); "" when the entry
// cannot be read (no daemon, no such entry, a client that fails or runs
// over limit).
std::string read_status_entry(TestCluster &c, int i, uint32_t type, const std::string &name,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

// The owner (global word 5) and state (word 6) of package pkg in node i's
// status entry (type 5); {~0, ~0} while it cannot be read.
std::pair<uint32_t, uint32_t> pkg_owner_state(TestCluster &c, int i, const std::string &pkg);

} // namespace hmtest
