// Online changes of a cluster-file-system package: what older nodes
// cannot do online, and deletions or changes that something still uses.
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_lookup.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/pkg_verify_world.h"

namespace {

using pvtest::World;

const char kCfs[] = "module_name:\n  - module_name: hm/cfs\n";

std::string mp(const char* dir, const char* volume) {
  return std::string("  - cfs_mount_point: ") + dir + "\n    cfs_volume: " + volume + "\n";
}
std::string dg(const char* name, const char* opt = "rw") {
  return std::string("  - cvm_disk_group: ") + name + "\n    cvm_activation_cmd: " + opt + "\n";
}
std::string nodes(const char* list) { return std::string("node_name:\n") + list; }

// Three nodes, n1 speaking the message version given and the others a
// newer one; the package as applied (old, id 1) and as changed (fresh, id
// 1, in the new record).
struct Cfs : World {
  pkg* old_p;
  pkg* fresh;
  explicit Cfs(uint32_t version) {
    for (uint32_t i = 1; i <= 3; i++) node(i)->config_message_version = 30;
    node(1)->config_message_version = version;
    fresh = add(1, "cfs1", BCONFIG_PKG_MULTI_NODE);
    make_old();
    old_p = cf_lookup_package_by_name(old, "cfs1");
  }
  void set(const std::string& was, const std::string& now) {
    attrs(old_p, kCfs + was);
    attrs(fresh, kCfs + now);
  }
  int allowed() {
    log.clear();
    return cf_check_if_modular_cfs_online_changes_allowed(c, old_p, fresh, nullptr);
  }
  int refused() {
    log.clear();
    return cf_modular_cfs_pkg_attrib_online_change_not_allowed(c, old_p, fresh, nullptr);
  }
};

std::string kind1(const char* what) {
  return std::string("Online addition/deletion of ") + what +
         " is not allowed, since all the nodes\ndo not support online addition/deletion.\nUpgrade all the nodes to the "
         "patch that supports online addition/deletion.\n";
}
std::string kind2(const char* what) {
  return std::string("Online modification of ") + what +
         " is not allowed, since all the nodes\ndo not support online modification.\nUpgrade all the nodes to the "
         "patch that supports online modification.\n";
}
const char kKind3[] =
    "Online modification of snapshot mount point is not supported.\nUpgrade all the nodes to the patch that supports "
    "online addition/deletion.\n";

TEST(CfsOnline, OlderNodesRefuseAdditionsAndModifications) {
  const std::string n12 = nodes("  - n1\n  - n2\n"), n123 = nodes("  - n1\n  - n2\n  - n3\n");
  const std::string snap = "snapshot_mount_point:\n  - snapshot_mount_point: /snap\n    snapshot_name: dg1/s1\n";
  struct Row {
    const char* what;
    std::string was, now;
    int allowed;
    std::string text;
  } rows[] = {
      {"a mount point added", n12 + "cvm_disk_group:\n" + dg("dg1") + "cfs_mount_point:\n" + mp("/data", "dg1/v1"),
       n12 + "cvm_disk_group:\n" + dg("dg1") + "cfs_mount_point:\n" + mp("/data", "dg1/v1") + mp("/logs", "dg1/v2"), 0,
       kind1("mount point")},
      {"a mount point deleted", n12 + "cvm_disk_group:\n" + dg("dg1") + "cfs_mount_point:\n" + mp("/data", "dg1/v1") +
                                    mp("/logs", "dg1/v2"),
       n12 + "cvm_disk_group:\n" + dg("dg1") + "cfs_mount_point:\n" + mp("/data", "dg1/v1"), 0, kind1("mount point")},
      {"disk group options, same nodes", n12 + "cvm_disk_group:\n" + dg("dg1") + "cfs_mount_point:\n" + mp("/d", "dg1/v"),
       n12 + "cvm_disk_group:\n" + dg("dg1", "sw") + "cfs_mount_point:\n" + mp("/d", "dg1/v"), 0, kind2("disk group")},
      {"disk group options, a node added", n12 + "cvm_disk_group:\n" + dg("dg1") + "cfs_mount_point:\n" + mp("/d", "dg1/v"),
       n123 + "cvm_disk_group:\n" + dg("dg1", "sw") + "cfs_mount_point:\n" + mp("/d", "dg1/v"), 1, ""},
      {"unchanged snapshots, a node added", n12 + "cvm_disk_group:\n" + dg("dg1") + snap,
       n123 + "cvm_disk_group:\n" + dg("dg1") + snap, 0, kKind3},
      {"a snapshot option changed", n12 + "cvm_disk_group:\n" + dg("dg1") + snap,
       n12 + "cvm_disk_group:\n" + dg("dg1") + snap + "    snapshot_opt: ro\n", 0, kKind3},
      {"a disk group added without mount points", n12 + "cvm_disk_group:\n" + dg("dg1"),
       n12 + "cvm_disk_group:\n" + dg("dg1") + dg("dg2"), 0, kind1("disk group")},
      {"a checkpoint added", n12 + "ckpt_mount_point:\n  - ckpt_mount_point: /c1\n    ckpt_name: k1\n",
       n12 + "ckpt_mount_point:\n  - ckpt_mount_point: /c1\n    ckpt_name: k1\n  - ckpt_mount_point: /c2\n"
             "    ckpt_name: k2\n",
       0, kind1("check point mount point")},
      {"nothing changed", n12 + "cvm_disk_group:\n" + dg("dg1") + "cfs_mount_point:\n" + mp("/d", "dg1/v"),
       n12 + "cvm_disk_group:\n" + dg("dg1") + "cfs_mount_point:\n" + mp("/d", "dg1/v"), 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Cfs w(28);
    w.set(r.was, r.now);
    EXPECT_EQ(w.allowed(), r.allowed);
    if (!r.text.empty()) {
      EXPECT_EQ(w.log.count(r.text), 1);
    }
    EXPECT_EQ(w.log.count("Online "), r.text.empty() ? 0 : 1);
    // With every node at version 29 everything is allowed.
    Cfs n(29);
    n.set(r.was, r.now);
    EXPECT_EQ(n.allowed(), 1);
  }
}

TEST(CfsOnline, DeletingWhatOthersStillUse) {
  Cfs w(29);
  const std::string d = "cvm_disk_group:\n" + dg("dg1");
  // /data deleted while /data/logs stays: refused; /database is no child.
  w.set(d + "cfs_mount_point:\n" + mp("/data", "dg1/v1") + mp("/data/logs", "dg1/v2") + mp("/database", "dg1/v3"),
        d + "cfs_mount_point:\n" + mp("/data/logs", "dg1/v2") + mp("/database", "dg1/v3"));
  EXPECT_EQ(w.refused(), 1);
  EXPECT_EQ(w.log.count("The mount point \"/data/logs\" configured in package \"cfs1\" is dependent on mount point "
                        "\"/data\"\n"),
            1);
  EXPECT_EQ(w.log.count("\"/database\""), 0);
  EXPECT_EQ(w.log.count("Due to the above dependencies online change is not allowed.\n"), 1);
  // Deleting both passes; so does deleting /data when only /database stays.
  w.set(d + "cfs_mount_point:\n" + mp("/data", "dg1/v1") + mp("/data/logs", "dg1/v2") + mp("/database", "dg1/v3"),
        d + "cfs_mount_point:\n" + mp("/database", "dg1/v3"));
  EXPECT_EQ(w.refused(), 0);

  // A disk group whose volume a depending package still mounts.
  pkg* dep = w.add(2, "cfs2", BCONFIG_PKG_MULTI_NODE);
  w.attrs(dep, std::string(kCfs) + "cfs_mount_point:\n" + mp("/other", "dg1/vol1"));
  w.dep(dep, "cfs1", 1, BCONFIG_DEP_SAME_NODE);
  w.set("cvm_disk_group:\n" + dg("dg1") + dg("dg2") + "cfs_mount_point:\n" + mp("/x", "dg2/v"),
        "cvm_disk_group:\n" + dg("dg2") + "cfs_mount_point:\n" + mp("/x", "dg2/v"));
  EXPECT_EQ(w.refused(), 1);
  EXPECT_EQ(w.log.count("The mount point \"/other\" configured in package \"cfs2\" is dependent on disk group "
                        "\"dg1\"\n"),
            1);
  // A checkpoint of a depending package on a deleted mount point.
  w.attrs(dep, std::string(kCfs) + "ckpt_mount_point:\n  - ckpt_mount_point: /ck\n    ckpt_name: k\n"
                                   "    ckpt_cfs_mount_point: /x\n");
  w.set("cfs_mount_point:\n" + mp("/x", "dg2/v") + mp("/y", "dg2/w"), "cfs_mount_point:\n" + mp("/y", "dg2/w"));
  EXPECT_EQ(w.refused(), 1);
  EXPECT_EQ(w.log.count("The checkpoint mount point \"/ck\" configured in package \"cfs2\" is dependent on cfs mount "
                        "point \"/x\"\n"),
            1);
}

TEST(CfsOnline, ModifiedVolumeCheckpointAndSnapshotOptions) {
  Cfs w(29);  // refused even when no old node runs
  w.set("cfs_mount_point:\n" + mp("/data", "dg1/v1"), "cfs_mount_point:\n" + mp("/data", "dg1/v9"));
  EXPECT_EQ(w.refused(), 1);
  EXPECT_EQ(w.log.count("The mount point \"/data\" is already associated with dg/lvol\n\"dg1/v1\". Online "
                        "modification of dg/lvol is not supported\n"),
            1);
  w.set("ckpt_mount_point:\n  - ckpt_mount_point: /c\n    ckpt_name: k1\n    ckpt_cfs_mount_point: /data\n",
        "ckpt_mount_point:\n  - ckpt_mount_point: /c\n    ckpt_name: k2\n    ckpt_cfs_mount_point: /data\n");
  EXPECT_EQ(w.refused(), 1);
  EXPECT_EQ(w.log.count("The checkpoint mount point \"/c\" is associated with\ncheck point name \"k1\" and mountpoint "
                        "\"/data\".\nOnline modification of this is not supported\n"),
            1);
  w.set("snapshot_mount_point:\n  - snapshot_mount_point: /s\n    snapshot_name: dg1/s\n",
        "snapshot_mount_point:\n  - snapshot_mount_point: /s\n    snapshot_name: dg1/s\n    snapshot_opt: ro\n");
  EXPECT_EQ(w.refused(), 1);
  EXPECT_EQ(w.log.count("Mount point \"/s\" is a snapshot mount point.\nOnline modification of snapshot mount point "
                        "options are not supported.\n"),
            1);
  w.set("cfs_mount_point:\n" + mp("/data", "dg1/v1"), "cfs_mount_point:\n" + mp("/data", "dg1/v1") + mp("/n", "dg1/n"));
  EXPECT_EQ(w.refused(), 0) << "an addition is not a modification";
}

}  // namespace
