// IP-level monitoring pass by pass, with the probes recorded and the
// replies injected as the probe sockets would hand them over: when a local
// address is doubtful, down and up again, what reaches the failure state
// (the subnet and interface entries), peer and target polling, strangers'
// replies, and passes while the link is down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "netsen/hxlinkd_icmp.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ipmon.h"
#include "netsen/support/ip_world.h"
#include "utils/msg/hm_net.h"

namespace {

using ipworld::Net;
using ipworld::Node;

const std::string ME = "10.1.0.5", PEER = "10.1.0.6", SUBNET = "10.1.0.0", TARGET = "10.1.0.254";
std::vector<std::pair<std::string, std::string>> sent; // {to, from}
int record_send(const char *to, const char *from, const void *, size_t)
{
    sent.push_back({to, from});
    return 64;
}

class HxlinkdIpmon : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sent.clear();
        hxlinkd_ip_monitor_set_send(record_send);
        configure({});
    }
    void TearDown() override
    {
        hxlinkd_ip_monitor_set_send(nullptr);
        hxlinkd_ip_monitor_reset();
        hxlinkd_ip_set_sys(nullptr);
        hxlinkd_sdb_set_ops(nullptr);
        cf_destroy_cluster(&w.cluster);
    }
    void configure(const std::vector<std::string> &targets, bool with_peer = true, uint32_t type = 0)
    {
        char host[64] = {};
        hm_gethostname(host, sizeof host);
        std::vector<Node> nodes = {Node{host, {Net{1, "eth0", ME, 24, true, {}}}}};
        if (with_peer)
            nodes.push_back(Node{"peer", {Net{1, "eth0", PEER, 24, true, {}}}});
        std::map<std::string, std::vector<std::string>> t;
        if (!targets.empty())
            t[SUBNET] = targets;
        if (w.cluster != nullptr)
            cf_destroy_cluster(&w.cluster);
        w.cluster = ipworld::make_cluster(nodes, 0, {SUBNET}, t);
        if (type != 0)
            for (cf_node *node : cf_each<cf_node>(w.cluster->nodes))
                for (cf_net *n : cf_each<cf_net>(node->nets))
                    n->net.type = htonl(type);
        if (!installed) {
            ipworld::install(&w);
            installed = true;
        }
        hxlinkd_ip_update_config();
        hxlinkd_ip_monitor_update_config();
    }
    // One pass; with a reply from `from` to the local address first.
    void pass(const char *from = nullptr)
    {
        uint8_t payload[HXLINKD_ICMP_PAYLOAD_LEN];
        hxlinkd_icmp_payload(payload);
        if (from != nullptr)
            hxlinkd_ip_monitor_msg_callback(payload, 1, from, ME.c_str());
        hxlinkd_do_ip_monitor();
    }
    uint32_t subnet_status() { return w.sdb[SUBNET].status; }
    uint32_t failure() { return w.sdb["hw/eth0"].failure; }
    ipmon_ip *me() { return hxlinkd_ip_monitor_lookup_ip(ME.c_str()); }
    ipworld::World w;
    bool installed = false;
};

TEST_F(HxlinkdIpmon, MaxMissesFollowTheIntervalAndTheNetworkType)
{
    ASSERT_NE(nullptr, me());
    EXPECT_EQ(2000000u, ipmon_polling_interval);
    EXPECT_EQ(4u, me()->max_misses);
    configure({}, true, BCONFIG_LAN_TYPE_LONG_HW_ADDR);
    EXPECT_EQ(8u, me()->max_misses);
}

TEST_F(HxlinkdIpmon, RepliesStopThenComeBack)
{
    const char *peer = PEER.c_str();
    struct Step {
        const char *reply_from; // null: no reply before the pass
        bool up;                // the address after the pass
        uint32_t reply_misses;
        uint32_t subnet;        // the published subnet status
    } steps[] = {
        {nullptr, true, 0, HXLINKD_STATUS_UP}, // new: good
        {peer, true, 0, HXLINKD_STATUS_UP},
        {nullptr, true, 1, HXLINKD_STATUS_UP}, // doubtful
        {nullptr, true, 2, HXLINKD_STATUS_UP},
        {nullptr, true, 3, HXLINKD_STATUS_UP},
        {nullptr, false, 4, HXLINKD_STATUS_DOWN}, // the 4th pass without
        {nullptr, false, 5, HXLINKD_STATUS_DOWN},
        {peer, false, 0, HXLINKD_STATUS_DOWN}, // recovering: 1
        {peer, false, 0, HXLINKD_STATUS_DOWN},
        {nullptr, false, 1, HXLINKD_STATUS_DOWN}, // a miss restarts
        {peer, false, 0, HXLINKD_STATUS_DOWN},
        {peer, false, 0, HXLINKD_STATUS_DOWN},
        {peer, false, 0, HXLINKD_STATUS_DOWN},
        {peer, true, 0, HXLINKD_STATUS_UP}, // 4 good passes in a row
        {peer, true, 0, HXLINKD_STATUS_UP},
    };
    int n = 0;
    for (const Step &s : steps) {
        n++;
        pass(s.reply_from);
        EXPECT_EQ(s.up, (me()->flags & IP_UP) != 0) << "pass " << n;
        EXPECT_EQ(s.reply_misses, me()->reply_misses) << "pass " << n;
        EXPECT_EQ(s.subnet, subnet_status()) << "pass " << n;
        EXPECT_EQ(s.subnet == HXLINKD_STATUS_UP ? 0u : 1u, failure()) << "pass " << n;
    }
    // Every pass probed the peer from the local address.
    EXPECT_EQ(size_t(n), sent.size());
    EXPECT_EQ(std::make_pair(PEER, ME), sent.back());
}

TEST_F(HxlinkdIpmon, PeerPollingWithoutPeersGoesDownOnPassFive)
{
    configure({}, false);
    for (int p = 1; p <= 5; p++) {
        pass();
        EXPECT_EQ(p < 5, (me()->flags & IP_UP) != 0) << "pass " << p;
        EXPECT_EQ(p >= 2, (me()->flags & IP_RECV_MISSED) != 0 || p == 5) << "pass " << p;
        EXPECT_EQ(uint32_t(p - 1), me()->send_misses) << "pass " << p;
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_DOWN), subnet_status());
}

TEST_F(HxlinkdIpmon, OnlyPeersOrTargetsCountAndTheFirstTargetSwitchesThePolling)
{
    pass();
    // A stranger's reply, or one while target polling from the peer, is
    // not counted.
    pass("10.1.0.99");
    EXPECT_EQ(0u, me()->received);
    EXPECT_EQ(1u, me()->reply_misses);
    configure({TARGET});
    ASSERT_EQ(1u, hxlinkd_ipmon_subnets.size());
    EXPECT_EQ(0, hxlinkd_ipmon_subnets[0]->peer_polling);
    sent.clear();
    pass(PEER.c_str());
    EXPECT_EQ(0u, me()->received);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(std::make_pair(TARGET, ME), sent[0]);
    pass(TARGET.c_str());
    EXPECT_EQ(1u, me()->received);
    // The target gone: peer polling again.
    configure({});
    EXPECT_EQ(1, hxlinkd_ipmon_subnets[0]->peer_polling);
}

TEST_F(HxlinkdIpmon, PassesWhileTheLinkIsDownChangeNothing)
{
    pass();
    pass(); // doubtful, 1 miss
    ASSERT_EQ(1u, me()->reply_misses);
    hxlinkd_ip_intf_change_link_status(1, 0);
    for (int i = 0; i < 6; i++)
        pass();
    EXPECT_EQ(1u, me()->reply_misses);
    EXPECT_NE(0u, me()->flags & IP_UP);
    // The link back: the address is judged afresh (unknown, stable).
    hxlinkd_ip_monitor_ip_status_unknown(SUBNET.c_str());
    EXPECT_NE(0u, me()->flags & IP_UNKNOWN);
    EXPECT_EQ(4u, me()->stable_count);
    hxlinkd_ip_intf_change_link_status(1, 1);
    pass(PEER.c_str());
    EXPECT_EQ(0u, me()->flags & IP_UNKNOWN);
    EXPECT_NE(0u, me()->flags & IP_UP);
}

} // namespace
