// Scripted formations for the membership tests.
#pragma once

#include <stdint.h>

#include <vector>

#include "cm2/support/cm2_node.h"

namespace cm2test {

// Peers join the local coordinator in three heartbeats each (two of their
// own, then echoes); every peer echoes the local heartbeat until the local
// node is at `until` (bounded). True when it got there.
bool join_and_echo(Cm2Node &t, const std::vector<uint32_t> &peers, uint32_t until);
// Echo rounds only.
bool echo_until(Cm2Node &t, const std::vector<uint32_t> &peers, uint32_t until, int rounds = 30);

} // namespace cm2test

namespace cm2test {
// n echo rounds from the peers in STABLE or later (each lets the coordinator
// advance the safety sequence once); the clock moves step_usec before each.
void safety_rounds(Cm2Node &t, const std::vector<uint32_t> &peers, int n, uint64_t step_usec = 0);
} // namespace cm2test
