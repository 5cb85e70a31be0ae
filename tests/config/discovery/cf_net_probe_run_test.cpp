// Full, additive and local probing against scripted daemons: each node's
// daemon "receives" every probe its set names unless the script drops the
// pair, answers busy, or adds a result naming a node the record lacks.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_net_probe.h"
#include "config/discovery/cf_network.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

using Pair = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>; // rx node, rx if, tx node, tx if

struct Script {
    std::set<Pair> dropped;       // never arrives
    uint32_t busy_node = 0;       // answers every setup with EBUSY
    bool bogus = false;           // adds a result from node 99
    std::map<uint32_t, int> sends; // per node
    std::set<std::pair<uint32_t, uint32_t>> first_dsts; // destinations of the first cycle
    std::map<uint32_t, std::vector<cf_np_result>> pending;
    time_t clock = 1000;
    int sleeps = 0;
    unsigned max_sleep = 0, min_sleep = 99;
};
Script *sc = nullptr;

int f_setup(void *, cl *, cf_node *n, cf_probe_set *, uint32_t, cl_clogh *)
{
    if (ntohl(n->node.node_id) == sc->busy_node) {
        errno = EBUSY;
        return -1;
    }
    return 0;
}

cf_np_result result(const cf_np_src &s, const cf_np_dst &d, bool ip)
{
    cf_np_result r{};
    r.format = 3;
    r.src_node_id = ntohl(s.node_id);
    r.src_net_id = ntohl(s.net_id);
    r.dst_node_id = ntohl(d.node_id);
    r.dst_net_id = ntohl(d.net_id);
    r.src_ppa = ip ? CF_NP_IP_PROBE_PPA : s.ppa;
    r.dst_ppa = ip ? CF_NP_IP_PROBE_PPA : d.ppa;
    r.src_ip = ip ? ntohl(s.ip) : 0xFF000000u;
    r.dst_ip = ip ? ntohl(d.ip) : 0xFF000000u;
    memcpy(r.src_ip6, INVALID_IP6_ADDRESS, 16);
    memcpy(r.dst_ip6, INVALID_IP6_ADDRESS, 16);
    return r;
}

int f_send(void *, cl *, cf_node *n, const cf_np_params *p, const cf_probe_set *s, uint32_t, cl_clogh *)
{
    const uint32_t me = ntohl(n->node.node_id);
    EXPECT_NE(p->probe_id & 0xFFFF, 0u);
    if (++sc->sends[me] == 1)
        for (const cf_np_dst &d : s->dst)
            sc->first_dsts.insert({ntohl(d.node_id), ntohl(d.net_id)});
    auto &out = sc->pending[me];
    out.clear();
    for (const cf_np_dst &d : s->dst) {
        if (ntohl(d.node_id) != me)
            continue;
        for (const cf_np_src &src : s->src) {
            if (sc->dropped.count({me, ntohl(d.net_id), ntohl(src.node_id), ntohl(src.net_id)}))
                continue;
            out.push_back(result(src, d, false));
            if (d.ip != 0 && src.ip != 0)
                out.push_back(result(src, d, true));
        }
    }
    if (sc->bogus && !out.empty()) {
        cf_np_result r = out.front();
        r.src_node_id = 99;
        out.push_back(r);
    }
    return 0;
}

int f_recv(void *, cf_node *n, uint32_t wait_s, std::vector<cf_np_result> *out, cl_clogh *)
{
    EXPECT_GE(wait_s, 60u);
    *out = sc->pending[ntohl(n->node.node_id)];
    return 0;
}

void f_shutdown(void *, cl *c, cl_clogh *)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        n->flags &= ~CF_NODE_NOT_PROBING;
}
time_t f_now(void) { return sc->clock; }
void f_sleep(unsigned s)
{
    sc->sleeps++;
    sc->max_sleep = std::max(sc->max_sleep, s);
    sc->min_sleep = std::min(sc->min_sleep, s);
    sc->clock += s;
}

const cf_probe_ops fake = {f_setup, f_send, f_recv, f_shutdown, f_now, f_sleep};

struct Rec {
    cl *c = fx::new_cluster(1, "probe");
    Script s;
    hmtest::LogCapture cap;
    Rec()
    {
        sc = &s;
        cf_set_probe_ops_for_test(&fake, nullptr);
    }
    ~Rec()
    {
        cf_set_probe_ops_for_test(nullptr, nullptr);
        fx::free_cluster(c);
        sc = nullptr;
    }
    cf_node *node(uint32_t id, const char *name)
    {
        cf_node *n = fx::add_node(c, id, name);
        n->config_message_version = 33;
        snprintf(n->os_release, sizeof n->os_release, "Linux");
        return n;
    }
    cf_net *net(cf_node *n, uint32_t id, const char *addr, uint32_t ppa = 1)
    {
        cf_net *e = fx::add_net(n, id, ("eth" + std::to_string(id)).c_str(), addr);
        e->net.ppa = htonl(ppa);
        e->net.mac_addr_length = htonl(6);
        e->net.hw_addr[5] = uint8_t(ntohl(n->node.node_id) * 16 + id);
        return e;
    }
    // Three nodes on one subnet.
    void three()
    {
        for (uint32_t i = 1; i <= 3; i++)
            net(node(i, ("n" + std::to_string(i)).c_str()), 1, ("10.0.0." + std::to_string(i)).c_str());
    }
    cf_net *get(uint32_t node, uint32_t id) { return cf_lookup_net(cf_lookup_node(c, node), id); }
};

TEST(FullProbing, CyclesUntilConfirmedOrSixthAndSelfProbeLate)
{
    {
        Rec r;
        r.three();
        ASSERT_EQ(cf_private_probe_network(r.c, CF_EV_FULL_PROBE, 0, nullptr), 0);
        EXPECT_EQ(r.s.sends[1], 1) << "all confirmed in the first cycle";
        for (uint32_t i = 1; i <= 3; i++) {
            EXPECT_EQ(r.get(i, 1)->sub_netds.count, 3);
            EXPECT_EQ(r.get(i, 1)->br_members.count, 3);
        }
        EXPECT_EQ(cf_private_evaluate_network_probing(r.c, CF_EV_FULL_PROBE, 0, nullptr), 0);
        EXPECT_EQ(r.c->br_nets.count, 1);
    }
    {
        Rec r;
        r.three();
        r.s.dropped.insert({2, 1, 1, 1}); // n2 never hears n1
        ASSERT_EQ(cf_private_probe_network(r.c, CF_EV_FULL_PROBE, 0, nullptr), 0) << "unconfirmed pairs still succeed";
        EXPECT_EQ(r.s.sends[1], 6);
        EXPECT_EQ(r.s.sends[3], 1) << "a node not needed sits the later cycles out";
        EXPECT_EQ(r.cap.count("Retrying network probe due to non-uniform connections\n"), 5);
        EXPECT_EQ(cf_lookup_ip_conn(r.get(2, 1), 1, 1), nullptr);
    }
    // A configured interface deaf to itself fails in the fifth cycle, in
    // each of two probings of one process.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Rec r;
        r.three();
        r.get(2, 1)->flags |= CF_USER_SPECIFIED_NET;
        r.s.dropped.insert({2, 1, 2, 1});
        errno = 0;
        EXPECT_EQ(cf_private_probe_network(r.c, CF_EV_FULL_PROBE, 0, nullptr), -1);
        EXPECT_EQ(errno, EHOSTUNREACH);
        EXPECT_EQ(r.s.sends[2], 5);
        EXPECT_EQ(r.cap.count("n2 eth1 should not be included in configuration.\n"), 1);
    }
}

TEST(Probing, NodesSortedByNameAndOldNodesRefused)
{
    Rec r;
    cf_node *c = r.node(3, "c");
    cf_node *a = r.node(1, "a");
    cf_node *b = r.node(2, "b");
    for (cf_node *n : {a, b, c})
        r.net(n, 1, ("10.0.0." + std::to_string(ntohl(n->node.node_id))).c_str());
    ASSERT_EQ(cf_private_probe_network(r.c, 0x2, 0, nullptr), 0);
    std::string order;
    for (cf_node *n : cf_each<cf_node>(r.c->nodes))
        order += n->node.node_name;
    EXPECT_EQ(order, "abc");

    struct Row {
        uint32_t version;
        int flags;
        bool refused;
        const char *text;
    } rows[] = {
        {5, 0, true, "does not support probing.\n"},
        {10, CF_NP_BR_NET, true, "does not support bridged net probing.\n"},
        {11, CF_NP_BR_NET, false, "does not support bridged net probing"},
        {10, 0, false, "does not support probing"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.version);
        b->config_message_version = row.version;
        r.cap.clear();
        r.s.sends.clear();
        errno = 0;
        int rc = cf_private_probe_network(r.c, CF_EV_FULL_PROBE, row.flags, nullptr);
        EXPECT_EQ(rc, row.refused ? -1 : 0);
        if (row.refused) {
            EXPECT_EQ(errno, EOPNOTSUPP);
            EXPECT_TRUE(r.s.sends.empty()) << "nothing sent";
        }
        EXPECT_EQ(r.cap.count(row.text) > 0, row.refused);
    }
}

TEST(Probing, RecordingRulesByMode)
{
    // An IPv4 probe between interfaces with non-zero PPAs counts in full
    // probing only.
    for (int steps : {CF_EV_FULL_PROBE, 0x2}) {
        SCOPED_TRACE(steps);
        Rec r;
        r.net(r.node(1, "n1"), 1, "10.0.0.1");
        ASSERT_EQ(cf_private_probe_network(r.c, steps, 0, nullptr), 0);
        EXPECT_EQ(r.get(1, 1)->br_members.count, 1);
        EXPECT_EQ(r.get(1, 1)->sub_netds.count, steps == CF_EV_FULL_PROBE ? 1 : 0);
    }
    // Additive probing keeps the lists and probes only what has none.
    Rec r;
    r.three();
    for (uint32_t i = 1; i <= 2; i++) {
        auto *d = cf_append<cf_netd>(r.get(i, 1)->sub_netds);
        d->node_id = 7;
        d->if_id = 7;
    }
    ASSERT_EQ(cf_private_probe_network(r.c, 0x4, 0, nullptr), 0);
    EXPECT_EQ(r.s.sends[1], 1);
    EXPECT_EQ(r.get(1, 1)->sub_netds.count, 1) << "kept, and not probed again";
    EXPECT_EQ(r.get(1, 1)->br_members.count, 0);
    EXPECT_EQ(r.get(3, 1)->br_members.count, 1) << "probed: it had nothing";
}

TEST(Probing, BusyNodesInvalidMacsAndUnknownSenders)
{
    {
        Rec r;
        r.three();
        r.s.busy_node = 2;
        EXPECT_EQ(cf_private_probe_network(r.c, CF_EV_FULL_PROBE, 0, nullptr), -1);
        EXPECT_EQ(r.cap.count("the hxcfgd on node n2 is already busy probing the network. Please try again.\n"), 1);
        EXPECT_EQ(r.s.sleeps, 0);
    }
    {
        Rec r;
        r.three();
        r.s.busy_node = 2;
        EXPECT_EQ(cf_private_probe_network(r.c, CF_EV_FULL_PROBE, 0x10, nullptr), -1);
        EXPECT_EQ(r.cap.count("already busy probing the network for more than 30"), 1);
        EXPECT_GT(r.s.sleeps, 300 / 3 - 1);
        EXPECT_GE(r.s.min_sleep, 1u);
        EXPECT_LE(r.s.max_sleep, 3u);
        EXPECT_EQ(r.c->verify_counts[CF_ERROR_COUNT], 1u);
    }
    {
        Rec r;
        r.three();
        cf_net *zero = r.net(cf_lookup_node(r.c, 2), 2, "10.0.1.2", 2);
        memset(zero->net.hw_addr, 0, sizeof zero->net.hw_addr);
        ASSERT_EQ(cf_private_probe_network(r.c, CF_EV_FULL_PROBE, 0, nullptr), 0);
        EXPECT_EQ(r.cap.count("*** WARNING: lan interface 2 (PPA) has invalid MAC address 0x000000000000 ***"), 1);
        EXPECT_EQ(r.s.first_dsts.count({2, 2}), 0u) << "not probed";
        EXPECT_EQ(r.s.first_dsts.count({2, 1}), 1u);
    }
    for (int steps : {CF_EV_FULL_PROBE, 0x4}) {
        SCOPED_TRACE(steps);
        Rec r;
        r.three();
        r.s.bogus = true;
        errno = 0;
        EXPECT_EQ(cf_private_probe_network(r.c, steps, 0, nullptr), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(r.cap.count("ERROR: Failed to lookup node struct for src_node_id 99\n"), 1);
        EXPECT_EQ(r.c->verify_counts[CF_ERROR_COUNT], steps == CF_EV_FULL_PROBE ? 1u : 0u);
        EXPECT_EQ(r.get(1, 1)->br_members.count, 0) << "nothing of the refused reply is recorded";
    }
}

} // namespace
