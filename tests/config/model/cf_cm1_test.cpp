// Old-protocol timeouts, timing defaults and cluster parameter checks.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "config/model/bconfig_cluster.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_cm1.h"
#include "config/support/cf_fixture.h"
#include "utils/msg/hm_net.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

TEST(Cm1, ClusterValueDefaults) {
  struct {
    uint32_t hb, nt, poll, autostart;
    uint32_t want_hb, want_nt, want_poll, want_autostart;
  } rows[] = {
      {0, 4000000, 0, 0, 2000000, 4000000, 2000000, 600000000},
      {0, 0, 0, 0, 1000000, 2000000, 2000000, 600000000},
      {3000000, 0, 500000, 7, 3000000, 6000000, 500000, 7},
  };
  for (auto& r : rows) {
    bconfig_cluster v{};
    v.heartbeat_interval = htonl(r.hb);
    v.node_timeout = htonl(r.nt);
    v.network_polling_interval = htonl(r.poll);
    v.auto_start_timeout = htonl(r.autostart);
    cf_default_bconfig_cluster(4, &v);
    EXPECT_EQ(ntohl(v.heartbeat_interval), r.want_hb);
    EXPECT_EQ(ntohl(v.node_timeout), r.want_nt);
    EXPECT_EQ(ntohl(v.network_polling_interval), r.want_poll);
    EXPECT_EQ(ntohl(v.auto_start_timeout), r.want_autostart);
  }
}

TEST(Cm1, FillOutClusterParameters) {
  cl* c = fx::new_cluster(1, "c");
  c->cluster.spare_120 = htonl(5);
  cf_private_fill_out_cluster_parameters(c);
  EXPECT_EQ(ntohl(c->cluster.spare_124), 3u);
  EXPECT_EQ(ntohl(c->cluster.spare_120), 5u);  // set words stay
  EXPECT_EQ(ntohl(c->gms.connect_timeout), 30000000u);
  ASSERT_NE(c->cluster_config, nullptr);
  EXPECT_STREQ(yo_get_string(c->cluster_config, "member_timeout"), "14");
  EXPECT_EQ(yo_map_get(c->cluster_config, "quorum_polling_interval"), nullptr);
  fx::free_cluster(c);

  cl* q = fx::new_cluster(2, "q");
  q->cluster.flags = htonl(BCONFIG_CL_QS_LOCK);
  cf_private_fill_out_cluster_parameters(q);
  EXPECT_EQ(q->cluster.spare_124, 0u);
  EXPECT_DOUBLE_EQ(yo_get_double(q->cluster_config, "quorum_polling_interval"), 300.0);
  yo_set_string(q->cluster_config, "quorum_polling_interval", "10");
  cf_private_fill_out_cluster_parameters(q);
  EXPECT_DOUBLE_EQ(yo_get_double(q->cluster_config, "quorum_polling_interval"), 10.0);
  fx::free_cluster(q);
}

// The configuration-message version the record's one node speaks (0: a
// record without nodes).
const uint32_t old_nodes = 25;
const uint32_t new_nodes = 33;
const uint32_t no_nodes = 0;

TEST(Cm1, ParameterChecks) {
  struct {
    const char* what;
    uint32_t poll, max_pkgs;
    const char* family;
    int v4, v6;
    uint32_t versions;
    std::vector<const char*> errors;
  } rows[] = {
      {"all good", 100000, 300, "IPV4", 1, 0, no_nodes, {}},
      {"polling interval below 0.1 s", 99999, 0, "IPV4", 1, 0, no_nodes,
       {"Network polling interval (0.10 seconds) cannot be less than the minimum value of 0.10 second.\n"}},
      {"301 packages", 2000000, 301, "Ipv4", 1, 0, no_nodes,
       {"ERROR: Maximum configured packages must be greater than  or equal to 0, and less than or equal to 300.\n"}},
      {"IPv4 without IPv4 subnets", 2000000, 0, "ipv4", 0, 1, no_nodes,
       {"ERROR: HOSTNAME_ADDRESS_FAMILY specified with IPv4.But, no IPV4 subnets found.\n"}},
      {"ipv6 without IPv6 subnets and an old node", 2000000, 0, "ipv6", 1, 0, old_nodes,
       {"ERROR: HOSTNAME_ADDRESS_FAMILY specified with IPV6. But, no IPV6 subnets found.\n",
        "ERROR: Cannot set HOSTNAME_ADDRESS_FAMILY to IPV6 since all nodes do not support this feature\n"}},
      {"IPV6 with subnets and new nodes", 2000000, 0, "IPV6", 0, 1, new_nodes, {}},
      {"ANY without subnets", 2000000, 0, "any", 0, 0, no_nodes,
       {"ERROR: HOSTNAME_ADDRESS_FAMILY specified with ANY.But, no subnets found.\n"}},
      {"ANY with IPv6 only", 2000000, 0, "ANY", 0, 1, no_nodes, {}},
      {"unknown family", 2000000, 0, "IPX", 1, 1, no_nodes, {"ERROR: Invalid HOSTNAME_ADDRESS_FAMILY value.\n"}},
      {"every violation is reported", 1, 1000, "ANY", 0, 0, no_nodes,
       {"Network polling interval", "Maximum configured packages", "specified with ANY"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    cl* c = fx::new_cluster(1, "c");
    c->cluster.network_polling_interval = htonl(r.poll);
    c->cluster.max_configured_packages = htonl(r.max_pkgs);
    c->cluster_config = yo_map_create();
    yo_set_string(c->cluster_config, "hostname_address_family", r.family);
    c->sub_nets.count = r.v4;  // only the counts are read
    c->sub_net6s.count = r.v6;
    if (r.versions != no_nodes) fx::add_node(c, 1, "n1")->config_message_version = r.versions;
    hmtest::LogCapture log;
    errno = 0;
    int rc = cf_verify_cluster_parameters(c, nullptr);
    if (r.errors.empty()) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
    }
    for (const char* e : r.errors) EXPECT_EQ(log.count(e), 1) << e;
    if (r.errors.empty()) {
      EXPECT_EQ(log.count("ERROR") + log.count("Network polling"), 0);
    }
    c->sub_nets.count = c->sub_net6s.count = 0;
    fx::free_cluster(c);
  }
}

TEST(Cm1, ElectionAndSwitchTimes) {
  EXPECT_EQ(cf_compute_election_timeout(1000000, 2000000, 0), 3000000);
  EXPECT_EQ(cf_compute_election_timeout(1000000, 2000000, 4), 4400000);
  EXPECT_EQ(cf_compute_election_timeout(1000000, 2000000, 8), 6000000);
  EXPECT_EQ(cf_get_net_max_counter(8, 3000000), 3u);
  EXPECT_EQ(cf_get_net_max_counter(8, 2000000), 4u);
  EXPECT_EQ(cf_get_net_max_counter(8, 0), 0u);
  EXPECT_EQ(cf_compute_network_local_switch_time(0, 2000000), 10000000u);
  EXPECT_EQ(cf_compute_network_local_switch_time(4, 2000000), 10000000u);
  EXPECT_EQ(cf_compute_network_local_switch_time(8, 2000000), 4000000u);
  EXPECT_EQ(cf_compute_network_local_switch_time(33, 2000000), 18000000u);
}

TEST(Cm1, OldProtocolTimeouts) {
  struct {
    const char* what;
    int nodes;
    uint32_t flags;
    bool standby;
    uint32_t io_ext;
    uint32_t safety, quiescence;
  } rows[] = {
      // Election time 4 s; reconfig max(3*4+3*2, 6+8) = 18 s; safety 5*2 + 18.
      {"four nodes, no lock", 4, 0, false, 0, 28000000, 28000000},
      {"io timeout extension", 4, 0, false, 1500000, 28000000, 29500000},
      // Lock 10 s: locker max(4, 10) + 2 = 12; reconfig max(18, 12 + 8) = 20.
      {"first lock volume", 4, BCONFIG_CL_FIRST_LOCK_VG, false, 0, 30000000, 30000000},
      // Standby: max(18, 8 + 6 + 10) = 24.
      {"standby heartbeat interface", 4, 0, true, 0, 34000000, 34000000},
      // Fast failover: reconfig = max(0*E + 2, max(2, 0)) = 2; safety 2*2 + 2.
      {"two-node fast failover", 2, BCONFIG_CL_FAILOVER_2NODE, false, 0, 6000000, 6000000},
      // Twelve nodes: extra 4, k 7, E = 4.4 + 1.4 = 5.8; reconfig max(3*5.8+6, 6+11.6) = 23.4.
      {"twelve nodes", 12, 0, false, 0, 33400000, 33400000},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    cl* c = fx::new_cluster(1, "c");
    c->cluster.heartbeat_interval = htonl(1000000);
    c->cluster.node_timeout = htonl(2000000);
    c->cluster.network_polling_interval = htonl(2000000);
    c->cluster.flags = htonl(r.flags);
    c->cluster.io_timeout_extension = htonl(r.io_ext);
    for (int i = 1; i <= r.nodes; ++i) {
      std::string name = "n" + std::to_string(i);
      cf_node* n = fx::add_node(c, i, name.c_str());
      cf_net* hb = fx::add_net(n, 1, "eth0", ("10.0.0." + std::to_string(i)).c_str());
      hb->flags |= CF_NET_HB;
      if (r.standby && i == 1) {
        cf_net* sb = fx::add_net(n, 2, "eth1", ("10.0.1." + std::to_string(i)).c_str());
        hb->net.br_net_id = sb->net.br_net_id = htonl(1);
      }
    }
    compute_cm1_timeouts(c, nullptr);
    EXPECT_EQ(ntohl(c->cluster.safety_time_interval), r.safety);
    EXPECT_EQ(ntohl(c->cluster.quiescence_timeout), r.quiescence);
    fx::free_cluster(c);
  }
}

// Records hold any 32-bit word in their timing fields: a damaged value or a
// very long node timeout must give the same results as ordinary values do,
// with every sum and product computed in defined (wrapping) arithmetic and
// every float conversion defined. The expected figures are those the
// calculation has always produced on this platform.
TEST(Cm1, OldProtocolTimeoutsAtTheLimits) {
  struct {
    const char* what;
    int nodes;
    uint32_t flags;
    uint32_t hb, nt, lock_us;
    uint32_t safety, quiescence;
    int32_t election;
  } rows[] = {
      {"ordinary", 4, 0, 1000000, 2000000, 0, 28000000u, 28000000u, 3000000},
      {"node timeout 430 s", 4, 0, 1000000, 430000000, 0, 441032704u, 441032704u, 431000000},
      {"node timeout 2^31-1", 4, 0, 1000000, 0x7fffffff, 0, 2153483448u, 2153483448u, -2146483712},
      {"node timeout all ones", 4, 0, 1000000, 0xffffffff, 0, 5999989u, 5999989u, 999999},
      {"heartbeat 2^31-1", 4, 0, 0x7fffffff, 2000000, 0, 21999976u, 21999976u, -2145483648},
      {"heartbeat all ones", 4, 0, 0xffffffff, 2000000, 0, 22000000u, 22000000u, 2000000},
      {"both huge, 40 nodes", 40, 0, 0x7fffffff, 0x7fffffff, 0, 4294967120u, 4294967120u, -45},
      {"64 nodes, node timeout 1000 s", 64, 0, 5000000, 1000000000, 0, 2712099840u, 2712099840u, 1060678144},
      {"fast failover, huge", 2, BCONFIG_CL_FAILOVER_2NODE, 0x7fffffff, 0x7fffffff, 0, 2147483645u, 2147483645u, -9},
      {"lock volume, huge", 4, BCONFIG_CL_FIRST_LOCK_VG, 1000000, 0x7fffffff, 0, 2153483448u, 2153483448u, -2146483712},
      {"quorum server lock time huge", 4, BCONFIG_CL_QS_LOCK, 1000000, 2000000, 0x7fffffff, 28000000u, 28000000u, 3000000},
      {"quorum server, node timeout 900 s", 4, BCONFIG_CL_QS_LOCK, 1000000, 900000000, 120000000, 1316065408u, 1316065408u, 901000000},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    cl* c = fx::new_cluster(1, "c");
    c->cluster.heartbeat_interval = htonl(r.hb);
    c->cluster.node_timeout = htonl(r.nt);
    c->cluster.network_polling_interval = htonl(2000000);
    c->cluster.flags = htonl(r.flags);
    if (r.flags & BCONFIG_CL_QS_LOCK) {
      c->cluster_config = yo_map_create();
      yo_set_int(c->cluster_config, "quorum_lock_time", (int)r.lock_us);
    }
    for (int i = 1; i <= r.nodes; ++i) {
      std::string name = "n" + std::to_string(i);
      cf_node* n = fx::add_node(c, i, name.c_str());
      fx::add_net(n, 1, "eth0", ("10.0.0." + std::to_string(i)).c_str())->flags |= CF_NET_HB;
    }
    int extra = r.nodes > 8 ? (r.nodes - 8 + 3) / 4 * 4 : 0;
    int32_t election = cf_compute_election_timeout((int32_t)r.hb, (int32_t)r.nt, extra);
    compute_cm1_timeouts(c, nullptr);
    EXPECT_EQ(ntohl(c->cluster.safety_time_interval), r.safety);
    EXPECT_EQ(ntohl(c->cluster.quiescence_timeout), r.quiescence);
    EXPECT_EQ(election, r.election);
    fx::free_cluster(c);
  }
}

}  // namespace
