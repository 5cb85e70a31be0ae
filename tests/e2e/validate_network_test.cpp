// The network validation of the start commands (cf_validate_network) on
// three harness nodes on two bridges with the real configuration daemons:
// a record whose networks the query found passes; with node 3 unplugged
// from the second bridge the partition of that subnet makes it fail with
// EHOSTUNREACH.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_network.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "utils/support/log_capture.h"

using hmtest::TestCluster;

namespace {

// From node 0: the networks of the three nodes found by the query, then
// the validation. "rc=<value>" and the count of partition findings for
// the second bridge's subnet.
std::string validate(TestCluster &c)
{
    return hmtest::run_command_client(c, 0, "validate_test", 0, [&] {
        cl *r = fx::new_cluster(42, "valid");
        for (int n = 0; n < 3; n++) {
            cf_node *e = fx::add_node(r, uint32_t(n + 1), c.hostname(n).c_str());
            e->config_message_version = CF_NQ_VERSION;
            snprintf(e->os_release, sizeof e->os_release, "Linux");
        }
        if (cf_private_gather_network_config(r, 0, nullptr) != 0)
            return std::string("no networks");
        hmtest::LogCapture log;
        int rc = cf_validate_network(r, 0, nullptr);
        std::ostringstream s;
        s << "rc=" << rc << " partition=" << log.count("Detected a partition of IPv4 subnet " + c.subnet4(1) + "\n")
          << "\n";
        fx::free_cluster(r);
        return s.str();
    });
}

TEST(ValidateNetwork, PassesThenFindsThePartition)
{
    TestCluster c(3, 2);
    for (int n = 0; n < 3; n++)
        hmtest::start_node_cfgd(c, n);
    EXPECT_EQ(validate(c), "rc=0 partition=0\n");
    c.cut(2, 1);
    EXPECT_EQ(validate(c), "rc=" + std::to_string(EHOSTUNREACH) + " partition=1\n");
    if (HasFailure())
        c.dump_logs();
}

} // namespace
