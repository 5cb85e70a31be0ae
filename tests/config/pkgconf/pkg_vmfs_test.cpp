// VMware datastore disks of packages: when a package may carry them, and
// what may change while it runs.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/cf_store_sample.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

struct Vmfs : ::testing::Test {
  hmtest::LogCapture log;
  cl* c = storefx::new_cluster("clus", 3);
  std::vector<pkg*> made;
  Vmfs() { yo_set_string(c->cluster_config, "vcenter_name", "vc1"); }
  ~Vmfs() override {
    for (pkg* p : made) {
      yo_delete(&p->attributes);
      cl_list_delete_deep(&p->nodes);
      cl_list_delete_deep(&p->lists[CF_PKG_ERRORS]);
      delete p;
    }
    cf_destroy_cluster(&c);
  }
  // Nodes with their member types ("" for no member entry).
  void nodes(const std::vector<std::string>& types) {
    yo* members = yo_map_set(c->cluster_config, "members", yo_list_create());
    for (size_t i = 0; i < types.size(); i++) {
      std::string name = "node" + std::to_string(i + 1);
      cf_node* n = cf_append<cf_node>(c->nodes);
      n->node.node_id = htonl(static_cast<uint32_t>(i + 1));
      storefx::put(n->node.node_name, name);
      if (types[i].empty()) continue;
      yo* m = yo_map_create();
      yo_list_append(members, m);
      yo_map_set(m, "name", yo_string_create(name.c_str()));
      yo_map_set(m, "node_vmtype", yo_string_create(types[i].c_str()));
    }
  }
  struct Disk {
    std::string file, store, slot, type;
  };
  pkg* package(const std::vector<Disk>& disks) {
    pkg* p = new pkg();
    made.push_back(p);
    snprintf(p->pkg.pkg_name, sizeof p->pkg.pkg_name, "pkg1");
    p->pkg.flags = htonl(BCONFIG_PKG_MODULAR | BCONFIG_PKG_ALL_NODES);
    p->attributes = yo_map_create();
    if (disks.empty()) return p;
    yo* list = yo_map_set(p->attributes, "vmdk_file_name", yo_list_create());
    for (const Disk& d : disks) {
      yo* m = yo_map_create();
      yo_list_append(list, m);
      yo_map_set(m, "vmdk_file_name", yo_string_create(d.file.c_str()));
      yo_map_set(m, "datastore_name", yo_string_create(d.store.c_str()));
      yo_map_set(m, "scsi_controller", yo_string_create(d.slot.c_str()));
      yo_map_set(m, "disk_type", yo_string_create(d.type.c_str()));
    }
    return p;
  }
};

TEST_F(Vmfs, DiskTypesAndNodeKindsDecide) {
  nodes({"vmware", "vmware", ""});
  EXPECT_EQ(cf_is_vmfs_pkg_allowed(c, package({}), nullptr), 1);
  EXPECT_EQ(cf_is_vmfs_pkg_allowed(c, package({{"a.vmdk", "ds1", "0:1", "vmdk"}}), nullptr), 1);
  EXPECT_EQ(cf_is_vmfs_pkg_allowed(c, package({{"a.vmdk", "ds1", "0:1", "vmdk"}, {"b", "ds1", "0:2", "rdm"}}),
                                   nullptr),
            0);
  EXPECT_EQ(log.count("has a mixture of VMDK and RDM disk types which is not supported."), 1);

  struct Row {
    std::vector<std::string> types;
    const char* type;
    int allowed;
    const char* message;
  };
  const Row rows[] = {
      {{"none", "none"}, "vmdk", 0, "At least one of the package nodes\nshould be a VMware guest"},
      {{"vmware", "none"}, "vmdk", 0, "All the package nodes\nshould be of type VMware guest"},
      {{"vmware", "none"}, "rdm", 1, nullptr},
      {{"vmware", "kvm", ""}, "vmdk", 1, nullptr},  // unknown kinds pass over
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.types.size());
    cl_list_delete_deep(&c->nodes);
    nodes(r.types);
    log.clear();
    EXPECT_EQ(cf_is_vmfs_pkg_allowed(c, package({{"a.vmdk", "ds1", "0:1", r.type}}), nullptr), r.allowed);
    if (r.message != nullptr) {
      EXPECT_EQ(log.count(r.message), 1);
    }
  }
  // No members list: refused, without a message of this check.
  yo* members = yo_map_get(c->cluster_config, "members");
  yo_delete(&members);
  log.clear();
  EXPECT_EQ(cf_is_vmfs_pkg_allowed(c, package({{"a.vmdk", "ds1", "0:1", "vmdk"}}), nullptr), 0);
  EXPECT_TRUE(log.lines().empty());
  // No vCenter and no ESXi host: refused.
  nodes({"vmware"});
  yo* vc = yo_map_get(c->cluster_config, "vcenter_name");
  yo_delete(&vc);
  EXPECT_EQ(cf_is_vmfs_pkg_allowed(c, package({{"a.vmdk", "ds1", "0:1", "vmdk"}}), nullptr), 0);
  EXPECT_EQ(log.count("Ensure that ESXi or vCenter is\nconfigured in the cluster"), 1);
}

TEST_F(Vmfs, AnExpiredNodeCountsOnlyForALegacyPackage) {
  // node2 is no VMware guest and cannot be reached.
  nodes({"vmware", "none"});
  cf_node* gone = cf_lookup_node(c, 2);
  ASSERT_NE(gone, nullptr);
  gone->flags |= CF_NODE_EXPIRED;
  struct Row {
    const char* what;
    uint32_t flags;
    bool listed;  // node1 and node2 named in the package
    int allowed;
  };
  const Row rows[] = {
      {"modular on all nodes", BCONFIG_PKG_MODULAR | BCONFIG_PKG_ALL_NODES, false, 1},
      {"modular on named nodes", BCONFIG_PKG_MODULAR, true, 1},
      {"legacy on named nodes", 0, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    pkg* p = package({{"a.vmdk", "ds1", "0:1", "vmdk"}});
    p->pkg.flags = htonl(r.flags);
    if (r.listed)
      for (uint32_t id : {1u, 2u}) cf_append<cf_p_node>(p->nodes)->node.node_id = htonl(id);
    EXPECT_EQ(cf_is_vmfs_pkg_allowed(c, p, nullptr), r.allowed);
  }
}

TEST_F(Vmfs, EveryDuplicatePairIsReported) {
  nodes({"vmware"});
  EXPECT_EQ(cf_is_vmfs_pkg_allowed(
                c, package({{"a.vmdk", "ds1", "0:1", "vmdk"}, {"a.vmdk", "ds1", "0:2", "vmdk"},
                            {"a.vmdk", "ds1", "0:3", "vmdk"}, {"b.vmdk", "ds2", "0:3", "vmdk"}}),
                nullptr),
            0);
  EXPECT_EQ(log.count("The disk \"ds1:a.vmdk\" is specified more than once"), 3);
  EXPECT_EQ(log.count("The SCSI Bus slot \"0:3\" is specified more than once"), 1);
}

TEST_F(Vmfs, RunningPackagesMayOnlyAddDisks) {
  pkg* old = package({{"a.vmdk", "ds1", "0:1", "vmdk"}, {"b.vmdk", "ds1", "0:2", "vmdk"}});
  EXPECT_EQ(cf_disallow_vmfs_online_del_and_mod(
                c, old,
                package({{"a.vmdk", "ds1", "0:1", "vmdk"}, {"b.vmdk", "ds1", "0:2", "vmdk"},
                          {"c.vmdk", "ds1", "0:3", "vmdk"}}),
                nullptr),
            0);
  EXPECT_EQ(cf_disallow_vmfs_online_del_and_mod(c, old, package({{"a.vmdk", "ds1", "0:5", "vmdk"}}), nullptr), 1);
  EXPECT_EQ(log.count("for the vmdk file \"a.vmdk\" belonging to datastore \"ds1\" is being modified"), 1);
  EXPECT_EQ(log.count("The vmdk file \"b.vmdk\" belonging to datastore \"ds1\" is being deleted."), 1);
  EXPECT_EQ(cf_disallow_vmfs_online_del_and_mod(c, package({}), package({}), nullptr), 0);
}

}  // namespace
