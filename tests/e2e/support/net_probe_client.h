// A command's side of network probing between the configuration daemons
// of harness nodes, for the tests and the benchmark: requests of ops 26
// and 22 built from every node's entries, every node set up and its
// listening ports collected, then every node asked to probe at once from
// one process on a node of its own, and the pairs each node heard read
// from its answer. Every wait is bounded.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace hmtest {

class TestCluster;

// One address under test: the id of its node (the node's index + 1), the
// requester's id of the network, the IPv4 address (/24) and, once set up,
// the node's listening port for it.
struct ProbeEntry {
    uint32_t node, net;
    std::string ip;
    uint32_t port = 0;
};

struct ProbeRun {
    uint32_t version = 33;
    uint32_t duration_s = 5;
    uint32_t batch = 0;     // max_msgs_per_probe_sequence
    uint32_t batch_wait_s = 0;
    uint32_t probe_id = 1;
};

// An op-26 or op-22 request for node_id, every entry both a destination
// and a source.
std::vector<uint8_t> probe_request(uint32_t op, const std::string &host, uint32_t node_id,
                                   const std::vector<ProbeEntry> &entries, const ProbeRun &run);

struct ProbeAnswer {
    std::vector<uint8_t> reply;
    long ms = -1; // from the sending of the first request to this reply
};

// From a process on node `from` (host names known to every addressee):
// one authenticated session per request, the requests sent one right
// after the other, then every reply read within ms.
std::vector<ProbeAnswer> ask_all(TestCluster &c, int from, const std::vector<std::string> &addrs,
                                 const std::vector<std::vector<uint8_t>> &reqs, int ms);

// Sets up node `nodes[i]` (asked at control[i]) and fills the ports of
// its entries; false when a setup was not answered.
bool set_up_probing(TestCluster &c, int from, const std::vector<int> &nodes,
                    const std::vector<std::string> &control, const ProbeRun &run,
                    std::vector<ProbeEntry> *entries);
// Asks every node to probe at once.
std::vector<ProbeAnswer> probe_all(TestCluster &c, int from, const std::vector<int> &nodes,
                                   const std::vector<std::string> &control, const ProbeRun &run,
                                   const std::vector<ProbeEntry> &entries);

// (source node, source net, destination node, destination net) of each
// 80-byte record of an npa.
typedef std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> ProbePair;
std::set<ProbePair> probe_pairs(const std::vector<uint8_t> &npa);

} // namespace hmtest
