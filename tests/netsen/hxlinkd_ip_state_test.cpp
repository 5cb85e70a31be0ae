// Failure state of the network monitor's interfaces and subnets from link
// and IP reports and from enable and disable, against a recording status
// database: what the interface entry (status, failure bits, disabled) and
// each subnet entry say after each step of a sequence.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/support/ip_world.h"
#include "utils/msg/hm_net.h"
#include "utils/support/log_capture.h"

namespace {

using ipworld::Net;
using ipworld::Node;

constexpr uint32_t UP = HXLINKD_STATUS_UP, DOWN = HXLINKD_STATUS_DOWN;
const char *V4 = "10.1.0.0";
const char *V6 = "2001:db8:1::";

std::vector<hxlinkd_subnet *> recovered;
void on_recovery(hxlinkd_subnet *s) { recovered.push_back(s); }

// The published state: interface status and failure bits, then the
// status of the IPv4 and the IPv6 subnet.
struct Published {
    uint32_t intf, failure, v4, v6;
    bool operator==(const Published &o) const
    {
        return intf == o.intf && failure == o.failure && v4 == o.v4 && v6 == o.v6;
    }
};
void PrintTo(const Published &p, std::ostream *os)
{
    *os << "{intf " << p.intf << ", bits " << p.failure << ", v4 " << p.v4 << ", v6 " << p.v6 << "}";
}

class HxlinkdIpState : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char host[64] = {};
        hm_gethostname(host, sizeof host);
        w.cluster = ipworld::make_cluster(
            {Node{host, {Net{1, "eth0", "10.1.0.5", 24, true, {"2001:db8:1::5/64"}}, Net{2, "eth1", "", 24, false, {}}}}});
        ipworld::install(&w);
        hxlinkd_ip_update_config();
        eth0 = hxlinkd_ip_lookup_intf_by_id(1);
        ASSERT_NE(nullptr, eth0);
        recovered.clear();
        hxlinkd_ip_set_link_recovery_hook(on_recovery);
    }
    void TearDown() override
    {
        hxlinkd_ip_set_link_recovery_hook(nullptr);
        hxlinkd_ip_set_sys(nullptr);
        hxlinkd_sdb_set_ops(nullptr);
        cf_destroy_cluster(&w.cluster);
    }
    Published published()
    {
        return {w.sdb["hw/eth0"].status, w.sdb["hw/eth0"].failure, w.sdb[V4].status, w.sdb[V6].status};
    }
    ipworld::World w;
    hxlinkd_intf *eth0 = nullptr;
};

TEST_F(HxlinkdIpState, ReportsMoveTheInterfaceAndItsSubnets)
{
    struct Step {
        const char *what;
        std::function<void()> report;
        Published expect;
        std::string logged = {}; // a line the step logs
    };
    auto link = [](int up) { return [up] { hxlinkd_ip_intf_change_link_status(1, up); }; };
    auto ip = [](const char *s, int up) { return [s, up] { hxlinkd_ip_intf_change_ip_status(s, up); }; };
    const std::vector<Step> steps = {
        {"start", [] {}, {UP, 0, UP, UP}},
        {"link down", link(0), {DOWN, 2, DOWN, DOWN}},
        {"link up", link(1), {UP, 0, UP, UP}},
        {"IP down of one subnet", ip(V4, 0), {DOWN, 1, DOWN, UP}},
        {"the other fails too", ip(V6, 0), {DOWN, 1, DOWN, DOWN}},
        {"one back: that one only", ip(V6, 1), {DOWN, 1, DOWN, UP}, std::string("Marking ") + V6 + " up only."},
        {"both back", ip(V4, 1), {UP, 0, UP, UP}},
        {"IP down", ip(V4, 0), {DOWN, 1, DOWN, UP}},
        // A link failure after an IP failure only adds its bit.
        {"link after IP", link(0), {DOWN, 3, DOWN, UP}},
        {"link back, still IP down", link(1), {DOWN, 1, DOWN, UP}},
        {"link down again", link(0), {DOWN, 3, DOWN, UP}},
        {"IP up while the link is recorded down", ip(V4, 1), {UP, 0, UP, UP}},
        {"a standby interface's report", [] { hxlinkd_ip_intf_change_link_status(2, 0); }, {UP, 0, UP, UP}},
        {"a report for an unknown subnet", ip("10.9.0.0", 0), {UP, 0, UP, UP}},
    };
    hmtest::LogCapture log;
    for (const Step &s : steps) {
        log.clear();
        s.report();
        EXPECT_EQ(s.expect, published()) << s.what;
        if (!s.logged.empty()) {
            EXPECT_EQ(1, log.count(s.logged)) << s.what;
        }
    }
    EXPECT_EQ(0, eth0->disabled);
    EXPECT_EQ(uint32_t(UP), w.sdb["hw/eth1"].status);
}

TEST_F(HxlinkdIpState, LinkRecoveryMakesEveryLocalAddressUnknown)
{
    hxlinkd_ip_intf_change_link_status(1, 0);
    EXPECT_TRUE(recovered.empty());
    EXPECT_EQ(1, hxlinkd_ip_intf_is_link_down(V6));
    EXPECT_EQ(0, hxlinkd_ip_intf_is_ip_down(V6));
    hxlinkd_ip_intf_change_link_status(1, 1);
    ASSERT_EQ(2u, recovered.size());
    EXPECT_EQ(V4, recovered[0]->subnet);
    EXPECT_EQ(V6, recovered[1]->subnet);
    // Back after an IP failure: still down, nothing judged afresh.
    recovered.clear();
    hxlinkd_ip_intf_change_ip_status(V4, 0);
    hxlinkd_ip_intf_change_link_status(1, 0);
    hxlinkd_ip_intf_change_link_status(1, 1);
    EXPECT_TRUE(recovered.empty());
    EXPECT_EQ(1, hxlinkd_ip_intf_is_ip_down(V4));
    EXPECT_EQ(0, hxlinkd_ip_intf_is_link_down(V4));
}

TEST_F(HxlinkdIpState, DisableAndEnableMoveTheSubnetsOnly)
{
    ASSERT_EQ(0, hxlinkd_ip_disable_intf(eth0));
    EXPECT_EQ((Published{UP, 0, DOWN, DOWN}), published());
    EXPECT_EQ(1u, w.sdb["hw/eth0"].disabled);
    EXPECT_EQ(EALREADY, hxlinkd_ip_disable_intf(eth0));
    // While disabled, reports change the interface but not its subnets.
    hxlinkd_ip_intf_change_link_status(1, 0);
    EXPECT_EQ((Published{DOWN, 2, DOWN, DOWN}), published());
    hxlinkd_ip_intf_change_link_status(1, 1);
    EXPECT_EQ((Published{UP, 0, DOWN, DOWN}), published());
    ASSERT_EQ(0, hxlinkd_ip_enable_intf(eth0));
    EXPECT_EQ((Published{UP, 0, UP, UP}), published());
    EXPECT_EQ(0u, w.sdb["hw/eth0"].disabled);
    EXPECT_EQ(EALREADY, hxlinkd_ip_enable_intf(eth0));
    // Enabled while down at the IP layer: it comes up with its subnets.
    ASSERT_EQ(0, hxlinkd_ip_disable_intf(eth0));
    hxlinkd_ip_intf_change_ip_status(V4, 0);
    EXPECT_EQ((Published{DOWN, 1, DOWN, DOWN}), published());
    ASSERT_EQ(0, hxlinkd_ip_enable_intf(eth0));
    EXPECT_EQ((Published{UP, 0, UP, UP}), published());
}

} // namespace
