// Fuzzes the readers of a node's network-probe replies: the probe reply
// (op 23), the set-up reply (op 27) against a set of two destinations and
// one IPv6 destination, and the polling-target reply (op 76) against a
// record of one node on one subnet with one target. The first byte picks
// the reader and, for the set-up reply, the message version; the rest is
// the reply as received. A refused reply leaves no result, no port and no
// reply-list entry; an accepted probe reply has no more results than the
// message can hold.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_net_probe.h"

namespace {

struct Record {
    cl c{};
    cf_node *n;
    cf_polling_target *t;
    Record()
    {
        n = cf_append<cf_node>(c.nodes);
        n->node.node_id = htonl(1);
        auto *e = cf_append<cf_net>(n->nets);
        e->net.if_id = htonl(1);
        e->net.subnet = htonl(0x0A000000);
        e->net.ip_addr = htonl(0x0A000001);
        auto *s = cf_append<cf_sub_net>(c.sub_nets);
        s->subnet = 0x0A000000;
        t = cf_append<cf_polling_target>(s->polling_targets);
        t->addr = 0x0A0000FE;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    const uint8_t *msg = data + 1;
    const size_t len = size - 1;
    if ((pick & 3) == 3) {
        static Record r;
        cl_list_delete_deep(&r.t->nodeds);
        errno = 0;
        int rc = cf_ip_mon_reply_read(&r.c, r.n, msg, len, nullptr);
        if (rc != 0 && (errno != EPROTO || r.t->nodeds.count != 0))
            abort();
        if (rc == 0 && size_t(r.t->nodeds.count) * CF_IPM_ENTRY_LEN > len)
            abort();
        return 0;
    }
    if (pick & 1) {
        std::vector<cf_np_result> out;
        errno = 0;
        int rc = cf_net_probe_reply_read(msg, len, &out);
        if (rc != 0 && (errno != EPROTO || !out.empty()))
            abort();
        if (rc == 0 && out.size() * CF_NP_RESULT_V1_LEN > len)
            abort();
        return 0;
    }
    cf_probe_set s;
    s.dst.resize(2);
    s.dst6.resize(1);
    s.dst[0].node_id = 0x01000000;
    s.dst[1].node_id = 0x02000000;
    s.dst6[0].node_id = 0x01000000;
    errno = 0;
    int rc = cf_net_probe_setup_reply_read(msg, len, &s, (pick & 2) ? 16 : 33, "fuzz", nullptr);
    if (rc != 0 && (errno != EPROTO || s.dst[0].port != 0 || s.dst[1].port != 0 || s.dst6[0].port != 0))
        abort();
    return 0;
}
