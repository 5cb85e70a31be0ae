// Probe messages and bookkeeping: the requests in both destination forms,
// the PPA word, the probe id, the readers of the set-up and probe replies,
// the destination order and the checks that queue what must be probed
// again.
#include "config/discovery/cf_net_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

struct Rec {
    cl *c = fx::new_cluster(1, "probe");
    ~Rec()
    {
        fx::free_cluster(c);
        require_self_probe = 0;
    }
    cf_net *net(uint32_t node, uint32_t id, const char *addr, uint32_t ppa = 1)
    {
        cf_node *n = cf_lookup_node(c, node);
        if (n == nullptr)
            n = fx::add_node(c, node, ("n" + std::to_string(node)).c_str());
        cf_net *e = fx::add_net(n, id, ("eth" + std::to_string(id)).c_str(), addr);
        e->net.ppa = htonl(ppa);
        e->net.mac_addr_length = htonl(6);
        for (int i = 0; i < 6; i++)
            e->net.hw_addr[i] = uint8_t(0x10 * node + i);
        return e;
    }
    cf_node *node(uint32_t id) { return cf_lookup_node(c, id); }
};

void hear(cl_list &l, uint32_t node, uint32_t net)
{
    auto *d = cf_append<cf_netd>(l);
    d->node_id = node;
    d->if_id = net;
}

cf_probe_set two_dests(Rec &r)
{
    cf_probe_set s;
    s.dst.resize(2);
    s.src.resize(1);
    cf_net *a = r.net(1, 1, "10.0.0.1"), *b = r.net(2, 1, "10.0.0.2");
    EXPECT_EQ(fill_out_probe_entry(r.node(1), a, &s.dst[0], &s.src[0], 0, nullptr), 0);
    EXPECT_EQ(fill_out_probe_entry(r.node(2), b, &s.dst[1], nullptr, 0, nullptr), 0);
    return s;
}

TEST(ProbeRequest, DestinationFormFollowsTheOldestVersion)
{
    for (uint32_t v : {16u, 17u}) {
        SCOPED_TRACE(v);
        Rec r;
        cf_probe_set s = two_dests(r);
        cf_np_params p{1, 5, 32, 1, 0x12340001};
        uint32_t len = 0;
        uint8_t *m = cf_build_net_probe_req(NET_PROBE_REQ, r.c, r.node(2), &s, &p, v, &len);
        const uint32_t at = CF_NP_FIXED + uint32_t(cf_local_hdr_length);
        EXPECT_EQ(len, at + 2 * 60 + 20) << "the length counts 60 bytes a destination in both forms";
        EXPECT_EQ(hm_get_be32(m), v);
        EXPECT_EQ(hm_get_be32(m + 32), 2u);
        EXPECT_EQ(hm_get_be32(m + 36), 2u);
        EXPECT_EQ(hm_get_be32(m + 40), at);
        EXPECT_EQ(hm_get_be32(m + 44), 2u);
        const uint32_t dlen = v == 16 ? 40 : 60;
        EXPECT_EQ(hm_get_be32(m + 48), at + 2 * dlen);
        EXPECT_EQ(hm_get_be32(m + 72), 0x12340001u);
        const uint8_t *d1 = m + at + dlen; // node 2's destination
        EXPECT_EQ(hm_get_be32(d1), 2u);
        EXPECT_EQ(hm_get_be32(d1 + 4), 1u);
        EXPECT_EQ(d1[12], 0x20);
        const uint32_t after_mac = v == 16 ? 24 : 44;
        EXPECT_EQ(hm_get_be32(d1 + after_mac), 6u);
        EXPECT_EQ(hm_get_be32(d1 + after_mac + 4), 0x0A000002u);
        EXPECT_EQ(hm_get_be32(d1 + after_mac + 8), 0xFFFFFF00u);
        const uint8_t *src = m + at + 2 * dlen;
        EXPECT_EQ(hm_get_be32(src + 12), 0x0A000001u);
        if (v == 16) {
            const uint8_t zero[40] = {};
            EXPECT_EQ(memcmp(m + len - 40, zero, 40), 0) << "the packed form leaves zeros at the end";
        }
        hm_free(m);
    }
}

TEST(ProbeRequest, PpaWordAndProbeId)
{
    Rec r;
    cf_net *e = r.net(1, 1, "10.0.0.1", 5);
    e->net.br_net_id = htonl(3);
    cf_np_dst d;
    ASSERT_EQ(fill_out_probe_entry(r.node(1), e, &d, nullptr, CF_NP_BR_NET, nullptr), 0);
    EXPECT_EQ(d.ppa, 0x03000005u);
    ASSERT_EQ(fill_out_probe_entry(r.node(1), e, &d, nullptr, 0, nullptr), 0);
    EXPECT_EQ(d.ppa, 5u);
    e->net.ppa = htonl(0x1000000);
    hmtest::LogCapture cap;
    EXPECT_EQ(fill_out_probe_entry(r.node(1), e, &d, nullptr, CF_NP_BR_NET, nullptr), -1);
    EXPECT_EQ(cap.count("too large to probe within its bridged net"), 1);

    EXPECT_EQ(get_net_probe_id(0) >> 16, uint32_t(getpid()) & 0xFFFF);
    const uint32_t id = cf_new_net_probe_id();
    EXPECT_EQ(id >> 16, uint32_t(getpid()) & 0xFFFF);
    EXPECT_NE(id & 0xFFFF, 0u);
}

std::vector<uint8_t> probe_reply(uint32_t format, uint32_t count, uint32_t len_of_each)
{
    std::vector<uint8_t> m(40 + count * len_of_each);
    hm_put_be32(m.data() + 32, 40);
    hm_put_be32(m.data() + 36, count);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *q = m.data() + 40 + i * len_of_each;
        hm_put_be32(q, format);
        hm_put_be32(q + 8, 2);
        hm_put_be32(q + 12, 1);
        if (len_of_each >= 44)
            hm_put_be32(q + 40, 0xABCD0001);
    }
    return m;
}

TEST(ProbeReply, FormatsCountsAndBounds)
{
    std::vector<cf_np_result> out;
    std::vector<uint8_t> m = probe_reply(1, 2, 40);
    ASSERT_EQ(cf_net_probe_reply_read(m.data(), m.size(), &out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].src_node_id, 2u);
    EXPECT_EQ(out[1].probe_id, 0u);
    EXPECT_EQ(memcmp(out[1].src_ip6, INVALID_IP6_ADDRESS, 16), 0);
    EXPECT_EQ(memcmp(out[1].dst_ip6, INVALID_IP6_ADDRESS, 16), 0);

    m = probe_reply(2, 1, 44);
    ASSERT_EQ(cf_net_probe_reply_read(m.data(), m.size(), &out), 0);
    EXPECT_EQ(out[0].probe_id, 0xABCD0001u);

    m = probe_reply(3, 0, 80);
    ASSERT_EQ(cf_net_probe_reply_read(m.data(), m.size(), &out), 0);
    EXPECT_TRUE(out.empty());

    struct Bad {
        const char *what;
        std::vector<uint8_t> msg;
    } bad[] = {
        {"results past the end", [] {
             auto b = probe_reply(3, 2, 80);
             b.resize(b.size() - 1);
             return b;
         }()},
        {"offset past the end", [] {
             auto b = probe_reply(3, 1, 80);
             hm_put_be32(b.data() + 32, 0xFFFFFFF0u);
             return b;
         }()},
        {"count overflow", [] {
             auto b = probe_reply(1, 1, 40);
             hm_put_be32(b.data() + 36, 0x80000000u);
             return b;
         }()},
        {"short", std::vector<uint8_t>(39)},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        errno = 0;
        EXPECT_EQ(cf_net_probe_reply_read(b.msg.data(), b.msg.size(), &out), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_TRUE(out.empty());
    }
}

TEST(SetupReply, PortsAndLostSynchronization)
{
    Rec r;
    cf_probe_set s = two_dests(r);
    uint32_t len = 0;
    uint8_t *m = cf_build_net_probe_req(NET_PROBE_SETUP_REQ, r.c, r.node(1), &s, nullptr, 33, &len);
    const uint32_t at = hm_get_be32(m + 40);
    hm_put_be32(m + at + 60 + 56, 4242); // node 2's port
    ASSERT_EQ(cf_net_probe_setup_reply_read(m, len, &s, 33, "n1", nullptr), 0);
    EXPECT_EQ(s.dst[0].port, 0u);
    EXPECT_EQ(s.dst[1].port, 4242u);

    hmtest::LogCapture cap;
    hm_put_be32(m + 44, 1); // one destination short
    EXPECT_EQ(cf_net_probe_setup_reply_read(m, len, &s, 33, "n1", nullptr), -1);
    EXPECT_EQ(cap.count("Lost synchronization during network probing on node n1\n"), 1);
    hm_put_be32(m + 44, 2);
    hm_put_be32(m + at + 60 + 4, 7); // another interface id
    EXPECT_EQ(cf_net_probe_setup_reply_read(m, len, &s, 33, "n1", nullptr), -1);
    EXPECT_EQ(cap.count("Lost synchronization for network probing on node n1\n"), 1);
    EXPECT_EQ(cf_net_probe_setup_reply_read(m, 100, &s, 33, "n1", nullptr), -1) << "entries outside the reply";
    hm_free(m);
}

TEST(ProbeOrder, RotatesToTheNodesOwnDestinations)
{
    for (uint32_t node : {2u, 4u}) {
        cf_probe_set s;
        for (uint32_t id : {1u, 1u, 2u, 3u}) {
            cf_np_dst d{};
            d.node_id = htonl(id);
            s.dst.push_back(d);
        }
        create_unique_probe_order(node, &s);
        std::vector<uint32_t> got;
        for (const cf_np_dst &d : s.dst)
            got.push_back(ntohl(d.node_id));
        EXPECT_EQ(got, node == 2 ? (std::vector<uint32_t>{2, 3, 1, 1}) : (std::vector<uint32_t>{1, 1, 2, 3}));
    }
}

TEST(ProbeChecks, SelfAndCrossChecksQueueWhatWasMissed)
{
    Rec r;
    cf_net *a = r.net(1, 1, "10.0.0.1");
    cf_net *b = r.net(2, 1, "10.0.0.2");
    cf_net *quiet = r.net(2, 2, "", 0); // PPA 0 and no address: never reported
    cf_net *looped = r.net(3, 1, "10.0.0.3");
    looped->flags |= CF_NET_LOOPED_LINK;
    r.net(4, 1, "10.0.0.4");
    // a heard itself and b; b heard itself but not a.
    for (cl_list *l : {&a->br_members, &a->sub_netds}) {
        hear(*l, 1, 1);
        hear(*l, 2, 1);
        hear(*l, 3, 1);
    }
    hear(b->br_members, 2, 1);
    hear(b->sub_netds, 2, 1);
    (void)quiet;
    // Node 4 heard itself: nothing to probe there.
    cf_net *d4 = cf_lookup_net(r.node(4), 1);
    hear(d4->br_members, 4, 1);
    hear(d4->sub_netds, 4, 1);
    cf_probe_set s;
    hmtest::LogCapture cap;
    ASSERT_EQ(check_full_net_probes(r.c, &s, 0, nullptr), 0);
    EXPECT_EQ(cap.count("n2 eth1 did not receive DLPI probe from n1 eth1.\n"), 1);
    EXPECT_EQ(cap.count("n2 eth1 10.0.0.2 did not receive UDP probe from n1 eth1 10.0.0.1.\n"), 1);
    EXPECT_EQ(cap.count("eth2"), 0) << "PPA 0 and no address";
    EXPECT_EQ(cap.count("from n3"), 0);
    EXPECT_EQ(cap.count("n3 eth1"), 0) << "looped links are not examined";
    ASSERT_EQ(s.dst.size(), 1u);
    EXPECT_EQ(ntohl(s.dst[0].node_id), 2u);
    ASSERT_EQ(s.src.size(), 1u);
    EXPECT_EQ(ntohl(s.src[0].node_id), 1u);
    EXPECT_FALSE(r.node(1)->flags & CF_NODE_NOT_PROBING);
    EXPECT_TRUE(r.node(3)->flags & CF_NODE_NOT_PROBING);
    EXPECT_TRUE(r.node(4)->flags & CF_NODE_NOT_PROBING);

    // Per node: the same findings, each node's own set.
    std::vector<cf_probe_set> sets;
    ASSERT_EQ(check_local_net_probes(r.c, &sets, 0, nullptr), 0);
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[0].dst.size(), 1u);
    EXPECT_EQ(sets[1].dst.size(), 0u);

    // A configured interface deaf to itself ends the checks once self
    // probes are required.
    b->flags |= CF_USER_SPECIFIED_NET;
    cl_list_delete_deep(&b->br_members);
    require_self_probe = 1;
    r.c->verify_counts[1] = 0;
    errno = 0;
    EXPECT_EQ(check_full_net_probes(r.c, &s, 0, nullptr), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    EXPECT_EQ(cap.count("n2 eth1 should not be included in configuration.\n"), 1);
    EXPECT_EQ(r.c->verify_counts[1], 1u);
}

} // namespace
