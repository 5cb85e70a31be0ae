// What the nodes answer to the three cluster-level checks of the
// configuration commands, through each check's judging: the file
// comparison, the activation protection, the master script. Input: the
// first byte picks the check (low two bits), the error mode (bit 2) and
// the structured output (bit 3); then one answer after another, each a node
// id byte (the cluster has nodes 1 to 3, any other id is unknown), a status
// byte and a length byte followed by that many bytes of output (NUL bytes
// allowed), at most eight answers. An output is allocated exactly as long
// as it came, without a NUL behind it. Whatever came, nothing may crash,
// leak or read past a length; a check ends 0 or -1, and counts no more
// errors and warnings than there are lines and answers.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cmd/cmd_checks.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_rexec.h"
#include "config/discovery/cf_network.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

namespace {

constexpr size_t kAnswersMax = 8;

cl *make_cluster()
{
    cl *c = static_cast<cl *>(hm_alloc(sizeof(cl)));
    c->cluster.cluster_id = htonl(7);
    snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "c1");
    for (uint32_t i = 1; i <= 3; i++) {
        cf_node *n = cf_append<cf_node>(c->nodes);
        n->node.node_id = htonl(i);
        snprintf(n->node.node_name, sizeof n->node.node_name, "n%u", i);
    }
    return c;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cl_clog_suspend_global_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t modes = data[0];
    std::vector<cmd_output> out;
    size_t lines = 0;
    for (size_t at = 1; at + 3 <= size && out.size() < kAnswersMax;) {
        cmd_output o{};
        o.node_id = data[at];
        o.status = data[at + 1];
        size_t len = data[at + 2];
        at += 3;
        if (len > size - at)
            len = size - at;
        o.output_length = int(len);
        if (len > 0) {
            o.output = static_cast<char *>(hm_alloc(len));
            memcpy(o.output, data + at, len);
            for (size_t i = 0; i < len; i++)
                if (data[at + i] == '\n')
                    lines++;
            lines++;
        }
        at += len;
        out.push_back(o);
    }
    zoption = (modes >> 3) & 1;
    const int error_mode = (modes >> 2) & 1;
    cl *c = make_cluster();
    int rc;
    switch (modes & 3) {
    case 0:
        rc = cmd_judge_file_consistency(c, out.data(), int(out.size()), error_mode, "LINE", "LIST", nullptr);
        break;
    case 1:
        rc = cmd_judge_vg_protection(c, out.data(), int(out.size()), error_mode, "/etc/lvm/lvm.conf", nullptr);
        break;
    default:
        rc = cmd_judge_cluster_params(c, out.data(), int(out.size()), "LINE", nullptr);
        break;
    }
    if (rc != 0 && rc != -1)
        __builtin_trap();
    if (c->verify_counts[CF_ERROR_COUNT] + c->verify_counts[CF_WARNING_COUNT] > lines + out.size())
        __builtin_trap();
    zoption = 0;
    for (cmd_output &o : out)
        hm_free(o.output);
    cf_destroy_cluster(&c);
    return 0;
}
