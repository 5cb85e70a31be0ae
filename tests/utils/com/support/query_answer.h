// Builds CL_QUERY_ACK answers as a configuration daemon of a given answer
// version writes them, for the query-reader tests and the test server that
// plays the configuration daemon on harness nodes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace hmtest {

struct QueryMember {
    std::string name;
    uint32_t node_id = 0;
    uint32_t status = 0;
};

struct QueryAnswer {
    uint32_t version = 33;
    uint32_t min_version = 5;
    uint32_t op = 3;
    uint32_t cluster_id = 0;
    uint32_t config_version = 0;
    uint32_t status = 0x1;
    std::string cluster_name = "UNUSED";
    std::string node_name = "alpha";
    std::string os_release = "Linux 6.1.0";
    float release_float = 12.2f;
    uint32_t node_id = 0;
    uint32_t incarnation = 0;
    std::string release = "A.12.20.00";
    std::string arch = "x86_64", distro = "Debian", distro_release = "12", description = "Debian 12";
    uint32_t boot_time = 0;
    std::string patch = "";
    std::vector<QueryMember> members; // in configuration order
    bool with_member_list = true;     // false: the oldest 168-byte answer
};

// The answer's bytes: the fixed part its version has, then the texts and
// the member entries, each text padded to 4 bytes.
std::vector<uint8_t> build_query_answer(const QueryAnswer &a);

// GENERIC_ACK (44 bytes) acknowledging op with error (status 1 unless the
// error is 0 or 126).
std::vector<uint8_t> build_generic_ack(uint32_t acked_op, uint32_t error);

// VERSION_ACK (40 bytes) echoing the version and op of a request.
std::vector<uint8_t> build_version_ack(uint32_t echoed_version, uint32_t echoed_op,
                                       uint32_t version = 33, uint32_t min_version = 33);

} // namespace hmtest
