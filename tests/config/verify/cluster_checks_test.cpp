// Cluster-verification checks that need no node: the reader of the guest
// probe's output, the VMware entries, the lock-disk rules, the reservation
// mode and the Dovrak report.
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
#include "config/model/cf_yo_view.h"
#include "config/support/cf_fixture.h"
#include "config/support/pkg_verify_world.h"
#include "config/verify/cf_verify.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

TEST(GuestProbe, TheValueOfAnOutput) {
  auto value = [](const std::string& out) {
    char* v = cf_guestprobe_value(out.data(), out.size());
    std::string s = v != nullptr ? v : "null";
    hm_free(v);
    return s;
  };
  const std::string thirteen = "0:1:2:3:4:5:6:7:8:9:10:11:60000";
  EXPECT_EQ(value("60000\n"), "60000");
  EXPECT_EQ(value(thirteen + "\n"), "60000");
  EXPECT_EQ(value("0:1:2:3:4:5:6:7:8:9:10:11\n"), "null");  // twelve fields
  EXPECT_EQ(value("\n0:1:2\n" + thirteen + "\n45000\n"), "60000");
  EXPECT_EQ(value("0:1\n45000"), "45000");
  EXPECT_EQ(value(""), "null");
  // The length bounds the read.
  EXPECT_EQ(value(std::string("45000\0" "9", 7)), "45000");
}

class VmEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; i++) {
      cf_node* n = w.node(uint32_t(i + 1));
      snprintf(n->virtualization, sizeof n->virtualization, "%s", i < 2 ? "VMWare" : "");
    }
  }
  void TearDown() override { cf_clear_cmd_misc_lists(); }
  yo* member(int i) {
    yo* members = yo_map_get(w.c->cluster_config, "members");
    return yo_list_find_by_value(members, "name", ("n" + std::to_string(i)).c_str());
  }
  pvtest::World w;
};

TEST_F(VmEntries, EsxHostsAndVcenter) {
  // No ESX host on any guest: passes.
  EXPECT_EQ(verify_vmfs_configuration(w.c, nullptr), 0);
  // One of the two guests has one: fails naming the other.
  yo_set_string(member(1), "esx_name", "esx1");
  errno = 0;
  w.log.clear();
  EXPECT_EQ(verify_vmfs_configuration(w.c, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(w.log.count("ERROR: Missing ESX_HOST entry. ESX_HOST entry not provided for node(s): n2 .\n"), 1);
  // A node that is no VMware guest with an ESX host.
  yo_set_string(member(2), "esx_name", "esx1");
  yo_set_string(member(3), "esx_name", "esx2");
  w.log.clear();
  EXPECT_EQ(verify_vmfs_configuration(w.c, nullptr), -1);
  EXPECT_EQ(w.log.count("ERROR: Invalid ESX_HOST entry provided for NODE_NAME: n3.\nNode n3 is not a VMware guest."), 1);
}

TEST_F(VmEntries, VcenterWithoutGuests) {
  for (cf_node* n : cf_each<cf_node>(w.c->nodes)) n->virtualization[0] = '\0';
  yo_set_string(w.c->cluster_config, "vcenter_name", "vc1");
  w.log.clear();
  EXPECT_EQ(verify_vmfs_configuration(w.c, nullptr), -1);
  EXPECT_EQ(w.log.count("ERROR: Invalid VCENTER_SERVER entry. VCENTER_SERVER must not be configured when there are no\n"), 1);
}

TEST_F(VmEntries, HostsRemovedWhilePackagesUseVmfsDisks) {
  pkg* p = w.add(1, "vmpkg");
  p->attributes = yo_map_create();
  yo_set_string(p->attributes, "vmdk_file_name/-/vmdk_file_name", "disk1.vmdk");
  EXPECT_EQ(verify_vmfs_changes(w.c, nullptr), -1);
  EXPECT_EQ(w.log.count("Package vmpkg is configured to use VMFS disks."), 1);
  // With a host named the package may keep its disks.
  yo_set_string(member(1), "esx_name", "esx1");
  EXPECT_EQ(verify_vmfs_changes(w.c, nullptr), 0);
}

TEST_F(VmEntries, ExtensionUnchangedWithoutVirtualMachineFlag) {
  for (cf_node* n : cf_each<cf_node>(w.c->nodes)) n->flags |= CF_NODE_VM;
  w.c->cluster.io_timeout_extension = htonl(123);
  EXPECT_EQ(cf_set_quiescence_timeout_ext(w.c, 0, nullptr), 0);
  EXPECT_EQ(ntohl(w.c->cluster.io_timeout_extension), 123u);
  EXPECT_EQ(yo_map_get(w.c->cluster_config, "quiescence_timeout_extension"), nullptr);
}

TEST(LockDiskRules, NodesGroupsAndOwners) {
  struct Row {
    const char* name;
    int nodes;
    const char *first, *second;
    uint32_t vg_flags, vg_cluster;
    bool vg;
    int rc;
    const char* said;
  } rows[] = {
      {"4 nodes", 4, "vglock", "", CF_VG_WANT_EXCLUSIVE, 0, true, 0, nullptr},
      {"5 nodes", 5, "vglock", "", CF_VG_WANT_EXCLUSIVE, 0, true, -1,
       "Configuring a cluster lock disk with more than 4 nodes is not supported. \n"},
      {"5 nodes, no lock group", 5, "", "", 0, 0, false, 0, nullptr},
      {"missing group", 2, "vglock", "", 0, 0, false, -1,
       "First cluster lock volume group vglock cannot be found in the cluster.\n"},
      {"not cluster aware", 2, "vglock", "", 0, 0, true, -1,
       "First cluster lock volume group vglock needs to be designated as a cluster aware volume group.\n"},
      {"another cluster's", 2, "", "vglock", CF_VG_WANT_SHARED, 99, true, -1,
       "Second cluster lock volume group vglock belongs to another cluster.\n"},
      {"this cluster's", 2, "", "vglock", CF_VG_WANT_SHARED, 7, true, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    pvtest::World w(r.nodes);
    snprintf(w.c->cluster.first_cluster_lock_vg, sizeof w.c->cluster.first_cluster_lock_vg, "%s", r.first);
    snprintf(w.c->cluster.second_cluster_lock_vg, sizeof w.c->cluster.second_cluster_lock_vg, "%s", r.second);
    if (r.vg) {
      auto* vg = cf_append<cf_cl_vg>(w.c->cl_vgs);
      snprintf(vg->name, sizeof vg->name, "vglock");
      vg->flags = r.vg_flags;
      vg->cluster_id = r.vg_cluster;
    }
    w.log.clear();
    EXPECT_EQ(cf_check_some_more_for_consistency(w.c, nullptr), r.rc);
    if (r.said != nullptr) {
      EXPECT_EQ(w.log.count(r.said), 1);
    }
    // Through the verification: fatal before anything else is looked at.
    if (r.rc != 0) {
      w.log.clear();
      errno = 0;
      EXPECT_EQ(verify_cluster(w.c, nullptr, CF_VERIFY_REPORT, nullptr, nullptr), -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(w.log.count("Failed in check for maximum number of nodesallowed with cluster lock disk.\n"), 1);
    }
  }
}

TEST(LockDiskRules, ScsiWithTwoLockGroups) {
  pvtest::World w(2);
  snprintf(w.c->cluster.second_cluster_lock_vg, sizeof w.c->cluster.second_cluster_lock_vg, "vglock");
  auto* vg = cf_append<cf_cl_vg>(w.c->cl_vgs);
  snprintf(vg->name, sizeof vg->name, "vglock");
  vg->flags = CF_VG_WANT_EXCLUSIVE;
  cf_node* n = w.node(2);
  snprintf(n->node.second_lock_pv, sizeof n->node.second_lock_pv, "/dev/sdc");
  snprintf(n->node.second_lock_pv_type, sizeof n->node.second_lock_pv_type, "mpt");
  EXPECT_EQ(cf_check_some_more_for_consistency(w.c, nullptr), -1);
  EXPECT_EQ(w.log.count("Lock device /dev/sdc has a SCSI (mpt) interface\n"), 1);
  EXPECT_EQ(w.log.count("SCSI interfaces are not supported with dual cluster lock"), 1);
}

TEST(ReservationMode, ForcedDisabledStays) {
  pvtest::World w(1);
  EXPECT_EQ(configure_cluster_pr_mode(w.c), 0);
  EXPECT_STREQ(cf_get_pr_mode(w.c->cluster_config), "pr_enabled");
  cf_set_pr_mode(w.c, "pr_forced_disabled");
  EXPECT_EQ(configure_cluster_pr_mode(w.c), 0);
  EXPECT_STREQ(cf_get_pr_mode(w.c->cluster_config), "pr_forced_disabled");
}

TEST(Dovrak, MixedInstallsAreReported) {
  struct Row {
    std::vector<bool> installed;
    const char* first_release;
    int lines;
  } rows[] = {
      {{true, true, true}, "A.12.20.00", 0},
      {{false, false, false}, "A.12.20.00", 0},
      {{true, false, true}, "A.12.20.00", 3},
      {{true, false, true}, "A.11.16.00", 0},
  };
  for (const Row& r : rows) {
    pvtest::World w(3);
    int i = 0;
    for (cf_node* n : cf_each<cf_node>(w.c->nodes)) {
      snprintf(n->hm_version, sizeof n->hm_version, "%s", i == 0 ? r.first_release : "A.12.20.00");
      if (r.installed[size_t(i++)]) n->flags |= CF_NODE_DOVRAK;
    }
    zoption = 1;
    EXPECT_EQ(cf_verify_dovrak_homogeneity(w.c, nullptr), 0);
    zoption = 0;
    EXPECT_EQ(w.log.count("Dovrak is installed on node: ") + w.log.count("Dovrak is not installed on node "), r.lines);
    EXPECT_EQ(w.log.count("Please make sure that Dovrak is installed on all nodes"), r.lines > 0 ? 1 : 0);
    if (r.lines > 0) {
      EXPECT_EQ(w.log.count("Dovrak is not installed on node n2\n"), 1);
      EXPECT_EQ(pvtest::texts(w.node(2)->errors), std::vector<std::string>{"Dovrak is not installed on node n2+"});
      EXPECT_EQ(cl_list2_size(misc_cmd_err_list), 1);
    } else if (strcmp(r.first_release, "A.12.20.00") != 0) {
      EXPECT_EQ(w.log.count("Node n1 is prior to 1117 release, not checking for homogeneity \n"), 1);
    }
    cf_clear_cmd_misc_lists();
  }
}

}  // namespace
