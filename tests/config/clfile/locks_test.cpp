// Cluster locks and the quorum server in the cluster file:
// the three lock kinds and their exclusions, the quorum-server keywords,
// the smart-quorum check and the end-of-file lock rules.
#include <arpa/inet.h>

#include <string>

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_storage.h"
#include "config/support/clfile_fixture.h"
#include "utils/linux/deadman.h"
#include "utils/core/yo.h"

namespace {

using hmtest::ClfileRead;
using hmtest::clfile_node;

struct Locks : ::testing::Test {
  Locks() {
    hmtest::clfile_reset();
    cf_clfile_reset_notes_for_test();
  }
  ~Locks() override { hmtest::clfile_reset(); }
};

std::string three_nodes() { return clfile_node("node1", 1) + clfile_node("node2", 2) + clfile_node("node3", 3); }

const char* get(cl* c, const char* key) { return yo_get_string(c->cluster_config, key); }

yo* nth(yo* list, int n) {
  yo* e = nullptr;
  for (int i = 0; i <= n; i++) e = yo_list_find(list, [](yo*, void*) { return 1; }, nullptr, e);
  return e;
}

std::string list_texts(yo* list) {
  std::string s;
  for (int i = 0; list != nullptr && i < yo_list_size(list); i++) {
    if (!s.empty()) s += ",";
    s += yo_string_get(nth(list, i));
  }
  return s;
}

// Done-when 1: a 3-node file with a quorum server.
TEST_F(Locks, QuorumServerThreeNodes) {
  ClfileRead r;
  hmtest::clfile_read(r, "CLUSTER_NAME c1\nQS_HOST 127.0.0.1\n" + three_nodes());
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(ntohl(r.c->cluster.cluster_id), 1u);
  int id = 1;
  for (cf_node* n : cf_each<cf_node>(r.c->nodes)) EXPECT_EQ(ntohl(n->node.node_id), static_cast<uint32_t>(id++));
  EXPECT_STREQ(get(r.c, "autostart_timeout"), "600");
  EXPECT_STREQ(get(r.c, "root_disk_monitor"), "false");
  EXPECT_EQ(yo_get_double(r.c->cluster_config, "quorum_polling_interval"), 300.0);
  EXPECT_EQ(ntohl(r.c->cluster.flags), 0x20u);
  EXPECT_STREQ(get(r.c, "quorum_method"), "server");
  EXPECT_STREQ(get(r.c, "quorum_server"), "127.0.0.1");
  EXPECT_EQ(list_texts(yo_map_get(r.c->cluster_config, "quorum_ip_addresses")), "127.0.0.1");
  ASSERT_EQ(r.c->qs.count, 1u);
  cf_qs* qs = *cf_each<cf_qs>(r.c->qs).begin();
  ASSERT_EQ(qs->addrs.count, 1u);
}

TEST_F(Locks, QuorumServerAddresses) {
  {
    ClfileRead r;
    hmtest::clfile_read(r, "CLUSTER_NAME c1\nQS_HOST qs1\nQS_ADDR qs2\n" + three_nodes());
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(list_texts(yo_map_get(r.c->cluster_config, "quorum_ip_addresses")), "192.0.2.50,192.0.2.51");
  }
  {
    ClfileRead r;
    hmtest::clfile_read(r, "CLUSTER_NAME c1\nQS_HOST qs1\nQS_ADDR qs1-alias\n" + three_nodes(), CF_READ_ALL, true);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.logged("More than one Quorum Server entry resolves to same IP address 192.0.2.50, on line 3 \n"))
        << r.log;
    ASSERT_EQ(hmtest::clfile_cmd_errors().size(), 1u);
    EXPECT_EQ(hmtest::clfile_cmd_errors()[0],
              hmtest::clfile_plus("More than one Quorum Server entry resolves to same IP address 192.0.2.50.\n"));
  }
  {
    ClfileRead r;
    hmtest::clfile_read(r, "CLUSTER_NAME c1\nQS_HOST qs1\nQS_ADDR qs2\nQS_ADDR qs3\n" + three_nodes());
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.logged("Too many Quorum Server IP addresses are specified at line 4.\nMaximum number of Quorum "
                         "Server IP addresses supported are 2.\n"))
        << r.log;
  }
  {
    ClfileRead r;
    hmtest::clfile_read(r, "CLUSTER_NAME c1\nQS_HOST nowhere\n" + three_nodes());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EHOSTUNREACH);
    EXPECT_TRUE(r.logged("Unable to determine an IP address for QS_HOST nowhere, line 2: ")) << r.log;
  }
}

struct Row {
  const char* what;
  std::string text;
  int rc;
  const char* logged;  // for a refusal: a text it logs
};

// Done-when 2: the lock kinds as a table.
TEST_F(Locks, LockTable) {
  const std::string two_vg = "CLUSTER_NAME c1\nFIRST_CLUSTER_LOCK_VG /dev/vg1\n" + clfile_node("node1", 1) +
                             "FIRST_CLUSTER_LOCK_PV /dev/sda\n" + clfile_node("node2", 2) + "FIRST_CLUSTER_LOCK_PV /dev/sda\n";
  const long tick = 1000000L / get_hz();
  const Row rows[] = {
      {"two nodes on lock volume groups", two_vg, -1,
       "CLUSTER_LOCK_LUN and QS_HOST are both undefined.\nA cluster lock LUN or a Quorum Server is required for a two "
       "node cluster.\n"},
      {"two nodes with a quorum server", "CLUSTER_NAME c1\nQS_HOST qs1\n" + clfile_node("node1", 1) + clfile_node("node2", 2),
       0, nullptr},
      {"two nodes without a lock", "CLUSTER_NAME c1\n" + clfile_node("node1", 1) + clfile_node("node2", 2), -1,
       "CLUSTER_LOCK_LUN and QS_HOST are both undefined."},
      {"lock volume group after the quorum server", "CLUSTER_NAME c1\nQS_HOST qs1\nFIRST_CLUSTER_LOCK_VG /dev/vg1\n", -1,
       "Duplicate cluster lock entry, line 3. Quorum Server already specified\n"},
      {"quorum server after the lock volume group", "CLUSTER_NAME c1\nFIRST_CLUSTER_LOCK_VG /dev/vg1\nQS_HOST qs1\n", -1,
       "Duplicate cluster lock entry is specified at line 3. A disk cluster lock already specified\n"},
      {"second before first", "CLUSTER_NAME c1\nSECOND_CLUSTER_LOCK_VG /dev/vg2\nFIRST_CLUSTER_LOCK_VG /dev/vg1\n" +
       clfile_node("node1", 1) + "FIRST_CLUSTER_LOCK_PV /dev/sda\nSECOND_CLUSTER_LOCK_PV /dev/sdb\n" +
       clfile_node("node2", 2) + "FIRST_CLUSTER_LOCK_PV /dev/sda\nSECOND_CLUSTER_LOCK_PV /dev/sdb\n" +
       clfile_node("node3", 3) + "FIRST_CLUSTER_LOCK_PV /dev/sda\nSECOND_CLUSTER_LOCK_PV /dev/sdb\n",
       0, nullptr},
      {"second without first", "CLUSTER_NAME c1\nSECOND_CLUSTER_LOCK_VG /dev/vg2\n" + three_nodes(), -1,
       "Undefined variable FIRST_CLUSTER_LOCK_VG.\nCan not specify SECOND_CLUSTER_LOCK_VG without FIRST_CLUSTER_LOCK_VG\n"},
      {"equal physical volumes", "CLUSTER_NAME c1\nFIRST_CLUSTER_LOCK_VG /dev/vg1\nSECOND_CLUSTER_LOCK_VG /dev/vg2\n" +
       clfile_node("node1", 1) + "FIRST_CLUSTER_LOCK_PV /dev/sda\nSECOND_CLUSTER_LOCK_PV /dev/sda\n",
       -1, "SECOND_CLUSTER_LOCK_PV value not unique, line 8\nChange its value, /dev/sda, or that of  FIRST_CLUSTER_LOCK_PV.\n"},
      {"lock LUN on one node of three", "CLUSTER_NAME c1\n" + clfile_node("node1", 1) + "CLUSTER_LOCK_LUN /dev/sdc\n" +
       clfile_node("node2", 2) + clfile_node("node3", 3),
       -1, "CLUSTER_LOCK_LUN must be specified after each NODE_NAME or not at all\n"},
      {"missing lock physical volume", "CLUSTER_NAME c1\nFIRST_CLUSTER_LOCK_VG /dev/vg1\n" + three_nodes(), -1,
       "Undefined variable FIRST_CLUSTER_LOCK_PV for node node1.\n"},
      {"QS_TIMEOUT_EXTENSION off the tick", "CLUSTER_NAME c1\nQS_HOST qs1\nQS_TIMEOUT_EXTENSION " +
       std::to_string(tick + 5) + "\n",
       -1, "Invalid QS_TIMEOUT_EXTENSION value "},
      {"QS_TIMEOUT_EXTENSION above the most", "CLUSTER_NAME c1\nQS_HOST qs1\nQS_TIMEOUT_EXTENSION " +
       std::to_string(300000000 + tick) + "\n",
       -1, "Invalid QS_TIMEOUT_EXTENSION value "},
      {"QS_TIMEOUT_EXTENSION 0", "CLUSTER_NAME c1\nQS_HOST qs1\nQS_TIMEOUT_EXTENSION 0\n" + three_nodes(), 0, nullptr},
      {"QS_ARBITRATION_WAIT 3500000", "CLUSTER_NAME c1\nQS_HOST qs1\nQS_ARBITRATION_WAIT 3500000\n", -1,
       "Invalid QS_ARBITRATION_WAIT value 3500000, line 3.\nSpecify a value which is a multiple of 1000000 and between "
       "3000000 - 300000000.\n"},
      {"QS_ARBITRATION_WAIT 2000000", "CLUSTER_NAME c1\nQS_HOST qs1\nQS_ARBITRATION_WAIT 2000000\n", -1,
       "Invalid QS_ARBITRATION_WAIT value 2000000"},
      {"QS_POLLING_INTERVAL 9999999", "CLUSTER_NAME c1\nQS_HOST qs1\nQS_POLLING_INTERVAL 9999999\n", -1,
       "Invalid QS_POLLING_INTERVAL value 9999999, line 3. Specify a value in (10000000, 2147483647) range.\n"},
      {"QS_POLLING_INTERVAL 2147483648", "CLUSTER_NAME c1\nQS_HOST qs1\nQS_POLLING_INTERVAL 2147483648\n", -1,
       "Invalid QS_POLLING_INTERVAL value 2147483648"},
      {"QS_POLLING_INTERVAL before QS_HOST", "CLUSTER_NAME c1\nQS_POLLING_INTERVAL 10000000\n", -1,
       "QS_HOST must be specified before QS_POLLING_INTERVAL, line 2\n"},
      {"QS_ADDR before QS_HOST", "CLUSTER_NAME c1\nQS_ADDR qs1\n", -1,
       "QS_HOST must be defined before any other QS parameters, on line 2\n"},
      {"smart quorum before the arbitration wait", "CLUSTER_NAME c1\nQS_HOST qs1\nQS_SMART_QUORUM ON\n" + three_nodes(),
       -1, "QS_ARBITRATION_WAIT is a mandatory parameter to enable the QS_SMART_QUORUM feature."},
      {"second QS_SMART_QUORUM", "CLUSTER_NAME c1\nQS_HOST qs1\nQS_SMART_QUORUM off\nQS_SMART_QUORUM ON\n", -1,
       "QS_SMART_QUORUM already set to OFF. Too many QS_SMART_QUORUM entries, line 4\n"},
      {"lock LUN after the quorum server", "CLUSTER_NAME c1\nQS_HOST qs1\n" + clfile_node("node1", 1) +
       "CLUSTER_LOCK_LUN /dev/sdc\n", -1, "Duplicate cluster lock, line 6. Quorum Server already specified\n"},
      {"two lock LUNs on a node", "CLUSTER_NAME c1\n" + clfile_node("node1", 1) +
       "CLUSTER_LOCK_LUN /dev/sdc\nCLUSTER_LOCK_LUN /dev/sdd\n", -1,
       "Too many CLUSTER_LOCK_LUN entries for node node1, line 6\nCLUSTER_LOCK_LUN already defined as /dev/sdc.\n"},
      {"lock physical volume without the group", "CLUSTER_NAME c1\n" + clfile_node("node1", 1) +
       "FIRST_CLUSTER_LOCK_PV /dev/sda\n", -1, "Unable to find FIRST_CLUSTER_LOCK_VG entry for FIRST_CLUSTER_LOCK_PV entry, line 5\n"},
      {"second group without second volumes", "CLUSTER_NAME c1\nFIRST_CLUSTER_LOCK_VG /dev/vg1\nSECOND_CLUSTER_LOCK_VG /dev/vg2\n" +
       clfile_node("node1", 1) + "FIRST_CLUSTER_LOCK_PV /dev/sda\n", -1,
       "ERROR: Unable to find SECOND_CLUSTER_LOCK_PV entry for node node1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    hmtest::clfile_reset();
    ClfileRead r;
    hmtest::clfile_read(r, row.text);
    EXPECT_EQ(r.rc, row.rc) << r.log;
    if (row.logged != nullptr) {
      EXPECT_TRUE(r.logged(row.logged)) << r.log;
    }
  }
}

TEST_F(Locks, LockRecordsAndBits) {
  {
    ClfileRead r;
    hmtest::clfile_read(r, "CLUSTER_NAME c1\nSECOND_CLUSTER_LOCK_VG /dev/vg2\nFIRST_CLUSTER_LOCK_VG /dev/vg1\n" +
                               clfile_node("node1", 1) + "FIRST_CLUSTER_LOCK_PV /dev/sda\nSECOND_CLUSTER_LOCK_PV /dev/sdb\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(ntohl(r.c->cluster.flags), 0x4u);
    EXPECT_STREQ(r.c->cluster.first_cluster_lock_vg, "/dev/vg1");
    EXPECT_STREQ(r.c->cluster.second_cluster_lock_vg, "/dev/vg2");
    EXPECT_STREQ(get(r.c, "quorum_method"), "lvm");
    EXPECT_EQ(yo_list_size(yo_map_get(r.c->cluster_config, "quorum_disks")), 2);
    cf_node* n = *cf_each<cf_node>(r.c->nodes).begin();
    EXPECT_STREQ(n->node.first_lock_pv, "/dev/sda");
    EXPECT_STREQ(n->node.second_lock_pv, "/dev/sdb");
    EXPECT_EQ(n->devices.count, 2u);  // both lock disks among the node's devices
    yo* members = yo_map_get(r.c->cluster_config, "members");
    EXPECT_EQ(yo_list_size(yo_map_get(nth(members, 0), "quorum_disk_paths")), 2);
  }
  {
    ClfileRead r;
    hmtest::clfile_read(r, "CLUSTER_NAME c1\n" + clfile_node("node1", 1) + "CLUSTER_LOCK_LUN /dev/sdc\n" +
                               clfile_node("node2", 2) + "CLUSTER_LOCK_LUN /dev/sdc\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(ntohl(r.c->cluster.flags), 0x40u);
    EXPECT_STREQ(get(r.c, "quorum_method"), "lun");
  }
  {
    ClfileRead r;
    hmtest::clfile_read(r, "CLUSTER_NAME c1\n" + clfile_node("node1", 1));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(ntohl(r.c->cluster.flags), 0x1u);
    EXPECT_EQ(get(r.c, "quorum_method"), nullptr);
  }
}

TEST_F(Locks, QuorumTimingAndSmartQuorum) {
  {
    ClfileRead r;
    hmtest::clfile_read(r, "CLUSTER_NAME c1\nQS_HOST qs1\nQS_POLLING_INTERVAL 10000000\nQS_TIMEOUT_EXTENSION 2010000\n"
                           "QS_ARBITRATION_WAIT 3000000\n" + three_nodes());
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_STREQ(get(r.c, "quorum_polling_interval"), "10.000000000");
    EXPECT_STREQ(get(r.c, "quorum_timeout_extension"), "2.010000000");
    EXPECT_STREQ(get(r.c, "quorum_arbitration_time"), "3");
    // Smart quorum is off: the warning, once per process.
    EXPECT_TRUE(r.logged("WARNING: Setting QS_ARBITRATION_WAIT value without enabling Smart quorum feature!\n"));
    ClfileRead again;
    hmtest::clfile_read(again, "CLUSTER_NAME c1\nQS_HOST qs1\nQS_ARBITRATION_WAIT 3000000\n" + three_nodes());
    ASSERT_EQ(again.rc, 0) << again.log;
    EXPECT_FALSE(again.logged("WARNING: Setting QS_ARBITRATION_WAIT"));
  }
  {
    cf_clfile_reset_notes_for_test();
    ClfileRead r;
    std::string sites = "SITE_NAME s1\nSITE_NAME s2\n";
    hmtest::clfile_read(r, "CLUSTER_NAME c1\nQS_HOST qs1\nQS_SMART_QUORUM ON\nQS_ARBITRATION_WAIT 5000000\n" + sites +
                               "NODE_NAME node1\nSITE s1\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.1\n"
                               "NODE_NAME node2\nSITE s1\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.2\n"
                               "NODE_NAME node3\nSITE s2\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.3\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_STREQ(get(r.c, "smart_quorum"), "true");
    EXPECT_FALSE(r.logged("WARNING: Setting QS_ARBITRATION_WAIT"));
  }
}

}  // namespace
