// The node-set check of a new configuration against the cached ones: a
// rename while the cluster runs, the pseudo-cluster's name, the name of an
// existing cluster with other nodes or the same ones, an unreachable node,
// a node of another cluster, and the node limits.
#include "config/discovery/cf_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

cl *record(uint32_t id, const char *name, const std::vector<std::string> &nodes)
{
    cl *c = fx::new_cluster(id, name);
    uint32_t i = 1;
    for (auto &n : nodes)
        fx::add_node(c, i++, n.c_str());
    return c;
}

class VerifyNodes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cf_clear_cache();
        cf_reset_verify_nodes_for_test();
        zoption = 1;
    }
    void TearDown() override
    {
        cf_clear_cache();
        cf_reset_structured_output_for_test();
    }
    void cache(cl *c)
    {
        ASSERT_EQ(cf_private_cache_cl(&cdb_cache, c, 1, nullptr), 0);
        fx::free_cluster(c);
    }
    int check(cl *c, int *err)
    {
        errno = 0;
        int rc = cf_verify_nodes(c, 1, nullptr);
        *err = errno;
        return rc;
    }
};

TEST_F(VerifyNodes, NameRules)
{
    int err;
    EXPECT_EQ(cf_verify_nodes(nullptr, 0, nullptr), -1);
    cl *c = record(5, "alpha", {"a", "b"});
    cf_node *a = cf_lookup_node_by_name(c, "a");
    a->flags |= CF_NODE_CLUSTER_RUNNING;
    snprintf(a->cluster_name, sizeof a->cluster_name, "old");
    hmtest::LogCapture cap;
    EXPECT_EQ(check(c, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(cap.count("Cluster old is running on node a.  Unable to change the cluster name to alpha while the "
                        "cluster is running.\n"),
              1);
    snprintf(a->cluster_name, sizeof a->cluster_name, "alpha");
    EXPECT_EQ(check(c, &err), 0);
    fx::free_cluster(c);
    c = record(5, "UNUSED", {"a"});
    EXPECT_EQ(check(c, &err), -1);
    EXPECT_EQ(cap.count("\"UNUSED\" is not a legal cluster name\n"), 1);
    fx::free_cluster(c);
}

TEST_F(VerifyNodes, ExistingClusterOfThatName)
{
    int err;
    cache(record(5, "alpha", {"a", "b"}));
    cache(record(0, "UNUSED", {"z"}));
    hmtest::LogCapture cap;
    // Other nodes under the same name.
    cl *c = record(5, "alpha", {"x", "y"});
    EXPECT_EQ(check(c, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(cap.count("Found an existing cluster with the same name (alpha) for nodes:\n      a b\n"), 1);
    EXPECT_EQ(cap.count("Use 'hxpurge -c alpha' to unconfigure the cluster first \nbefore configuring the same "
                        "cluster with a different set of nodes:\n      x y\n"),
              1);
    fx::free_cluster(c);
    // The same nodes: the configuration of the existing cluster, logged once.
    for (int i = 0; i < 2; i++) {
        c = record(5, "alpha", {"a", "b"});
        EXPECT_EQ(check(c, &err), -1);
        EXPECT_EQ(err, EEXIST);
        fx::free_cluster(c);
    }
    EXPECT_EQ(cap.count("Cluster alpha is an existing cluster\n"), 1);
}

TEST_F(VerifyNodes, NodesOfAnotherClusterAndUnreachableNodes)
{
    int err;
    cache(record(5, "alpha", {"a", "b"}));
    hmtest::LogCapture cap;
    cl *c = record(5, "beta", {"b", "c"});
    EXPECT_EQ(check(c, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(cap.count("Cluster ID 5 already exists for cluster alpha\n"), 1);
    EXPECT_EQ(cap.count("Node b is already in cluster alpha\n"), 1);
    EXPECT_EQ(cap.count("Use hxpurge -c alpha to unconfigure the cluster\nif you wish to use node b in another "
                        "cluster.\n"),
              1);
    EXPECT_EQ(cap.count("Node c is already"), 0);
    fx::free_cluster(c);
    // The same node set under another name raises nothing.
    c = record(6, "gamma", {"b", "a"});
    EXPECT_EQ(check(c, &err), 0);
    fx::free_cluster(c);
    // A node the cache knows unreachable.
    cl *k = record(7, "delta", {"d"});
    cf_lookup_node_by_name(k, "d")->flags |= CF_NODE_EXPIRED;
    cache(k);
    c = record(8, "eps", {"d"});
    EXPECT_EQ(check(c, &err), -1);
    EXPECT_EQ(err, ENOTCONN);
    EXPECT_EQ(cap.count("Node d is unreachable.  Cannot proceed with configuration operation.\n"), 1);
    fx::free_cluster(c);
}

TEST_F(VerifyNodes, Limits)
{
    int err;
    std::vector<std::string> many;
    for (int i = 0; i < 65; i++)
        many.push_back("n" + std::to_string(i));
    cl *c = record(5, "big", many);
    hmtest::LogCapture cap;
    EXPECT_EQ(check(c, &err), -1);
    EXPECT_EQ(err, E2BIG);
    EXPECT_EQ(cap.count("Number of nodes specified (65) exceeds maximum allowed (64).\n"), 1);
    fx::free_cluster(c);
    c = record(5, "two", {"a", "b", "c"});
    c->cluster.flags = htonl(BCONFIG_CL_FAILOVER_2NODE);
    EXPECT_EQ(check(c, &err), -1);
    EXPECT_EQ(err, E2BIG);
    EXPECT_EQ(cap.count("FAILOVER_OPTIMIZATION is set to TWO_NODE, but 3 nodes are configured\n"), 1);
    fx::free_cluster(c);
}

} // namespace
