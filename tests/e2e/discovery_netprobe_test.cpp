// Network probing and its evaluation against the real configuration
// daemons of three harness nodes on two bridges: after the network query,
// a full probing fills every interface's IPv4 list with its subnet's three
// interfaces and the evaluation makes one bridged net per bridge; with
// node 3 unplugged from bridge 1 (bridge 0 carries the daemons' own
// connections) the evaluation reports the partition of that subnet,
// naming both groups.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/cf_list_walk.h"
#include "config/cf_lookup.h"
#include "config/discovery/cf_net_probe.h"
#include "config/discovery/cf_network.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "utils/support/log_capture.h"

using hmtest::TestCluster;

namespace {

cl *record_of(TestCluster &c)
{
    cl *r = fx::new_cluster(42, "probe");
    for (int n = 0; n < 3; n++) {
        cf_node *e = fx::add_node(r, uint32_t(n + 1), c.hostname(n).c_str());
        e->config_message_version = CF_NQ_VERSION;
        snprintf(e->os_release, sizeof e->os_release, "Linux");
    }
    return r;
}

// Query, full probing, evaluation; the outcome and each harness
// interface's IPv4 reception count.
std::string probe_and_evaluate(TestCluster &c)
{
    cl *r = record_of(c);
    hmtest::LogCapture log;
    std::ostringstream s;
    s << "query=" << cf_private_gather_network_config(r, 0, nullptr);
    errno = 0;
    s << " probe=" << cf_private_probe_network(r, CF_EV_FULL_PROBE, 0, nullptr) << "/" << errno;
    for (cf_node *n : cf_each<cf_node>(r->nodes))
        for (cf_net *e : cf_each<cf_net>(n->nets)) {
            std::string name(e->net.if_name, strnlen(e->net.if_name, sizeof e->net.if_name));
            if (name.rfind("eth", 0) == 0)
                s << " " << ntohl(n->node.node_id) << name << ":" << e->sub_netds.count;
        }
    errno = 0;
    int rc = cf_private_evaluate_network_probing(r, CF_EV_FULL_PROBE, 0, nullptr);
    s << " eval=" << rc << "/" << errno << " br_nets=" << r->br_nets.count << "\n";
    for (const auto &l : log.lines())
        if (l.text.find("Detected a partition") != std::string::npos)
            s << l.text;
    fx::free_cluster(r);
    return s.str();
}

TEST(DiscoveryProbe, FullProbingAndPartitionWithRealDaemons)
{
    TestCluster c(3, 2);
    for (int n = 0; n < 3; n++)
        hmtest::start_node_cfgd(c, n);

    std::string got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] { return probe_and_evaluate(c); });
    EXPECT_EQ(got.rfind("query=0 probe=0/", 0), 0u) << got;
    for (int n = 1; n <= 3; n++)
        for (int b = 0; b < 2; b++)
            EXPECT_NE(got.find(" " + std::to_string(n) + c.ifname(b) + ":3"), std::string::npos) << got;
    EXPECT_NE(got.find(" eval=0/0 br_nets=2\n"), std::string::npos) << got;

    c.cut(2, 1);
    got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] { return probe_and_evaluate(c); });
    EXPECT_NE(got.find(" eval=-1/" + std::to_string(EHOSTUNREACH)), std::string::npos) << got;
    EXPECT_EQ(got.rfind("query=0 probe=0/", 0), 0u) << got;
    const std::string part = "Detected a partition of IPv4 subnet " + c.subnet4(1) + "\n  Partition 1\n    " +
                             c.hostname(0) + " " + c.ifname(1) + "\n    " + c.hostname(1) + " " + c.ifname(1) +
                             "\n  Partition 2\n    " + c.hostname(2) + " " + c.ifname(1) + "\n";
    EXPECT_NE(got.find(part), std::string::npos) << got;
}

} // namespace
