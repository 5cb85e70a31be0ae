// The discovery pipeline with its steps replaced by recording stand-ins:
// the order of the steps, a mask of 0, nodes too old for probing or for
// polling targets, the first failure's errno, the quorum server's ENOKEY,
// the caching; then the heartbeat marks of subnets and routes on a small
// record.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

// What each stand-in step does: its result and the errno it leaves.
struct Outcome {
    int rc = 0;
    int err = 0;
};
std::vector<std::string> ran;
std::map<std::string, Outcome> outcomes;

int step(const char *name)
{
    ran.push_back(name);
    auto it = outcomes.find(name);
    if (it == outcomes.end())
        return 0;
    errno = it->second.err;
    return it->second.rc;
}

cl_com_handle *open_handle(cl *, cl_clogh *)
{
    ran.push_back("handle");
    static char dummy;
    return outcomes.count("handle") ? nullptr : reinterpret_cast<cl_com_handle *>(&dummy);
}
void close_handle(cl_com_handle *) { ran.push_back("close"); }

const cf_find_config_steps stand_ins = {
    open_handle,
    close_handle,
    [](cl *, int, cl_clogh *) { return step("current"); },
    [](cl *, int, int, cl_clogh *) { return step("gather_storage"); },
    [](cl *, int, int, cl_clogh *) { return step("evaluate_storage"); },
    [](cl *, int, cl_clogh *) { return step("query"); },
    [](cl *, int, int, cl_clogh *) { return step("probe"); },
    [](cl *, int, int, cl_clogh *) { return step("evaluate_probe"); },
    [](cl *, cl_clogh *) { return step("hb_nets"); },
    [](cl *, int, int, cl_clogh *) { return step("targets"); },
    [](cl *, int, int, cl_clogh *) { return step("evaluate_targets"); },
    [](cl *, cl_clogh *) { return step("qs"); },
    [](cl *, int, cl_clogh *) { return step("services"); },
    [](cl *, cl_clogh *) { return step("evaluate_services"); },
};

const int kProgress = 0x1 | 0x8000;
std::string result_line(const char *what, const char *r)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%-70.70s[%s]\n\n", what, r);
    return buf;
}

struct FindConfig : ::testing::Test {
    cl *c = nullptr;
    hmtest::LogCapture log;
    void SetUp() override
    {
        ran.clear();
        outcomes.clear();
        cf_set_find_config_steps_for_test(&stand_ins);
        c = fx::new_cluster(7, "c1");
        fx::add_node(c, 1, "n1");
        fx::add_node(c, 2, "n2");
    }
    void TearDown() override
    {
        cf_set_find_config_steps_for_test(nullptr);
        cf_reset_structured_output_for_test();
        cf_clear_cache();
    }
};

TEST_F(FindConfig, StepsRunInTheirFixedOrder)
{
    EXPECT_EQ(cf_find_config(c, 0x1fff, 0, nullptr), 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"handle", "current", "gather_storage", "evaluate_storage", "query",
                                             "probe", "evaluate_probe", "hb_nets", "targets", "evaluate_targets",
                                             "qs", "services", "evaluate_services", "close"}));
    EXPECT_EQ(probe_cache.count, 1u);
}

TEST_F(FindConfig, MaskZeroFillsParametersAndCachesNothing)
{
    ASSERT_EQ(c->gms.connect_timeout, 0u);
    EXPECT_EQ(cf_find_config(c, 0, kProgress, nullptr), 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"handle", "close"}));
    EXPECT_NE(c->gms.connect_timeout, 0u) << "the cluster parameters are filled";
    EXPECT_NE(c->cluster_config, nullptr);
    EXPECT_EQ(probe_cache.count, 0u);
    EXPECT_EQ(log.count("Begin"), 0);

    // Without a handle nothing runs.
    ran.clear();
    outcomes["handle"] = {};
    EXPECT_EQ(cf_find_config(c, 0x1fff, 0, nullptr), -1);
    EXPECT_EQ(ran, (std::vector<std::string>{"handle"}));
    EXPECT_EQ(cf_private_find_config(nullptr, 0x10, 0, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FindConfig, NodesTooOldForProbing)
{
    // With 0x100: the note, no evaluation, the network checks FAILED and
    // EOPNOTSUPP.
    zoption = 1;
    outcomes["probe"] = {-1, EOPNOTSUPP};
    errno = 0;
    EXPECT_EQ(cf_find_config(c, 0x9, kProgress | 0x100, nullptr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(log.count("Skipping network probing because one or more nodes in the cluster is \nrunning a Hexmoor "
                        "version prior to A.11.15\n"),
              1);
    EXPECT_EQ(log.count(result_line("Network checks completed", "FAILED")), 1);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "evaluate_probe"), 0);
    ASSERT_EQ(c->errors.count, 1u);
    auto *e = reinterpret_cast<err_warn_entry *>(c->errors.first);
    EXPECT_EQ(e->type, 1);
    EXPECT_EQ(e->subtype, 18);

    // Without 0x100 the failure is an error and the evaluation runs.
    ran.clear();
    log.clear();
    EXPECT_EQ(cf_find_config(c, 0x9, kProgress, nullptr), -1);
    EXPECT_EQ(log.count("ERROR: Failed to probe network\n"), 1);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "evaluate_probe"), 1);

    // An earlier failure keeps its errno.
    ran.clear();
    outcomes["query"] = {-1, ETIMEDOUT};
    errno = 0;
    EXPECT_EQ(cf_find_config(c, 0x9, 0x100, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "evaluate_probe"), 1) << "the first failure was not EOPNOTSUPP";
}

TEST_F(FindConfig, NodesTooOldForPollingTargets)
{
    zoption = 1;
    outcomes["targets"] = {-1, EOPNOTSUPP};
    EXPECT_EQ(cf_find_config(c, 0x9, kProgress, nullptr), 0);
    EXPECT_EQ(log.count("Skipping probing polling targets because one or more nodes in the cluster is \nrunning a "
                        "Hexmoor version prior to A.11.19\n"),
              1);
    EXPECT_EQ(log.count(result_line("Network checks completed", "FAILED")), 1);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "evaluate_targets"), 0);
    EXPECT_EQ(c->errors.count, 0u);
    ASSERT_EQ(c->warnings.count, 1u);
    EXPECT_EQ(reinterpret_cast<err_warn_entry *>(c->warnings.first)->subtype, 6);

    // Another failure of the probe, and a failed evaluation, are errors.
    log.clear();
    outcomes["targets"] = {-1, EIO};
    EXPECT_EQ(cf_find_config(c, 0x8, 0, nullptr), -1);
    EXPECT_EQ(log.count("ERROR: Failed to probe IP monitoring polling targets, please check syslog for errors.\n"), 1);
    outcomes.erase("targets");
    outcomes["evaluate_targets"] = {-1, EHOSTUNREACH};
    EXPECT_EQ(cf_find_config(c, 0x8, 0, nullptr), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    EXPECT_EQ(log.count("ERROR: Failed to evaluate polling targets\n"), 1);
}

TEST_F(FindConfig, FirstFailureWinsAndEveryStepRuns)
{
    c->cluster.flags = htonl(0x40);
    outcomes["evaluate_storage"] = {-1, ENXIO};
    outcomes["query"] = {-1, EHOSTUNREACH};
    errno = 0;
    EXPECT_EQ(cf_find_config(c, 0x1fff, kProgress, nullptr), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(ran.size(), 14u) << "every step ran";
    EXPECT_EQ(log.count("Begin lock lun checks\n"), 1);
    EXPECT_EQ(log.count(result_line("Lock lun checks Completed", "FAILED")), 1);
    EXPECT_EQ(log.count(result_line("Network checks completed", "FAILED")), 1);
    EXPECT_EQ(probe_cache.count, 1u) << "cached all the same";

    // Package volume-group checks name themselves instead.
    log.clear();
    outcomes.clear();
    EXPECT_EQ(cf_find_config(c, 0x40, kProgress | 0x2000, nullptr), 0);
    EXPECT_EQ(log.count("Begin package volume group checks\n"), 1);
    EXPECT_EQ(log.count(result_line("Package volume group checks completed", "OK")), 1);
    EXPECT_EQ(log.count("lock lun"), 0);
}

TEST_F(FindConfig, QuorumServerEnokeyIsReportedOnSuccess)
{
    outcomes["qs"] = {0, ENOKEY};
    cf_append<cf_qs>(c->qs);
    errno = 0;
    EXPECT_EQ(cf_find_config(c, 0x1000, kProgress, nullptr), 0);
    EXPECT_EQ(errno, ENOKEY);
    EXPECT_EQ(log.count("Begin quorum server checks\n"), 1);
    EXPECT_EQ(log.count(result_line("Quorum Server checks completed", "OK")), 1);
    outcomes["qs"] = {-1, EHOSTUNREACH};
    EXPECT_EQ(cf_find_config(c, 0x1000, kProgress, nullptr), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    EXPECT_EQ(log.count(result_line("Quorum Server checks completed", "FAILED")), 1);
}

// Heartbeat subnets and routes on a record of two nodes.
struct HbNets : ::testing::Test {
    cl *c = nullptr;
    hmtest::LogCapture log;
    void TearDown() override { fx::free_cluster(c); }
    static uint32_t ip(const char *t)
    {
        in_addr a{};
        inet_pton(AF_INET, t, &a);
        return ntohl(a.s_addr);
    }
    cf_sub_net *subnet(const char *s)
    {
        auto *e = cf_append<cf_sub_net>(c->sub_nets);
        e->subnet = ip(s);
        e->netmask = ip("255.255.255.0");
        return e;
    }
    cf_routed_sub_net *route(uint32_t id, const std::vector<std::pair<const char *, std::vector<std::pair<uint32_t, uint32_t>>>> &subs)
    {
        auto *r = cf_append<cf_routed_sub_net>(c->routed_sub_nets);
        r->route_id = id;
        for (auto &[s, members] : subs) {
            auto *conn = cf_append<cf_sub_net>(r->conns);
            conn->subnet = ip(s);
            for (auto [node, net] : members) {
                auto *d = cf_append<cf_netd>(conn->members);
                d->node_id = node;
                d->if_id = net;
            }
        }
        return r;
    }
};

TEST_F(HbNets, HeartbeatSubnetsAndRoutes)
{
    c = fx::new_cluster(7, "c1");
    cf_node *n1 = fx::add_node(c, 1, "n1"), *n2 = fx::add_node(c, 2, "n2");
    cf_net *a1 = fx::add_net(n1, 1, "eth0", "10.1.0.1"), *b2 = fx::add_net(n2, 1, "eth0", "10.2.0.2");
    cf_net *s1 = fx::add_net(n1, 2, "eth1", "10.3.0.1"), *s2 = fx::add_net(n2, 2, "eth1", "10.3.0.2");
    a1->net.ip_flags = b2->net.ip_flags = htonl(BCONFIG_HB_NET);
    (void)s1;
    (void)s2;
    cf_sub_net *a = subnet("10.1.0.0"), *b = subnet("10.2.0.0"), *st = subnet("10.3.0.0");
    // Route 1 joins the heartbeat subnets 10.1 and 10.2 (one node each);
    // route 2 holds only 10.3, on node 1 alone.
    cf_routed_sub_net *r1 = route(1, {{"10.1.0.0", {{1, 1}}}, {"10.2.0.0", {{2, 1}}}});
    cf_routed_sub_net *r2 = route(2, {{"10.3.0.0", {{1, 2}}}});
    EXPECT_EQ(cf_private_setup_hb_nets(c, nullptr), 0);
    EXPECT_EQ(r1->flags & 0x1, 0x1u) << "the route carries the heartbeat";
    EXPECT_EQ(a->flags & CF_SUB_NET_HB, 0u) << "its subnets do not, on their own";
    EXPECT_EQ(b->flags & CF_SUB_NET_HB, 0u);
    EXPECT_EQ(st->flags & CF_SUB_NET_STATIONARY, CF_SUB_NET_STATIONARY);
    EXPECT_EQ(r1->word, 1u);
    EXPECT_EQ(r2->word, 0u);
    EXPECT_EQ(log.count("Route id 2 is not available on all nodes.\n"), 1);
    EXPECT_EQ(log.count("Route id 1"), 0);

    // A heartbeat subnet in a route of one subnet is a heartbeat subnet.
    fx::free_cluster(c);
    c = fx::new_cluster(7, "c1");
    n1 = fx::add_node(c, 1, "n1");
    fx::add_net(n1, 1, "eth0", "10.1.0.1")->net.ip_flags = htonl(BCONFIG_HB_NET);
    a = subnet("10.1.0.0");
    r1 = route(1, {{"10.1.0.0", {{1, 1}}}});
    cf_private_setup_hb_nets(c, nullptr);
    EXPECT_EQ(a->flags & CF_SUB_NET_HB, CF_SUB_NET_HB);
    EXPECT_EQ(r1->flags & 0x1, 0x1u);
    EXPECT_EQ(r1->word, 1u);
}

} // namespace
