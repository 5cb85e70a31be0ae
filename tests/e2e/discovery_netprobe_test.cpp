// Network probing and its evaluation against the real configuration
// daemons of three harness nodes on two bridges: after the network query,
// a full probing fills every interface's IPv4 list with its subnet's three
// interfaces and the evaluation makes one bridged net per bridge; with
// node 3 unplugged from bridge 1 (bridge 0 carries the daemons' own
// connections) the evaluation reports the partition of that subnet,
// naming both groups; with a blackhole route on node 1 to node 2's
// address, node 1 hears node 2 but not the other way round, and the
// evaluation reports the one-sided connection; with that route gone
// before the second probe cycle, the one probe the first cycle lost is
// confirmed by the second and the network verifies.
//
// A fourth harness node, in no record and running no daemon, stands for a
// host of the network: a polling target that every node reaches is kept,
// and once its address is gone every node's miss is reported and the
// target dropped; it also hosts the test quorum server, which every
// node's daemon reaches until the server is stopped.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_qsip.h"
#include "config/discovery/cf_net_probe.h"
#include "config/discovery/cf_network.h"
#include "config/model/cf_cluster_handle.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/wait.h"
#include "utils/support/log_capture.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/yo.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

// The first three harness nodes (ids 1 to 3).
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

// Every captured message that contains needle, in order.
std::string messages_with(const hmtest::LogCapture &log, const std::string &needle)
{
    std::string out;
    for (const auto &l : log.lines())
        if (l.text.find(needle) != std::string::npos)
            out += l.text;
    return out;
}

// The real exchanges with the daemons; before the setup phase of the
// second probe cycle (the first setup after a receive) the hook runs once.
struct SecondCycle {
    cl_com_handle *clh = nullptr;
    std::function<void()> hook;
    bool received = false;

    static SecondCycle *of(void *ctx) { return static_cast<SecondCycle *>(ctx); }
    static int setup(void *ctx, cl *c, cf_node *n, cf_probe_set *s, uint32_t v, cl_clogh *log)
    {
        SecondCycle *x = of(ctx);
        if (x->received && x->hook) {
            x->hook();
            x->hook = nullptr;
        }
        return setup_net_probe(x->clh, c, n, s, v, log);
    }
    static int send(void *ctx, cl *c, cf_node *n, const cf_np_params *p, const cf_probe_set *s, uint32_t v,
                    cl_clogh *log)
    {
        return send_net_probes(of(ctx)->clh, c, n, p, s, v, log);
    }
    static int recv(void *ctx, cf_node *n, uint32_t wait_s, std::vector<cf_np_result> *out, cl_clogh *log)
    {
        of(ctx)->received = true;
        return recv_net_probe(of(ctx)->clh, n, wait_s, out, log);
    }
    static void shutdown(void *ctx, cl *c, cl_clogh *log) { shutdown_connections(of(ctx)->clh, c, log); }
    static time_t now() { return time(nullptr); }
    static void sleep_s(unsigned seconds) { sleep(seconds); }
};

// Query, full probing, evaluation; the outcome, each harness interface's
// IPv4 reception count, and the log messages that contain one of
// findings. before_second_cycle: run before the second probe cycle's
// setup phase, when there is one.
std::string probe_and_evaluate(TestCluster &c, const std::vector<std::string> &findings = {"Detected a partition"},
                               const std::function<void()> &before_second_cycle = {})
{
    cl *r = record_of(c);
    hmtest::LogCapture log;
    std::ostringstream s;
    s << "query=" << cf_private_gather_network_config(r, 0, nullptr);
    errno = 0;
    if (before_second_cycle) {
        static const cf_probe_ops ops = {SecondCycle::setup,    SecondCycle::send, SecondCycle::recv,
                                         SecondCycle::shutdown, SecondCycle::now,  SecondCycle::sleep_s};
        SecondCycle x{cf_private_get_cluster_handle(r, 0, nullptr), before_second_cycle};
        if (x.clh == nullptr) {
            fx::free_cluster(r);
            return s.str() + " no cluster handle";
        }
        cf_set_probe_ops_for_test(&ops, &x);
        s << " probe=" << cf_private_probe_network(r, CF_EV_FULL_PROBE, 0, nullptr) << "/" << errno;
        cf_set_probe_ops_for_test(nullptr, nullptr);
        cl_com_close_cluster(x.clh);
    } else {
        s << " probe=" << cf_private_probe_network(r, CF_EV_FULL_PROBE, 0, nullptr) << "/" << errno;
    }
    for (cf_node *n : cf_each<cf_node>(r->nodes))
        for (cf_net *e : cf_each<cf_net>(n->nets)) {
            std::string name(e->net.if_name, strnlen(e->net.if_name, sizeof e->net.if_name));
            if (name.rfind("eth", 0) == 0)
                s << " " << ntohl(n->node.node_id) << name << ":" << e->sub_netds.count;
        }
    errno = 0;
    int rc = cf_private_evaluate_network_probing(r, CF_EV_FULL_PROBE, 0, nullptr);
    s << " eval=" << rc << "/" << errno << " br_nets=" << r->br_nets.count << "\n";
    for (const std::string &f : findings)
        s << messages_with(log, f);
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

// Three harness nodes on two bridges, each running its configuration
// daemon, and a blackhole route on node 1 to node 2's first address that
// each test adds and may remove. The commands run on node 3, whose
// connections to both daemons the route does not touch.
class BlackholeProbe : public ::testing::Test {
protected:
    BlackholeProbe()
    {
        for (int n = 0; n < 3; n++)
            hmtest::start_node_cfgd(c, n);
    }
    // verb is "add" or "del".
    hmtest::CommandResult route(const char *verb)
    {
        return c.run(0, {"ip", "route", verb, "blackhole", c.addr4(1, 0) + "/32"});
    }
    // A first interface as the findings name it.
    std::string first_if(int n) const { return c.hostname(n) + " " + c.ifname(0) + " " + c.addr4(n, 0); }

    TestCluster c{3, 2};
};

TEST_F(BlackholeProbe, OneSidedConnection)
{
    // Node 1 drops whatever it sends to node 2's first address; node 2
    // still reaches node 1.
    auto added = route("add");
    ASSERT_EQ(added.status, 0) << added.output;

    std::string got = hmtest::run_command_client(c, 2, "probe_test", 0,
                                                 [&] { return probe_and_evaluate(c, {"Non-uniform connections"}); });
    EXPECT_EQ(got.rfind("query=0 probe=0/", 0), 0u) << got;
    // Node 2's first interface hears only itself and node 3; everything
    // else hears its whole subnet.
    EXPECT_NE(got.find(" 2" + c.ifname(0) + ":2 "), std::string::npos) << got;
    for (int n = 1; n <= 3; n++) {
        if (n != 2) {
            EXPECT_NE(got.find(" " + std::to_string(n) + c.ifname(0) + ":3 "), std::string::npos) << got;
        }
        EXPECT_NE(got.find(" " + std::to_string(n) + c.ifname(1) + ":3"), std::string::npos) << got;
    }
    EXPECT_NE(got.find(" eval=-1/" + std::to_string(EHOSTUNREACH) + " br_nets=2\n"), std::string::npos) << got;
    const std::string h1 = first_if(0), h2 = first_if(1);
    const std::string finding = "Non-uniform connections detected,\n " + h1 + " successfully received from " + h2 +
                                "\n but " + h2 + " did not receive from " + h1 +
                                ".\n This could be due to heavy network traffic, or heavy load or routing "
                                "configuration on " +
                                c.hostname(0) + ".\n";
    const size_t at = got.find("\n") + 1;
    EXPECT_EQ(got.substr(at), finding) << "the one finding, nothing on the second bridge";
}

TEST_F(BlackholeProbe, AProbeLostInTheFirstCycleIsConfirmedByTheNext)
{
    // The first cycle loses exactly one probe: node 1's, to node 2's first
    // address (one round). The route is gone before the second cycle,
    // which probes that pair again: node 2 must hear it then, although it
    // sends nothing in that cycle. The output tells how the route's
    // removal went.
    auto added = route("add");
    ASSERT_EQ(added.status, 0) << added.output;
    std::string removed = "route kept\n";
    auto unroute = [&] {
        auto del = route("del");
        removed = del.status == 0 ? "route removed\n" : "route: " + del.output;
    };

    const std::string h1 = first_if(0), h2 = first_if(1);
    std::string got = hmtest::run_command_client(c, 2, "probe_test", 0, [&] {
        std::string out =
            probe_and_evaluate(c, {"did not receive UDP probe", "Retrying network probe", "Non-uniform"}, unroute);
        return out + removed;
    });
    EXPECT_EQ(got.rfind("query=0 probe=0/", 0), 0u) << got;
    for (int n = 1; n <= 3; n++)
        for (int b = 0; b < 2; b++)
            EXPECT_NE(got.find(" " + std::to_string(n) + c.ifname(b) + ":3"), std::string::npos) << got;
    EXPECT_NE(got.find(" eval=0/0 br_nets=2\n"), std::string::npos) << got;
    // The loss was found once, after the first cycle, and one more cycle
    // confirmed the pair.
    const size_t at = got.find("\n") + 1;
    EXPECT_EQ(got.substr(at), h2 + " did not receive UDP probe from " + h1 +
                                  ".\nRetrying network probe due to non-uniform connections\nroute removed\n")
        << got;
}

uint32_t ip4(const std::string &text)
{
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

// After the network query, the first subnet made configured and monitored
// through one configured polling target at target; then the target probe
// and its evaluation with flags. The outcome, the subnet's targets (each
// with its reply count) and monitoring, and the messages about missed
// replies.
std::string probe_and_evaluate_targets(TestCluster &c, const std::string &target, int flags)
{
    std::ostringstream s;
    cl *r = record_of(c);
    s << "query=" << cf_private_gather_network_config(r, 0, nullptr);
    cf_sub_net *sn = cf_lookup_sub_net(r, ip4(c.subnet4(0)));
    if (sn == nullptr) {
        fx::free_cluster(r);
        return s.str() + " no subnet " + c.subnet4(0);
    }
    sn->flags = (sn->flags & ~uint32_t(CF_SUB_NET_NEW)) | CF_SUB_NET_IP_MONITOR;
    auto *t = cf_append<cf_polling_target>(sn->polling_targets);
    t->addr = ip4(target);
    snprintf(t->addr_text, sizeof t->addr_text, "%s", target.c_str());
    s << " members=" << sn->members.count;

    hmtest::LogCapture log;
    errno = 0;
    const int probed = cf_private_probe_polling_targets(r, CF_EV_FULL_PROBE, 0, nullptr);
    s << " probe=" << probed << "/" << (probed != 0 ? errno : 0);
    for (cf_polling_target *e : cf_each<cf_polling_target>(sn->polling_targets))
        s << " replies=" << e->nodeds.count;
    s << " eval=" << cf_private_evaluate_polling_targets(r, CF_EV_FULL_PROBE, flags, nullptr)
      << " targets=" << sn->polling_targets.count << " monitor=" << ((sn->flags & CF_SUB_NET_IP_MONITOR) != 0)
      << "\n";
    s << messages_with(log, "ICMP REPLY");
    fx::free_cluster(r);
    return s.str();
}

TEST(DiscoveryProbe, PollingTargetKeptWhileItAnswersAndDroppedOnceSilent)
{
    TestCluster c(4, 1);
    for (int n = 0; n < 3; n++)
        hmtest::start_node_cfgd(c, n);
    const std::string target = c.addr4(3);

    std::string got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] {
        return probe_and_evaluate_targets(c, target, 0);
    });
    EXPECT_EQ(got, "query=0 members=3 probe=0/0 replies=3 eval=0 targets=1 monitor=1\n");

    // The target's address goes: no interface hears it. Each miss on the
    // configured subnet is an error; the target goes, and monitoring with
    // it, unless the configuration is being checked, which fails instead.
    auto del = c.run(3, {"ip", "addr", "del", target + "/" + std::to_string(c.prefix4()), "dev", c.ifname(0)});
    ASSERT_EQ(del.status, 0) << del.output;
    std::string missed;
    for (int n = 0; n < 3; n++)
        missed += "Node " + c.hostname(n) + " did not receive an ICMP REPLY message on " + c.addr4(n) +
                  "\nfrom the polling target " + target + "\n";
    got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] {
        return probe_and_evaluate_targets(c, target, 0) + probe_and_evaluate_targets(c, target, CF_NQ_CHECK);
    });
    EXPECT_EQ(got, "query=0 members=3 probe=0/0 replies=0 eval=0 targets=0 monitor=0\n" + missed +
                       "query=0 members=3 probe=0/0 replies=0 eval=-1 targets=0 monitor=1\n" + missed);
}

// The quorum-server probe of the three nodes against a quorum server at
// addr named name: its outcome and what it said about the nodes.
std::string probe_qs(TestCluster &c, const std::string &addr, const std::string &name)
{
    cl *r = record_of(c);
    r->cluster_config = yo_map_create();
    yo_set_string(r->cluster_config, "quorum_server", name.c_str());
    cf_add_qsip(cf_append<cf_qs>(r->qs), addr.c_str());
    hmtest::LogCapture log;
    std::ostringstream s;
    errno = 0;
    int rc = cf_private_probe_qs(r, nullptr);
    s << "qs=" << rc << "/" << (rc != 0 ? errno : 0) << "\n";
    s << messages_with(log, "quorum server");
    fx::free_cluster(r);
    return s.str();
}

TEST(DiscoveryProbe, QuorumServerReachedFromEveryNodeUntilStopped)
{
    TestCluster c(4, 1);
    for (int n = 0; n < 3; n++)
        hmtest::start_node_cfgd(c, n);
    const std::string addr = c.addr4(3), name = c.hostname(3);
    hmtest::Ready up = c.spawn_ready(
        3, {hmtest::test_bin("qs_test_server"), "--on-eof", "serve", "--addr", addr, "--smart-logic", "true"}, "qs",
        "READY", 10s);
    ASSERT_TRUE(up.ok) << up.why;
    pid_t server = up.pid;

    std::string reached;
    for (int n = 0; n < 3; n++)
        reached += "Node " + c.hostname(n) + " can communicate with quorum server " + name + "\n";
    std::string got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] { return probe_qs(c, addr, name); });
    EXPECT_EQ(got, "qs=0/0\n" + reached);

    // Nothing listens any more: every node's daemon is refused.
    c.stop(server);
    std::string refused;
    for (int n = 0; n < 3; n++)
        refused += "ERROR: Unable to connect to quorum server " + name + " from node " + c.hostname(n) + ".\n";
    got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] { return probe_qs(c, addr, name); });
    EXPECT_EQ(got, "qs=-1/" + std::to_string(EHOSTUNREACH) + "\n" + refused +
                       "ERROR: Make sure all quorum server IP addresses are reachable from all nodes.\nUnable to "
                       "probe cluster configuration.\nCheck the syslog file and quorum server log file for more "
                       "information.\n");
}

} // namespace
