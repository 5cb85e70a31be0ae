// Status database values (passthru containers) as the cluster daemon and
// the assistant daemons publish them, built word by word for the tests,
// benchmarks and fuzz seeds of the status appliers and the status proxy.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "lcomm/sdbapi_msg.h"

namespace sv {

// A container of gsize global bytes and n items of isize bytes; words are
// set big-endian at byte offsets.
class Value {
public:
    Value(uint32_t gsize, uint32_t n, uint32_t isize);
    Value &g(uint32_t off, uint32_t v);
    Value &gtext(uint32_t off, const std::string &text);
    Value &gbytes(uint32_t off, const void *p, uint32_t len);
    Value &item(uint32_t i, uint32_t off, uint32_t v);
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    std::vector<uint8_t> &bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t goff_ = 0;
    std::vector<uint32_t> ioff_;
};

struct NodeState {
    uint32_t node, state;
};
// CLUSTER_STATUS_NAME: incarnation, coordinator, items of version 3 (state
// 1 up, else down).
Value cluster_status(uint32_t incarnation, uint32_t coordinator, std::initializer_list<NodeState> nodes);
// CM_STATUS_NAME: membership states.
Value cm_status(std::initializer_list<NodeState> nodes);

struct PkgNode {
    uint32_t node, local_flags, state;
};
// A package entry of version 5: owner, state, global flags and one item
// per node.
Value pkg_status(uint32_t owner, uint32_t state, uint32_t global, std::initializer_list<PkgNode> nodes,
                 uint32_t version = 5);
// Interface entry (version, status, optional local-switch pair).
Value if_status(uint32_t version, uint32_t status, const std::string &a = "", const std::string &b = "");
// IPv4 address entry (address in dotted text).
Value ip_status(const std::string &addr, uint32_t pkg_id, uint32_t status);
// Service entry of version 3.
Value service_status(uint32_t status, uint32_t pid = 0, uint32_t limit = 0, uint32_t count = 0);
// Subnet entry.
Value subnet_status(uint32_t if_id, uint32_t status);

// An entry over v's bytes.
cf_status_entry entry(uint32_t node, uint32_t type, const char *name, const Value &v);

} // namespace sv
