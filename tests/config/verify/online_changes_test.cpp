// The changes a running cluster may take: a new record against the applied
// configuration cached in cdb_cache (cluster settings, the lock, one node's
// interfaces).  The applied record: three nodes, each with a heartbeat
// interface eth0 (10.0.0.<n>) and a stationary eth1 (10.1.0.<n>), a quorum
// server.  The file-system package HM-CFS-pkg "runs" when the new record
// holds it up; its nodes cannot be asked whether online time-out changes
// are allowed (the node-access layer knows none of them), which answers
// "not allowed".
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_net_probe.h"
#include "config/support/cf_fixture.h"
#include "config/support/pkg_verify_world.h"
#include "config/verify/cf_verify.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

uint32_t dotted(const char* text) {
  uint32_t a = 0;
  inet_pton(AF_INET, text, &a);
  return a;
}

class Running : public hmtest::ComTable {
 protected:
  void SetUp() override {
    ComTable::SetUp();
    applied = fx::new_cluster(7, "c1");
    applied->cluster.membership_version = htonl(4);
    yo* m = applied->cluster_config = yo_map_create();
    for (auto [k, v] : {std::pair<const char*, const char*>{"cluster_name", "c1"},
                        {"quorum_method", "server"},
                        {"quorum_server", "qs1"},
                        {"member_timeout", "14"},
                        {"network_polling_interval", "2"},
                        {"autostart_timeout", "600"},
                        {"quiescence_timeout_extension", "0"},
                        {"quorum_polling_interval", "300"}})
      yo_set_string(m, k, v);
    yo_set_string(m, "quorum_ip_addresses/-", "10.9.0.1");
    for (uint32_t i = 1; i <= 3; i++) {
      cf_node* n = fx::add_node(applied, i, ("n" + std::to_string(i)).c_str());
      n->flags |= CF_NODE_CLUSTER_RUNNING;
      cf_net* hb = fx::add_net(n, 1, "eth0", ("10.0.0." + std::to_string(i)).c_str());
      hb->flags = CF_NET_HB;
      hb->net.ip_flags = htonl(BCONFIG_HB_NET);
      hb->net.br_net_id = htonl(1);
      cf_net* st = fx::add_net(n, 2, "eth1", ("10.1.0." + std::to_string(i)).c_str());
      st->net.br_net_id = htonl(2);
    }
    ASSERT_EQ(cf_duplicate_cluster(applied, &fresh, nullptr), 0);
  }
  void TearDown() override {
    cf_destroy_cluster(&fresh);
    cf_clear_cache();
    zoption = 0;
    cf_clear_cmd_misc_lists();
    ComTable::TearDown();
  }
  // The applied record goes to cdb_cache as it is now.
  void cache() { ASSERT_EQ(cf_private_cache_cl(&cdb_cache, applied, 1, nullptr), 0); }
  void cfs_package(bool up) {
    pkg* p = fx::add_pkg(fresh, 9, "HM-CFS-pkg", BCONFIG_PKG_SYSTEM_MULTI_NODE);
    p->flags = up ? CF_PKG_UP : CF_PKG_DOWN;
  }
  cf_node* node(cl* c, uint32_t id) { return cf_lookup_node(c, id); }
  cf_net* net(cl* c, uint32_t node_id, uint32_t if_id) { return cf_lookup_net(node(c, node_id), if_id); }
  void set(cl* c, const char* key, const char* value) { yo_set_string(c->cluster_config, key, value); }
  int cluster_check() {
    cache();
    log.clear();
    errno = 0;
    return cf_check_cl_consistency(fresh, nullptr);
  }
  int node_check(uint32_t id) {
    cache();
    log.clear();
    errno = 0;
    return cf_check_cl_node_consistency(fresh, node(fresh, id), nullptr);
  }
  int count(const std::string& s) const { return log.count(s); }
  std::string online_quorum_changes() const {
    const char* t = yo_get_string(fresh->cluster_config, "online_quorum_changes");
    return t != nullptr ? t : "(none)";
  }

  cl* applied = nullptr;
  cl* fresh = nullptr;
  hmtest::LogCapture log;
};

TEST_F(Running, MemberTimeoutWhileTheFileSystemPackageRuns) {
  set(fresh, "member_timeout", "20");
  cfs_package(true);
  zoption = 1;
  EXPECT_EQ(cluster_check(), -1);
  EXPECT_EQ(errno, EINVAL);
  const std::string refusal =
      "Unable to change MEMBER_TIMEOUT value from 14000000 to 20000000 while cluster c1 is running & HM-CFS-pkg is up.\n";
  EXPECT_EQ(count(refusal), 1);
  ASSERT_EQ(pvtest::texts(fresh->errors).size(), 1u);
  EXPECT_EQ(pvtest::texts(fresh->errors)[0], "Unable to change MEMBER_TIMEOUT value from 14000000 to 20000000 while "
                                             "cluster c1 is running & HM-CFS-pkg is up.+");
  const err_warn_entry* e = reinterpret_cast<err_warn_entry*>(fresh->errors.first);
  EXPECT_EQ(e->type, 6);
  EXPECT_EQ(e->subtype, 14);

  // The package down: a note, no refusal.
  cf_destroy_cluster(&fresh);
  ASSERT_EQ(cf_duplicate_cluster(applied, &fresh, nullptr), 0);
  set(fresh, "member_timeout", "20");
  cfs_package(false);
  EXPECT_EQ(cluster_check(), 0);
  EXPECT_EQ(count("Modifying MEMBER_TIMEOUT value from 14000000 to 20000000 while cluster c1 is running. \n"), 1);
  EXPECT_EQ(count("Unable to change MEMBER_TIMEOUT"), 0);
}

TEST_F(Running, TimesCompareInSixtyFourBitsAndBadTimesAreRefused) {
  // 3000 s is beyond a signed 32-bit count of microseconds.
  set(fresh, "member_timeout", "3000");
  EXPECT_EQ(cluster_check(), 0);
  EXPECT_EQ(count("Modifying MEMBER_TIMEOUT value from 14000000 to 3000000000 while cluster c1 is running. \n"), 1);
  for (const char* bad : {"-1", "nan", "abc", "5000"}) {
    SCOPED_TRACE(bad);
    set(fresh, "member_timeout", bad);
    EXPECT_EQ(cluster_check(), -1);
    EXPECT_EQ(count(std::string("MEMBER_TIMEOUT value \"") + bad + "\" is not a valid number of seconds.\n"), 1);
    EXPECT_EQ(count("Modifying MEMBER_TIMEOUT"), 0);
  }
}

TEST_F(Running, QuorumServerToLockDisksWhileChangesAreAllowed) {
  set(fresh, "quorum_method", "lvm");
  yo* disks = yo_map_set(fresh->cluster_config, "quorum_disks", yo_list_create());
  for (auto [order, vg] : {std::pair<const char*, const char*>{"1", "vglock1"}, {"2", "vglock2"}}) {
    yo* d = yo_map_create();
    yo_set_string(d, "order", order);
    yo_set_string(d, "vg_name", vg);
    yo_list_append(disks, d);
  }
  EXPECT_EQ(cluster_check(), 0);
  EXPECT_EQ(count("Modifying the cluster locking mechanism from server to lvm while cluster c1 is running.\n"), 1);
  EXPECT_EQ(count("Adding First Cluster Lock VG vglock1 while cluster is running.\n"), 1);
  EXPECT_EQ(count("Adding Second Cluster Lock VG vglock2 while cluster is running.\n"), 1);
  EXPECT_EQ(online_quorum_changes(), "true");
}

TEST_F(Running, TwoLockGroupsToOneWhileNotAllowed) {
  auto lock_disks = [](cl* c, std::vector<const char*> vgs) {
    yo_set_string(c->cluster_config, "quorum_method", "lvm");
    yo* disks = yo_map_set(c->cluster_config, "quorum_disks", yo_list_create());
    int order = 1;
    for (const char* vg : vgs) {
      yo* d = yo_map_create();
      yo_set_string(d, "order", std::to_string(order++).c_str());
      yo_set_string(d, "vg_name", vg);
      yo_list_append(disks, d);
    }
  };
  lock_disks(applied, {"vglock1", "vglock2"});
  lock_disks(fresh, {"vglock1"});
  cfs_package(true);
  EXPECT_EQ(cluster_check(), -1);
  EXPECT_EQ(count("Unable to modify 2 cluster lock(s) to 1 cluster lock(s) while cluster is running & HM-CFS-PKG is up.\n"),
            1);
  EXPECT_EQ(count("Removing Second Cluster Lock VG vglock2 while cluster is running\n"), 1);
}

TEST_F(Running, SmartQuorumNotes) {
  struct Row {
    const char *before, *now, *note;
  } rows[] = {
      {nullptr, "false", nullptr},
      {nullptr, "true", "QS_SMART_QUORUM is being enabled.\n"},
      {"true", nullptr, "QS_SMART_QUORUM is being disabled.\n"},
      {"false", "true", "QS_SMART_QUORUM is being set from OFF to ON.\n"},
      {"true", "true", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.before ? r.before : "-") + " -> " + (r.now ? r.now : "-"));
    cf_destroy_cluster(&fresh);
    yo* before = yo_map_get(applied->cluster_config, "smart_quorum");
    if (before != nullptr) yo_delete(&before);
    if (r.before) set(applied, "smart_quorum", r.before);
    ASSERT_EQ(cf_duplicate_cluster(applied, &fresh, nullptr), 0);
    yo* now = yo_map_get(fresh->cluster_config, "smart_quorum");
    if (now != nullptr) yo_delete(&now);
    if (r.now) set(fresh, "smart_quorum", r.now);
    EXPECT_EQ(cluster_check(), 0);
    EXPECT_EQ(count("QS_SMART_QUORUM"), r.note ? 1 : 0);
    if (r.note) {
      EXPECT_EQ(count(r.note), 1);
    }
    EXPECT_EQ(online_quorum_changes(), r.note ? "true" : "(none)");
  }
}

TEST_F(Running, NetworkNotesAreWarnings) {
  // Auto failback switched off now, and one more IPv4 subnet.
  fresh->cluster.flags = htonl(BCONFIG_CL_NET_AUTO_FAILBACK_OFF);
  auto* s = cf_append<cf_sub_net>(fresh->sub_nets);
  s->subnet = 0x0A020000;
  EXPECT_EQ(cluster_check(), 0);
  EXPECT_EQ(count("NETWORK_AUTO_FAILBACK is being set to NO while cluster is running.\n"), 1);
  EXPECT_EQ(count("SUBNET 10.2.0.0 is being added while cluster is running.\n"), 1);
  // The same count with another subnet: no subnet note.
  auto* t = cf_append<cf_sub_net>(applied->sub_nets);
  t->subnet = 0x0A030000;
  EXPECT_EQ(cluster_check(), 0);
  EXPECT_EQ(count("SUBNET "), 0);
}

TEST_F(Running, AddedInterfaces) {
  cf_net* added = fx::add_net(node(fresh, 2), 3, "eth2", "");
  EXPECT_EQ(node_check(2), 0);
  EXPECT_EQ(count("c_net for net_id 3 on node n2 does not exist in CDB.\n"), 1);
  EXPECT_EQ(count("NETWORK_INTERFACE eth2 is being added to node n2 while cluster is running.\n"), 1);

  // With the file-system package up, an added heartbeat address is refused.
  cfs_package(true);
  inet_pton(AF_INET, "10.4.0.2", &added->net.ip_addr);
  added->flags = CF_NET_HB;
  zoption = 1;
  EXPECT_EQ(node_check(2), -1);
  EXPECT_EQ(count("NETWORK_INTERFACE eth2 cannot be added as heartbeat to node n2 while cluster is running in CFS "
                  "environment.\n"),
            1);
  EXPECT_EQ(count("is being added"), 0);
  EXPECT_EQ(cl_list2_size(misc_cmd_err_list), 1);
}

TEST_F(Running, ChangedAddresses) {
  // A heartbeat address changed.
  net(applied, 2, 1)->net.ip_addr = dotted("10.0.0.1");
  net(fresh, 2, 1)->net.ip_addr = dotted("10.0.0.2");
  EXPECT_EQ(node_check(2), -1);
  EXPECT_EQ(count("HEARTBEAT_IP address for NETWORK_INTERFACE eth0 cannot be modified from 10.0.0.1 to 10.0.0.2 for node "
                  "n2 while cluster is running.\n"),
            1);
  // The only heartbeat turned stationary.
  net(applied, 2, 1)->net.ip_addr = dotted("10.0.0.2");
  net(fresh, 2, 1)->flags = CF_NET_HAS_IP;
  EXPECT_EQ(node_check(2), -1);
  const auto lines = log.lines();
  size_t moved = lines.size(), last = lines.size();
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].text == "IP address 10.0.0.2 for node n2 is being modified from a HEARTBEAT_IP address to a "
                         "STATIONARY_IP address while cluster is running.\n")
      moved = i;
    if (lines[i].text == "There must be at least one heartbeat subnet that is not being changed in cluster "
                         "configuration while cluster is running.\n")
      last = i;
  }
  ASSERT_LT(moved, lines.size());
  ASSERT_LT(last, lines.size());
  EXPECT_LT(moved, last);
  // A looped link found by probing: the link-failure text, recorded on the
  // new configuration's node.
  net(fresh, 2, 1)->flags = uint32_t(CF_NET_HB) | uint32_t(CF_NET_LOOPED_LINK);
  zoption = 1;
  EXPECT_EQ(node_check(2), -1);
  EXPECT_EQ(count("Network interface eth0 has failed on node n2.\nThere may be a link failure.\n"), 1);
  ASSERT_EQ(pvtest::texts(node(fresh, 2)->errors).size(), 1u);
  EXPECT_EQ(pvtest::texts(node(fresh, 2)->errors)[0], "Network interface eth0 has failed on node n2.+There may be a link failure.+");
}

TEST_F(Running, DeletedInterfaces) {
  // eth1 of node 1 goes, while a package on node 1 uses its subnet; node
  // 1's eth2 (applied only) goes too.
  cf_net* extra = fx::add_net(node(applied, 1), 3, "eth2", "10.5.0.1");
  (void)extra;
  cf_node* n1 = node(fresh, 1);
  cf_net* gone = cf_lookup_net(n1, 2);
  cl_list_delete(&n1->nets, gone);
  pkg* p = fx::add_pkg(fresh, 4, "p1");
  fx::add_pkg_node(p, 1, 1);
  auto* ps = cf_append<cf_p_subnet>(p->subnets);
  ps->subnet.subnet = dotted("10.1.0.0");
  EXPECT_EQ(node_check(1), -1);
  EXPECT_EQ(count("NETWORK_INTERFACE eth1 cannot be deleted from node n1 when its subnet is being used in a package.\n"), 1);
  EXPECT_EQ(count("is being deleted"), 0);
  // Without the package both go, noted.
  cf_destroy_package(fresh, &p);
  EXPECT_EQ(node_check(1), 0);
  EXPECT_EQ(count("NETWORK_INTERFACE eth1 is being deleted from node n1 while cluster is running.\n"), 1);
  EXPECT_EQ(count("NETWORK_INTERFACE eth2 is being deleted from node n1 while cluster is running.\n"), 1);
}

TEST_F(Running, NewClusterOrNodePassesWithoutComparison) {
  set(fresh, "member_timeout", "20");
  EXPECT_EQ(cf_check_cl_consistency(fresh, nullptr), 0);
  EXPECT_EQ(count("No need to validate consistency of cluster parameters since cluster c1 does not exist in cdb yet.\n"), 1);
  cf_node* n4 = fx::add_node(fresh, 4, "n4");
  EXPECT_EQ(node_check(4), 0);
  EXPECT_EQ(count("No need to validate consistency of node parameters since node n4 does not exist in cdb yet.\n"), 1);
  (void)n4;
}

}  // namespace
