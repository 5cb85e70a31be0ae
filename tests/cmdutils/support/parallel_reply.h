// The command server's reply to a parallel start or halt of a multi-node
// package, as the scripted server sends it: a yo reply (style 1) whose
// top "cmd_error", one package map with its "pkg_error", and one map per
// node answer ("node_id", "status", "node_pkg_error").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hmtest {

struct ParallelNodeAnswer {
    uint32_t id;
    int status, error;
};

std::string parallel_reply(int cmd_error, const char *pkg, int pkg_error,
                           const std::vector<ParallelNodeAnswer> &nodes);

} // namespace hmtest
