// Polling targets: the request a node gets, the reading of its reply into
// the targets' reply lists, and the evaluation that reports and drops
// targets some interface could not reach.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_net_probe.h"
#include "config/discovery/cf_network.h"
#include "config/support/cf_fixture.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

uint32_t ip(const char *t)
{
    in_addr a;
    inet_pton(AF_INET, t, &a);
    return ntohl(a.s_addr);
}

struct Rec {
    cl *c = fx::new_cluster(1, "pt");
    ~Rec() { fx::free_cluster(c); }
    cf_node *node(uint32_t id)
    {
        cf_node *n = cf_lookup_node(c, id);
        return n != nullptr ? n : fx::add_node(c, id, ("n" + std::to_string(id)).c_str());
    }
    cf_net *net(uint32_t node_id, uint32_t id, const char *addr)
    {
        cf_node *n = node(node_id);
        cf_net *e = fx::add_net(n, id, ("eth" + std::to_string(id)).c_str(), addr);
        EXPECT_EQ(cf_private_add_to_sub_net(c, n, e, nullptr), 0);
        return e;
    }
    cf_polling_target *target(const char *subnet, const char *addr, uint32_t word = 0)
    {
        cf_sub_net *s = cf_lookup_sub_net(c, ip(subnet));
        auto *t = cf_append<cf_polling_target>(s->polling_targets);
        t->addr = ip(addr);
        t->word = word;
        return t;
    }
};

void reached(cf_polling_target *t, uint32_t node, uint32_t net)
{
    auto *d = cf_append<cf_netd>(t->nodeds);
    d->node_id = node;
    d->if_id = net;
}

TEST(PollingTargetRequest, EntriesOfTheNodesSubnetsFromTheAreaStart)
{
    Rec r;
    r.net(1, 1, "10.0.0.1");
    r.net(1, 2, "10.0.1.1");
    r.net(2, 2, "10.0.1.2"); // node 2 is not on 10.0.0.0
    for (const char *t : {"10.0.0.250", "10.0.0.251", "10.0.0.252"})
        r.target("10.0.0.0", t);
    r.target("10.0.1.0", "10.0.1.254");
    uint32_t len = 0, targets = 0;
    uint8_t *m = cf_build_ip_mon_req(r.c, r.node(2), &len, &targets);
    const uint32_t at = CF_IPM_FIXED + uint32_t(cf_local_hdr_length);
    EXPECT_EQ(len, at + 4 * 16) << "sized for every target of the record";
    EXPECT_EQ(hm_get_be32(m + 32), at);
    EXPECT_EQ(hm_get_be32(m + 36), 1u) << "the total less the subnet's three targets";
    EXPECT_EQ(hm_get_be32(m + 40), at + 4 * 16);
    EXPECT_EQ(hm_get_be32(m + 44), 0u);
    EXPECT_EQ(targets, 1u);
    EXPECT_EQ(hm_get_be32(m + at), ip("10.0.1.0"));
    EXPECT_EQ(hm_get_be32(m + at + 4), ip("10.0.1.2"));
    EXPECT_EQ(hm_get_be32(m + at + 8), ip("10.0.1.254"));
    EXPECT_EQ(hm_get_be32(m + at + 12), 0u);

    // The reply: result 2 records, result 1 does not.
    hm_put_be32(m + 12 + at, 2);
    ASSERT_EQ(cf_ip_mon_reply_read(r.c, r.node(2), m, len, nullptr), 0);
    cf_polling_target *t = cf_lookup_polling_target(cf_lookup_sub_net(r.c, ip("10.0.1.0")), ip("10.0.1.254"));
    ASSERT_EQ(t->nodeds.count, 1);
    EXPECT_EQ(reinterpret_cast<cf_netd *>(t->nodeds.first)->node_id, 2u);
    EXPECT_EQ(reinterpret_cast<cf_netd *>(t->nodeds.first)->if_id, 2u);
    hm_put_be32(m + 12 + at, 1);
    ASSERT_EQ(cf_ip_mon_reply_read(r.c, r.node(2), m, len, nullptr), 0);
    EXPECT_EQ(t->nodeds.count, 1);

    // Malformed replies record nothing.
    hm_put_be32(m + 12 + at, 2);
    struct Bad {
        const char *what;
        uint32_t off, value;
        size_t len;
    } bad[] = {
        {"count past the end", 36, 5, len},
        {"offset inside the fixed part", 32, 8, len},
        {"unknown target", at + 8, ip("10.0.1.9"), len},
        {"subnet the node is not on", at, ip("10.0.0.0"), len},
        {"cut short", 0, 0, at + 8},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        std::vector<uint8_t> copy(m, m + len);
        if (b.off != 0)
            hm_put_be32(copy.data() + b.off, b.value);
        errno = 0;
        EXPECT_EQ(cf_ip_mon_reply_read(r.c, r.node(2), copy.data(), b.len, nullptr), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(t->nodeds.count, 1);
    }
    hm_free(m);
}

TEST(PollingTargetEvaluation, MissedTargetsReportedAndDropped)
{
    struct Row {
        const char *what;
        uint32_t word; // CF_PT_PROPOSED or 0
        int flags;
        int result;
        const char *prefix;
        bool monitor_after;
    } rows[] = {
        {"configured", 0, 0, 0, "Node n1 did not receive an ICMP REPLY message on 10.0.0.1\nfrom the polling target "
                                "10.0.0.254\n",
         false},
        {"configured, checking", 0, CF_NQ_CHECK, -1, "Node n1 did not receive", true},
        {"report mode, checking", 0, CF_NQ_CHECK | CF_NQ_STRUCTURED, -1, "ERROR: Node n1 did not receive", true},
        {"proposed", CF_PT_PROPOSED, CF_NQ_CHECK, 0, "Warning: Node n1 did not receive", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Rec r;
        r.net(1, 1, "10.0.0.1");
        r.net(2, 1, "10.0.0.2");
        r.net(3, 1, "10.0.0.3");
        cf_sub_net *s = cf_lookup_sub_net(r.c, ip("10.0.0.0"));
        s->flags |= CF_SUB_NET_IP_MONITOR;
        cf_polling_target *t = r.target("10.0.0.0", "10.0.0.254", row.word);
        reached(t, 3, 1); // missed by n1 and n2
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_private_evaluate_polling_targets(r.c, 0, row.flags, nullptr), row.result);
        EXPECT_EQ(cap.count(row.prefix), 1);
        EXPECT_EQ(cap.count("did not receive an ICMP REPLY"), 2) << "one line per node";
        EXPECT_EQ(s->polling_targets.count, 0) << "removed once";
        EXPECT_EQ((s->flags & CF_SUB_NET_IP_MONITOR) != 0, row.monitor_after);
        EXPECT_EQ(r.c->verify_counts[CF_NET_ERROR_COUNT], row.flags & CF_NQ_STRUCTURED ? 2u : 0u);
    }
    // A target every interface reached stays, silently; a subnet without
    // targets keeps its monitoring.
    Rec r;
    r.net(1, 1, "10.0.0.1");
    r.net(2, 1, "10.0.1.2");
    cf_lookup_sub_net(r.c, ip("10.0.1.0"))->flags |= CF_SUB_NET_IP_MONITOR;
    reached(r.target("10.0.0.0", "10.0.0.254"), 1, 1);
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_private_evaluate_polling_targets(r.c, 0, CF_NQ_CHECK, nullptr), 0);
    EXPECT_EQ(cap.count("ICMP"), 0);
    EXPECT_EQ(cf_lookup_sub_net(r.c, ip("10.0.0.0"))->polling_targets.count, 1);
    EXPECT_TRUE(cf_lookup_sub_net(r.c, ip("10.0.1.0"))->flags & CF_SUB_NET_IP_MONITOR);
}

TEST(PollingTargetProbe, OldNodesRefuseBeforeAnythingIsSent)
{
    Rec r;
    r.node(1)->config_message_version = 33;
    r.node(2)->config_message_version = 23;
    hmtest::LogCapture cap;
    errno = 0;
    EXPECT_EQ(cf_private_probe_polling_targets(r.c, 0, 0, nullptr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(cap.count("does not support IP Monitoring. IP monitor probing will be disabled.\n"), 1);
}

} // namespace
