// The live subnet check of the package verification on a running cluster:
// three harness nodes on two networks run the real hxcfgd, hxcored and
// hxlinkd (member timeout 2 s, heartbeats on the first network; the second
// network's subnet has IP monitoring on, polled every second, and is named
// by package P of the database, which does not run).  The test's own
// records describe P as a multi-node package running on all three nodes
// with that subnet as its interconnect subnet; the verification reads each
// node's subnet entry, published by its network monitor, through the
// node's cluster daemon, and the node's address records through the
// cluster's configuration database.
//  - the subnet down on one node (its second port unplugged): accepted;
//  - down on a second node as well: refused (node 3, then alone on that
//    network, may find it down too).
//
// Timings: formation within 120 s, the network monitor's report of a
// subnet within 90 s, each with a wide margin over the 1 s polling.
#include <arpa/inet.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_cdb_builder.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/pkg_subnet_net.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 120s;
const auto kChange = 90s;

std::string bin(const std::string& name) { return hmtest::program_path(name); }

class PkgVerifyLive : public ::testing::Test {
 protected:
  void SetUp() override {
    h.use_hxcfgd();
    h.set_hw_path("lan/eth0");
    h.set_network_polling_us(1000000);
    h.set_packages({{"P", 1, {0, 1, 2}, {}, 0}});
    subnet = c.subnet4(1);
    h.set_db_editor([&](cdbfx::Builder& b) { hmtest::add_package_subnet(b, c, 3, 1, "P"); });
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(0, symlink(bin("hxlinkd").c_str(), (c.lbin(i) + "/hxlinkd").c_str()));
      c.set_platform_var(i, "HXLINKD_LOG_FILE", c.logdir(i) + "/hxlinkd.log");
      c.set_platform_var(i, "HXLINKD_LOG_LEVEL", "3");
    }
    h.start_all(3);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << h.log(i);
  }

  std::string monitor_log(int i) { return hmtest::slurp(c.logdir(i) + "/hxlinkd.log"); }

  // Unplugs node i from the second network and waits until its network
  // monitor reports the subnet down.
  void subnet_down(int i) {
    c.cut(i, 1);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
      return monitor_log(i).find("Subnet " + subnet + " down\n") != std::string::npos;
    })) << monitor_log(i);
  }

  // verify_v4subnets of P in a client on node 2 (not cut off): its result
  // and log.
  std::string verify() {
    return hmtest::run_command_client(c, 2, "pkg_verify_live", 0, [&] {
      cl* records[2] = {nullptr, nullptr};
      pkg* ps[2] = {nullptr, nullptr};
      for (int k = 0; k < 2; k++) {
        cl* r = fx::new_cluster(HxcoredNodes::kClusterId, HxcoredNodes::kClusterName);
        auto* s = cf_append<cf_sub_net>(r->sub_nets);
        s->subnet = ntohl(inet_addr(subnet.c_str()));
        s->netmask = 0xFFFFFF00u;
        pkg* p = fx::add_pkg(r, 1, "P", BCONFIG_PKG_MULTI_NODE);
        for (int i = 0; i < 3; i++) {
          fx::add_node(r, uint32_t(i + 1), c.hostname(i).c_str());
          auto* d = cf_append<cf_netd>(s->members);
          d->node_id = uint32_t(i + 1);
          d->if_id = 2;
          fx::add_pkg_node(p, uint32_t(i + 1), uint32_t(i + 1), k == 1 ? uint32_t{CF_PACKAGE_NODE_UP} : 0u);
        }
        auto* ps_ = cf_append<cf_p_subnet>(p->subnets);
        ps_->subnet.subnet = inet_addr(subnet.c_str());
        ps_->subnet.access = htonl(1);
        ps_->subnet.cluster_interconnect = htonl(1);
        records[k] = r;
        ps[k] = p;
      }
      ps[1]->flags = CF_PKG_UP;
      hmtest::LogCapture log;
      int rc = verify_v4subnets(records[0], records[1], ps[0], ps[1], nullptr);
      std::string out = "rc=" + std::to_string(rc) + "\n";
      for (const hmtest::LoggedLine& l : log.lines())
        if (l.text.find(subnet) != std::string::npos) out += "log:" + l.text;
      fx::free_cluster(records[0]);
      fx::free_cluster(records[1]);
      return out;
    });
  }

  TestCluster c{3, 2};
  HxcoredNodes h{c};
  std::string subnet;
};

TEST_F(PkgVerifyLive, InterconnectSubnetDownOnOneNodeThenOnTwo) {
  std::string out = verify();
  EXPECT_NE(out.find("rc=0\n"), std::string::npos) << out;
  EXPECT_EQ(hmtest::count_of(out, "is down"), 0u) << out;

  subnet_down(0);
  out = verify();
  EXPECT_NE(out.find("rc=0\n"), std::string::npos) << out;
  EXPECT_EQ(hmtest::count_of(out, "log:Interconnect subnet " + subnet + " on node " + c.hostname(0) +
                                      " for package P is down. Number of package instances running: 1 \n"),
            1u)
      << out;

  subnet_down(1);
  out = verify();
  EXPECT_NE(out.find("rc=-1\n"), std::string::npos) << out;
  EXPECT_EQ(hmtest::count_of(out, "log:Subnet " + subnet + " on node " + c.hostname(1) +
                                      " for package P is down. It cannot be configured to a running package \n"),
            1u)
      << out;
}

}  // namespace
