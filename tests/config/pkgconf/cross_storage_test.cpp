// Storage across packages: values two packages may not share, volume
// groups removed while a file system lives on them, new file systems
// without their volume group, the per-node volume-group table handed to
// the nodes' query, and the exclusion dependees of a package.
#include <errno.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_storage.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/pkg_verify_world.h"

namespace {

using pvtest::World;

constexpr int VGS = CF_STORAGE_CHECK_VGS;

int run(World& w, int flags = VGS) {
  w.log.clear();
  errno = 0;
  return cf_verify_all_package_storage(w.c, flags, w.old, nullptr);
}

std::string shared(const char* attr, const char* value, const char* other, const char* p) {
  return std::string("ERROR: Attribute ") + attr + " " + value + " cannot be configured in packages " + other +
         " and " + p + " unless both packages have mutually exclusive package dependencies configured for each other.\n";
}

std::string removed(const char* holder, const char* fs, const char* vg) {
  return std::string("ERROR: Package ") + holder + " has the filesystem " + fs + " in it.\nThe Volume group " + vg +
         " cannot be removed when filesystem is still in use.\n";
}

std::string no_vg(const char* fs, const char* p) {
  return std::string("ERROR: The filesystem ") + fs + " configured in the package " + p +
         "\ndoes not have a corresponding volume group added.\n";
}

std::string fs(const char* name, const char* type = "ext4") {
  return std::string("  - fs_name: ") + name + "\n    fs_directory: /mnt\n    fs_type: " + type + "\n";
}

TEST(CrossStorage, SharedVolumeGroupInTwoNewPackages) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.attrs(a, "vg:\n  - vg01\n");
  w.attrs(b, "vg:\n  - /dev/vg01\n");
  a->flags |= CF_PKG_NEW;
  b->flags |= CF_PKG_NEW;
  EXPECT_EQ(run(w), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(w.log.count(shared("vg", "vg01", "B", "A")), 1);
  EXPECT_EQ(verify_all_package_vgs(w.c, VGS, nullptr, nullptr), 1);

  // The first excludes the second (down, all nodes): no finding.
  w.dep(a, "B", 2, BCONFIG_DEP_DOWN | BCONFIG_DEP_ALL_NODES);
  EXPECT_EQ(run(w), 0);
  EXPECT_EQ(w.log.count("ERROR: Attribute"), 0);

  // Without the flag nothing is checked; a cluster with sites runs no
  // duplicate check.
  World s;
  pkg* sa = s.add(1, "A");
  pkg* sb = s.add(2, "B");
  s.attrs(sa, "vg:\n  - vg01\n");
  s.attrs(sb, "vg:\n  - vg01\n");
  sa->flags |= CF_PKG_NEW;
  EXPECT_EQ(run(s, 0), 0);
  EXPECT_EQ(run(s), -1);
  s.sites({{1, 1}});
  EXPECT_EQ(run(s), 0);
}

TEST(CrossStorage, DuplicateValuesTable) {
  struct Row {
    const char* what;
    std::string a, b;
    bool a_new, b_new;
    const char* b_name;
    std::string finding;  // empty: none
  } rows[] = {
      {"file system", "fs_name:\n" + fs("/dev/vg01/lvol1"), "fs_name:\n" + fs("/dev/mapper/vg01-lvol1"), true, false,
       "B", shared("fs_name", "/dev/vg01/lvol1", "B", "A")},
      {"the same NFS file system", "fs_name:\n" + fs("srv:/export", "nfs"), "fs_name:\n" + fs("srv:/export", "nfs"),
       true, true, "B", ""},
      {"SCSI controller", "vmdk_file_name:\n  - vmdk_file_name: d1.vmdk\n    datastore_name: ds1\n    scsi_controller: 1:1\n",
       "vmdk_file_name:\n  - vmdk_file_name: d2.vmdk\n    datastore_name: ds1\n    scsi_controller: 1:1\n", false, true,
       "B", shared("scsi_controller", "1:1", "B", "A")},
      {"disk and datastore", "vmdk_file_name:\n  - vmdk_file_name: d1.vmdk\n    datastore_name: ds1\n    scsi_controller: 1:1\n",
       "vmdk_file_name:\n  - vmdk_file_name: d1.vmdk\n    datastore_name: ds1\n    scsi_controller: 1:2\n", true, false,
       "B",
       "ERROR: Combination of Attributes vmdk_file_name:datastore_name with values d1.vmdk:ds1 cannot be configured in "
       "packages B and A unless both packages have mutually exclusive package dependencies configured for each "
       "other.\n"},
      {"same disk on another datastore", "vmdk_file_name:\n  - vmdk_file_name: d1.vmdk\n    datastore_name: ds1\n",
       "vmdk_file_name:\n  - vmdk_file_name: d1.vmdk\n    datastore_name: ds2\n", true, true, "B", ""},
      {"neither changed", "vg:\n  - vg01\n", "vg:\n  - vg01\n", false, false, "B", ""},
      {"the other a rehearsal package", "vg:\n  - vg01\n", "vg:\n  - vg01\n", true, true, "DRxR_1", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    World w;
    pkg* a = w.add(1, "A");
    pkg* b = w.add(2, r.b_name);
    w.attrs(a, r.a);
    w.attrs(b, r.b);
    if (r.a_new) a->flags |= CF_PKG_NEW;
    if (r.b_new) b->flags |= CF_PKG_NEW;
    EXPECT_EQ(run(w), r.finding.empty() ? 0 : -1);
    if (!r.finding.empty()) {
      EXPECT_EQ(w.log.count(r.finding), 1);
    }
    EXPECT_EQ(w.log.count("cannot be configured in packages"), r.finding.empty() ? 0 : 1);
  }
}

TEST(CrossStorage, VolumeGroupRemovedWhileAFileSystemLivesOnIt) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  pkg* c = w.add(3, "C");
  w.attrs(a, "vg:\n  - vg01\n");
  w.attrs(b, "fs_name:\n" + fs("/dev/vg01/lvol1"));
  w.attrs(c, "vg:\n  - vg09\n");
  w.make_old();
  // A drops vg01; B keeps its file system on it.
  w.attrs(a, "vg:\n  - vg02\n");
  a->flags |= CF_PKG_MODIFIED;
  EXPECT_EQ(run(w), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(w.log.count(removed("B", "/dev/vg01/lvol1", "vg01")), 1);
  // vg01 moved to C, which is modified: fine.
  w.attrs(c, "vg:\n  - vg09\n  - /dev/vg01\n");
  c->flags |= CF_PKG_MODIFIED;
  EXPECT_EQ(run(w), 0) << w.log.count("ERROR");
  // Moved to an unchanged package it would not count.
  c->flags &= ~CF_PKG_MODIFIED;
  EXPECT_EQ(run(w), -1);
  // Without an applied configuration nothing was removed.
  EXPECT_EQ(cf_verify_all_package_storage(w.c, VGS, nullptr, nullptr), 0);
}

TEST(CrossStorage, NewFileSystemNeedsItsVolumeGroup) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.attrs(a, "fs_name:\n" + fs("/dev/vg01/lvol1"));
  w.attrs(b, "vg:\n  - vg01\n");
  w.make_old();
  w.attrs(a, "fs_name:\n" + fs("/dev/vg01/lvol1") + fs("/dev/vg02/lvol1") + fs("/dev/vx/dsk/dg1/vol1") +
                 fs("srv:/export", "nfs") + fs("/dev/mapper/vg01-lvol2"));
  a->flags |= CF_PKG_MODIFIED;
  EXPECT_EQ(run(w), -1);
  EXPECT_EQ(w.log.count(no_vg("/dev/vg02/lvol1", "A")), 1);
  EXPECT_EQ(w.log.count("does not have a corresponding volume group"), 1)
      << "VxVM, NFS and a group some package lists are not refused";
  // Any modular package listing vg02 will do.
  w.attrs(b, "vg:\n  - vg01\n  - vg02\n");
  EXPECT_EQ(run(w), 0);
  // A legacy package's list does not count.
  b->pkg.flags &= ~htonl(BCONFIG_PKG_MODULAR);
  EXPECT_EQ(run(w), -1);
}

TEST(CrossStorage, OnlyMarkedPackagesAreCheckedForChangesWhenOneIsMarked) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.attrs(a, "vg:\n  - vg01\n");
  w.attrs(b, "vg:\n  - vg07\n");
  w.make_old();
  // B's new file system lacks its group; nothing is marked, so every
  // package is checked.
  w.attrs(b, "vg:\n  - vg07\nfs_name:\n" + fs("/dev/vg05/lv"));
  EXPECT_EQ(run(w), -1);
  EXPECT_EQ(w.log.count(no_vg("/dev/vg05/lv", "B")), 1);
  a->flags |= CF_PKG_MODIFIED;
  EXPECT_EQ(run(w), 0) << "only A is checked once A is marked";
}

// The volume-group query as the storage checks call it.
struct Query {
  static inline int calls, mask, flags, rc;
  static inline std::vector<std::vector<std::string>> table;
  static int fn(cl* c, int m, int f, cl_clogh*) {
    calls++;
    mask = m;
    flags = f;
    table.clear();
    for (cf_pkg_vg* e : cf_each<cf_pkg_vg>(c->vm_vgs)) {
      std::vector<std::string> names{std::to_string(e->node_id)};
      for (cf_pkg_vg_name* n : cf_each<cf_pkg_vg_name>(e->names)) names.push_back(n->name);
      table.push_back(names);
    }
    if (rc != 0) errno = ENXIO;
    return rc;
  }
  Query() {
    calls = mask = flags = rc = 0;
    table.clear();
    cf_set_vg_query(fn);
  }
  ~Query() { cf_set_vg_query(nullptr); }
};

TEST(CrossStorage, VolumeGroupTableAndQuery) {
  World w(4);
  for (uint32_t i = 1; i <= 4; i++) {
    w.node(i)->flags &= ~CF_NODE_EXPIRED;
    w.node(i)->config_message_version = 12;
  }
  w.node(3)->flags |= CF_NODE_EXPIRED;      // unreachable
  w.node(4)->config_message_version = 11;  // too old to answer
  pkg* a = w.add(1, "A", 0, {1, 2, 3, 4});
  pkg* b = w.add(2, "B", 0, {2});
  pkg* d = w.add(3, "DRxR_1", 0, {1});
  w.attrs(a, "vg:\n  - vg01\n  - /dev/VG01\n  - vg02\n");
  w.attrs(b, "vg:\n  - vg03\n");
  w.attrs(d, "vg:\n  - vg09\n");
  a->flags |= CF_PKG_NEW;
  d->flags |= CF_PKG_NEW;
  cf_append<cf_cl_vg>(w.c->cl_vgs);
  {
    Query q;
    EXPECT_EQ(run(w, VGS | CF_STORAGE_RUN_VG_QUERY | CF_STORAGE_VERBOSE | CF_STORAGE_REPORT), 0);
    EXPECT_EQ(q.calls, 1);
    EXPECT_EQ(q.mask, 0xc00);
    EXPECT_EQ(q.flags, 0x2003 | 0x8000);
    // Nodes 1 and 2 only; B is not marked, the rehearsal package stays out;
    // names compare ignoring case.
    using T = std::vector<std::vector<std::string>>;
    EXPECT_EQ(q.table, (T{{"1", "/dev/vg01", "/dev/vg02"}, {"2", "/dev/vg01", "/dev/vg02"}}));
    EXPECT_EQ(w.c->cl_vgs.count, 0) << "the query rebuilds the cluster's list";
    EXPECT_EQ(w.log.count("Adding Volume group: /dev/vg01 \n"), 2);

    q.rc = -1;
    zoption = 1;
    EXPECT_EQ(run(w, VGS | CF_STORAGE_RUN_VG_QUERY | CF_STORAGE_QUERY_PASS), -1);
    zoption = 0;
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(q.flags, 0x100000);
    EXPECT_EQ(w.log.count("ERROR: Volume group consistency check failed.\n"), 1);
    EXPECT_EQ(w.log.count("Verifying 0 volume groups\n"), 1);
    ASSERT_EQ(pvtest::texts(w.c->errors).size(), 1u);
    EXPECT_EQ(pvtest::texts(w.c->errors)[0], "ERROR: Volume group consistency check failed.+");

    // A node of a release before verification support: no query.
    snprintf(w.node(1)->hm_version, sizeof w.node(1)->hm_version, "A.11.19.00");
    q.calls = 0;
    EXPECT_EQ(run(w, VGS | CF_STORAGE_RUN_VG_QUERY), 0);
    EXPECT_EQ(q.calls, 0);
    w.node(1)->hm_version[0] = '\0';

    // A name the table cannot hold is refused rather than cut.
    q.rc = 0;
    const std::string longest(34, 'v'), too_long(35, 'v');
    w.attrs(a, "vg:\n  - " + longest + "\n");
    EXPECT_EQ(run(w, VGS | CF_STORAGE_RUN_VG_QUERY), 0);
    w.attrs(a, "vg:\n  - " + too_long + "\n");
    EXPECT_EQ(run(w, VGS | CF_STORAGE_RUN_VG_QUERY), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(w.log.count("ERROR: Volume group /dev/" + too_long + " of package A is longer than 39 characters.\n"), 1);
  }
}

TEST(CrossStorage, ExclusionDependees) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* x = w.add(2, "X");
  pkg* y = w.add(3, "Y");
  w.dep(a, "Y", 3, BCONFIG_DEP_DOWN | BCONFIG_DEP_SAME_NODE);  // not all nodes
  w.dep(a, "X", 2, BCONFIG_DEP_DOWN | BCONFIG_DEP_ALL_NODES);
  w.dep(y, "A", 1, BCONFIG_DEP_DOWN | BCONFIG_DEP_ALL_NODES);
  pkg* out = a;
  EXPECT_EQ(cf_check_excl_dependees_in_abort(w.c, a, &out, 0, nullptr), 0);
  EXPECT_EQ(out, nullptr);
  y->flags2 |= CF_PACKAGE_HALT_ABORTED;
  y->flags |= CF_PKG_SWITCHING;
  EXPECT_EQ(cf_check_excl_dependees_in_abort(w.c, a, &out, 0, nullptr), 0) << "Y is not excluded on all nodes";
  EXPECT_EQ(cf_check_excl_dependees_in_abort(w.c, a, &out, 1, nullptr), 0);
  x->flags2 |= CF_PACKAGE_HALT_ABORTED;
  w.log.clear();
  EXPECT_EQ(cf_check_excl_dependees_in_abort(w.c, a, &out, 0, nullptr), 1);
  EXPECT_EQ(out, x);
  EXPECT_EQ(w.log.count("Package A has an Exclusion dependency on package X .Package X is in halt_aborted state.\n"), 1);
  EXPECT_EQ(cf_check_excl_dependees_in_abort(w.c, a, &out, 1, nullptr), 0) << "mode 1 asks about switching";
  x->flags |= CF_PKG_SWITCHING;
  EXPECT_EQ(cf_check_excl_dependees_in_abort(w.c, a, &out, 1, nullptr), 1);
  EXPECT_EQ(w.log.count("Package A has an Exclusion dependency on package X .Switching is enabled for package X.\n"), 1);
  // Y's exclusion of A does not make A's dependee.
  a->flags2 |= CF_PACKAGE_HALT_ABORTED;
  EXPECT_EQ(cf_check_excl_dependees_in_abort(w.c, x, &out, 0, nullptr), 0);
  EXPECT_EQ(cf_check_excl_dependees_in_abort(w.c, y, &out, 0, nullptr), 1);
  EXPECT_EQ(out, a);
}

TEST(CrossStorage, PackageVerificationRunsTheStorageChecks) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.attrs(a, "vg:\n  - vg01\n");
  w.attrs(b, "vg:\n  - vg01\n");
  b->flags |= CF_PKG_NEW;
  EXPECT_EQ(w.verify_all().rc, 0) << "not asked for";
  World::Run r = w.verify_all(VGS);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_EQ(r.count(shared("vg", "vg01", "B", "A")), 1);
}

}  // namespace
