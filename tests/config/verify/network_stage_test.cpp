// The network stage of the cluster verification: a new record and the copy
// discovery made of the same nodes, both built here.  The record: nodes n1
// and n2, each with eth0 (heartbeat, 10.0.0.<n>, bridged net 1) on the
// heartbeat subnet 10.0.0.0; the copy reports ppa 5, type 1 and a 6-byte
// hardware address for every interface, every subnet on all nodes.
// Polling every 2 s puts the member-timeout floor at 14 s.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/model/cf_cache.h"
#include "config/model/cf_cm2.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "config/support/pkg_verify_world.h"
#include "config/verify/cf_verify.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"
#include "utils/core/yo.h"

namespace {

struct Stage {
  cl* fresh = nullptr;
  cl* probed = nullptr;
  hmtest::LogCapture log;
  int pending = 0;
  int stop = 0;

  explicit Stage(int nodes = 2) {
    fresh = fx::new_cluster(7, "c1");
    fresh->cluster_config = yo_map_create();
    yo_set_string(fresh->cluster_config, "member_timeout", "14");
    fresh->cluster.network_polling_interval = htonl(2000000);
    auto* s = cf_append<cf_sub_net>(fresh->sub_nets);
    s->subnet = 0x0A000000;
    s->netmask = 0xFFFFFF00;
    s->flags = CF_SUB_NET_HB;
    for (int i = 1; i <= nodes; i++) {
      cf_node* n = fx::add_node(fresh, uint32_t(i), ("n" + std::to_string(i)).c_str());
      cf_net* e = fx::add_net(n, 1, "eth0", ("10.0.0." + std::to_string(i)).c_str());
      e->flags = CF_NET_HB;
      e->net.ip_flags = htonl(BCONFIG_HB_NET);
      e->net.br_net_id = htonl(1);
      auto* d = cf_append<cf_netd>(s->members);
      d->node_id = uint32_t(i);
      d->if_id = 1;
    }
    cf_duplicate_cluster(fresh, &probed, nullptr);
    for (cf_node* n : cf_each<cf_node>(probed->nodes))
      for (cf_net* e : cf_each<cf_net>(n->nets)) {
        e->net.ppa = htonl(5);
        e->net.type = htonl(1);
        e->net.mac_addr_length = htonl(6);
        memcpy(e->net.hw_addr, "\x02\x00\x00\x00\x00\x01", 6);
      }
    for (cf_sub_net* p : cf_each<cf_sub_net>(probed->sub_nets)) p->word = 1;
  }
  ~Stage() {
    cf_destroy_cluster(&probed);
    cf_clear_cache();
    zoption = 0;
  }
  cf_net* net(cl* c, uint32_t node, uint32_t if_id) { return cf_lookup_net(cf_lookup_node(c, node), if_id); }
  // A heartbeat IPv6 subnet fd00:: with an address on every node's eth0.
  void ipv6_heartbeat() {
    unsigned char subnet[16] = {0xfd};
    unsigned char mask[16];
    memset(mask, 0xff, 8);
    memset(mask + 8, 0, 8);
    for (cl* c : {fresh, probed}) {
      auto* s6 = cf_append<cf_sub_net6>(c->sub_net6s);
      memcpy(s6->subnet, subnet, 16);
      memcpy(s6->prefix_mask, mask, 16);
      s6->flags = CF_SUB_NET_HB;
      s6->word = 1;
      for (cf_node* n : cf_each<cf_node>(c->nodes)) {
        cf_net* e = cf_lookup_net(n, 1);
        auto* a = cf_append<cf_ip6>(e->ip6s);
        memcpy(a->addr, subnet, 16);
        a->addr[15] = uint8_t(ntohl(n->node.node_id));
        memcpy(a->subnet, subnet, 16);
        memcpy(a->prefix_mask, mask, 16);
        a->addr_flags = htonl(BCONFIG_HB_NET);
        a->flags = CF_NET_HB;
        auto* d = cf_append<cf_netd>(s6->members);
        d->node_id = ntohl(n->node.node_id);
        d->if_id = 1;
      }
    }
  }
  int run() {
    log.clear();
    pending = cf_verify_network_consistency(fresh, probed, 0, &stop, nullptr);
    return pending;
  }
  int count(const std::string& s) const { return log.count(s); }
  const err_warn_entry* first_error() const { return reinterpret_cast<err_warn_entry*>(fresh->errors.first); }
};

const char kMinimumWarning[] = "WARNING: Minimum network configuration requirements for the cluster have \nnot been met.";

TEST(NetworkStage, OpenValuesComeFromTheProbedCopy) {
  Stage s;
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.stop, 0);
  cf_net* e = s.net(s.fresh, 2, 1);
  EXPECT_EQ(ntohl(e->net.ppa), 5u);
  EXPECT_EQ(ntohl(e->net.type), 1u);
  EXPECT_EQ(ntohl(e->net.mac_addr_length), 6u);
  EXPECT_EQ(memcmp(e->net.hw_addr, "\x02\x00\x00\x00\x00\x01", 6), 0);
  EXPECT_EQ(s.count("ERROR"), 0);
  // One heartbeat network without a standby: the minimum-network warning.
  EXPECT_EQ(s.count(kMinimumWarning), 1);
}

TEST(NetworkStage, LongHardwareAddressesAreShownWhole) {
  Stage s;
  for (cl* c : {s.fresh, s.probed}) {
    cf_net* e = s.net(c, 1, 1);
    e->net.ppa = htonl(5);
    e->net.type = htonl(33);
    e->net.mac_addr_length = htonl(20);
    for (int i = 0; i < 20; i++) e->net.hw_addr[i] = uint8_t(c == s.fresh ? 0xa0 + i : 0x10 + i);
  }
  zoption = 1;
  EXPECT_EQ(s.run(), EINVAL);
  const std::string text =
      "Invalid MAC address (0xa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3 should be "
      "0x101112131415161718191a1b1c1d1e1f20212223) for network interface at n1 NM_ID 5\n";
  EXPECT_EQ(s.count(text), 1);
  cf_node* n1 = cf_lookup_node(s.fresh, 1);
  ASSERT_EQ(pvtest::texts(n1->errors).size(), 1u);
  EXPECT_EQ(pvtest::texts(n1->errors)[0], text.substr(0, text.size() - 1) + "+");
  EXPECT_EQ(s.fresh->verify_counts[1], 1u);  // the network error count
}

TEST(NetworkStage, ConfiguredValuesThatDiffer) {
  Stage s;
  cf_net* e = s.net(s.fresh, 2, 1);
  e->net.ppa = htonl(6);
  e->net.subnet = htonl(0x0A010000);
  inet_pton(AF_INET, "10.0.0.9", &e->net.ip_addr);
  EXPECT_EQ(s.run(), EINVAL);
  EXPECT_EQ(s.count("ERROR: Invalid network interface at n2 NM_ID 6 (6 != 5 or 1 != 1)\n"), 1);
  EXPECT_EQ(s.count("ERROR: Invalid subnet (10.1.0.0) for network interface at n2 NM_ID 6\n"), 1);
  EXPECT_EQ(s.count("ERROR: Invalid IP (10.0.0.9) for network interface at n2 NM_ID 6\n"), 1);
  // An interface the nodes do not report, and a bridged net of 0.
  fx::add_net(cf_lookup_node(s.fresh, 1), 7, "eth7", "");
  s.net(s.fresh, 1, 1)->net.br_net_id = 0;
  s.run();
  EXPECT_EQ(s.count("ERROR: Invalid network interface at n1 NM_ID 0\n"), 1);
  EXPECT_EQ(s.count("ERROR: No bridged net specified for NM_ID 5 at n1\n"), 1);
}

TEST(NetworkStage, HeartbeatRules) {
  struct Row {
    const char* name;
    std::function<void(Stage&)> edit;
    int result, stop;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  } rows[] = {
      {"member timeout at the floor", [](Stage&) {}, 0, 0, {}, {"MEMBER_TIMEOUT"}},
      {"1 us below the floor", [](Stage& s) { yo_set_string(s.fresh->cluster_config, "member_timeout", "13.999999"); },
       EINVAL, 1,
       {"ERROR: MEMBER_TIMEOUT of 13999999 is not supported in a cluster configured\nwith single heartbeat subnet using "
        "Ethernet network interfaces.\nChange MEMBER_TIMEOUT to at least 14000000 or configure more than one heartbeat "
        "network.\n"},
       {kMinimumWarning}},
      {"member timeout -1", [](Stage& s) { yo_set_string(s.fresh->cluster_config, "member_timeout", "-1"); }, EINVAL, 1,
       {"ERROR: MEMBER_TIMEOUT of -1 is not supported\n"}, {}},
      {"member timeout nan", [](Stage& s) { yo_set_string(s.fresh->cluster_config, "member_timeout", "nan"); }, EINVAL,
       1, {"ERROR: MEMBER_TIMEOUT of nan is not supported\n"}, {}},
      {"member timeout 0", [](Stage& s) { yo_set_string(s.fresh->cluster_config, "member_timeout", "0"); }, EINVAL, 1,
       {"ERROR: MEMBER_TIMEOUT of 0 is not supported\n"}, {}},
      {"TWO_NODE with one heartbeat network",
       [](Stage& s) {
         s.fresh->cluster.flags = htonl(BCONFIG_CL_FAILOVER_2NODE);
         s.fresh->flags |= CF_SWIFTEL_INSTALLED;
         yo_set_string(s.fresh->cluster_config, "member_timeout", "1");
       },
       EINVAL, 1,
       {"ERROR: FAILOVER_OPTIMIZATION is set to TWO_NODE, but the cluster is configured\nwith single heartbeat subnet."},
       {"MEMBER_TIMEOUT", kMinimumWarning}},
      {"TWO_NODE without the extension",
       [](Stage& s) { s.fresh->cluster.flags = htonl(BCONFIG_CL_FAILOVER_2NODE); }, EINVAL, 1,
       {"ERROR: FAILOVER_OPTIMIZATION is set to TWO_NODE, but Swiftel is not installed on every node."},
       {"single heartbeat subnet"}},
      {"IPv4 and IPv6 heartbeats count as two",
       [](Stage& s) {
         s.ipv6_heartbeat();
         s.fresh->cluster.flags = htonl(BCONFIG_CL_FAILOVER_2NODE);
         s.fresh->flags |= CF_SWIFTEL_INSTALLED;
         yo_set_string(s.fresh->cluster_config, "member_timeout", "5");
       },
       0, 0, {}, {"ERROR", "WARNING"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Stage s;
    r.edit(s);
    EXPECT_EQ(s.run(), r.result);
    EXPECT_EQ(s.stop, r.stop);
    for (const std::string& t : r.said) EXPECT_EQ(s.count(t), 1) << t;
    for (const std::string& t : r.not_said) EXPECT_EQ(s.count(t), 0) << t;
    // The rules do not count as network errors.
    EXPECT_EQ(s.fresh->verify_counts[1], 0u);
  }
}

TEST(NetworkStage, SingleNodeWithoutHeartbeats) {
  Stage s(1);
  s.net(s.fresh, 1, 1)->net.ip_flags = 0;
  s.net(s.fresh, 1, 1)->flags = CF_NET_HAS_IP;
  cf_lookup_sub_net(s.fresh, 0x0A000000)->flags = CF_SUB_NET_STATIONARY;
  yo_set_string(s.fresh->cluster_config, "member_timeout", "1");
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.count("ERROR: No heartbeat network interfaces specified.\n"), 0);
  EXPECT_EQ(s.count("MEMBER_TIMEOUT"), 0);
  // Two nodes, the same: the missing heartbeat is an error.
  Stage t;
  for (uint32_t i = 1; i <= 2; i++) {
    t.net(t.fresh, i, 1)->net.ip_flags = 0;
    t.net(t.fresh, i, 1)->flags = CF_NET_HAS_IP;
  }
  cf_lookup_sub_net(t.fresh, 0x0A000000)->flags = CF_SUB_NET_STATIONARY;
  t.run();
  EXPECT_EQ(t.count("ERROR: No heartbeat network interfaces specified.\n"), 1);
}

TEST(NetworkStage, HeartbeatSubnetNotOnAllNodes) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Stage s;
    zoption = 1;
    if (v6) {
      s.ipv6_heartbeat();
      reinterpret_cast<cf_sub_net6*>(s.probed->sub_net6s.first)->word = 0;
    } else {
      reinterpret_cast<cf_sub_net*>(s.probed->sub_nets.first)->word = 0;
    }
    EXPECT_EQ(s.run(), EINVAL);
    EXPECT_EQ(s.count(std::string("ERROR: Heartbeat subnet ") + (v6 ? "fd00::" : "10.0.0.0") +
                      " is not available on all nodes.\n"),
              1);
    ASSERT_NE(s.first_error(), nullptr);
    EXPECT_EQ(s.first_error()->type, 1);
    EXPECT_EQ(s.first_error()->subtype, v6 ? 3 : 1);
  }
}

TEST(NetworkStage, TwoInterfacesOfOneNodeOnOneSubnet) {
  Stage s;
  for (cl* c : {s.fresh, s.probed}) {
    cf_net* e = fx::add_net(cf_lookup_node(c, 1), 2, "eth1", "10.0.0.11");
    e->flags = CF_NET_HB;
    e->net.ip_flags = htonl(BCONFIG_HB_NET);
    e->net.br_net_id = htonl(1);
    auto* d = cf_append<cf_netd>(reinterpret_cast<cf_sub_net*>(c->sub_nets.first)->members);
    d->node_id = 1;
    d->if_id = 2;
  }
  EXPECT_EQ(s.run(), EINVAL);
  EXPECT_EQ(s.count("ERROR: Too many interfaces on n1 for subnet 10.0.0.0, eth0 and eth1\n"), 1);
  EXPECT_EQ(s.count("ERROR: Too many interfaces on n1 for subnet 10.0.0.0, eth1 and eth0\n"), 1);
}

TEST(NetworkStage, AttributesOfSubnetAndInterfaceDisagree) {
  Stage s;
  s.net(s.fresh, 2, 1)->net.ip_flags = 0;  // configured stationary on a heartbeat subnet
  EXPECT_EQ(s.run(), EINVAL);
  EXPECT_EQ(s.count("ERROR: Subnet 10.0.0.0 is tagged for heartbeats but eth0 on n2 is configured as stationary."), 1);
  // Entries naming what the record lacks.
  auto* d = cf_append<cf_netd>(reinterpret_cast<cf_sub_net*>(s.fresh->sub_nets.first)->members);
  d->node_id = 9;
  d->if_id = 1;
  auto* b = cf_append<cf_br_net>(s.fresh->br_nets);
  b->br_net_id = 1;
  auto* m = cf_append<cf_netd>(b->members);
  m->node_id = 2;
  m->if_id = 8;
  s.run();
  EXPECT_EQ(s.count("ERROR: Invalid node in subnet interface list for 10.0.0.0, 9\n"), 1);
  EXPECT_EQ(s.count("ERROR: Invalid interface ID in bridged net 1 interface list, 8\n"), 1);
}

}  // namespace

// Membership ratios in this node's platform file that leave the survivors
// of a lost member no room for a software reset before their own deadline
// (hxcored refuses to start with them): a warning naming them, the member
// timeout and the smallest ratio that works; the verification goes on.
TEST(NetworkStage, MembershipRatiosThatLeaveNoRoomForASoftwareReset) {
  const std::string warning =
      "WARNING: HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO 0.002 and HXCORED_HEARTBEAT_INTERVAL_RATIO 0.25 with a member "
      "timeout of 14 s leave the survivors of a lost member 84.0 ms before their own safety deadline, too little for "
      "the software reset (a third of it, at least 30 ms) and their re-formation (the rest, at least 4 aggressive "
      "heartbeat intervals); the smallest HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO that works is 0.0022.\nhxcored "
      "refuses to start with these values.\n";
  struct {
    const char* name;
    const char* conf;
    int nodes;
    bool warned;
  } rows[] = {
      {"the product's ratios", "", 3, false},
      {"an aggressive ratio of 0.002 at 14 s", "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO=0.002\n", 3, true},
      {"0.0022 works", "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO=0.0022\n", 3, false},
      {"two nodes by majority: no survivor forms alone", "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO=0.002\n", 2, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    hmtest::ScratchRun scratch{"network_stage_test."};
    ASSERT_TRUE(scratch.platform(r.conf));
    Stage s(r.nodes);
    s.fresh->cluster.membership_version = htonl(4);
    EXPECT_EQ(s.run(), 0);
    EXPECT_EQ(s.stop, 0);
    EXPECT_EQ(s.count(warning), r.warned ? 1 : 0);
    EXPECT_EQ(s.count("hxcored refuses to start"), r.warned ? 1 : 0);
    cl_cm2_set_amt_ratio(0.1f);
    cl_cm2_set_hb_interval_ratio(0.25f);
  }
}
