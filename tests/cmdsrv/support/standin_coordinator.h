// A stand-in package coordinator for command-server tests: binds remote
// port 2 in this process, names the local node the coordinator, records
// each command it receives and answers it with a chosen reply.
#pragma once

#include <stdint.h>

#include <vector>

struct cl_event_queue;

namespace hmtest {

class StandinCoordinator {
  public:
    // Binds remote port 2 (group messaging must run) and sets
    // pkg_coordinator to node.
    explicit StandinCoordinator(uint32_t node);
    ~StandinCoordinator();
    // The reply to the next commands (a package-manager reply).
    std::vector<uint8_t> reply;
    std::vector<std::vector<uint8_t>> commands;
    std::vector<uint32_t> senders;

  private:
    cl_event_queue *queue_;
};

} // namespace hmtest
