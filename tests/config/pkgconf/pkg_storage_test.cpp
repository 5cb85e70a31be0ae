// Storage names in normal form, the package that uses a storage value, and
// the packages a new configuration changes.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdio.h>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/hm_alloc.h"
#include "config/support/pkg_verify_world.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

std::string take(char* s) {
  std::string out = s;
  hm_free(s);
  return out;
}

TEST(PkgStorage, DevicePathsSplitIntoVolumeGroupAndLogicalVolume) {
  struct Row {
    const char* path;
    const char* vg;
    const char* lv;  // mode 1, device-mapper paths only
  };
  const Row rows[] = {
      {"/dev/mapper/vg01-lvol1", "vg01", "/dev/vg01/lvol1"},
      {"/dev/mapper/my--vg-data", "my-vg", "/dev/my-vg/data"},
      {"/dev/mapper/vg---lv", "vg-", "/dev/vg-/lv"},
      {"/dev/mapper/a--b--c-d--e", "a-b-c", "/dev/a-b-c/d-e"},
      {"/dev/vg01/lvol1", "vg01", nullptr},
      {"/dev/vg01", "vg01", nullptr},
      {"/dev", "", nullptr},
      {"/dev/mapper/", "", "/dev//"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(take(cf_get_storage_data(r.path, 0)), r.vg);
    if (r.lv != nullptr) {
      EXPECT_EQ(take(cf_get_storage_data(r.path, 1)), r.lv);
    }
  }
  EXPECT_EQ(take(cf_format_vg_name("vg01")), "/dev/vg01");
}

struct StorageCluster : ::testing::Test {
  cl* c = static_cast<cl*>(hm_alloc(sizeof(cl)));
  ~StorageCluster() override { cf_destroy_cluster(&c); }
  // A package; with storage, a modular one whose map lists the values.
  pkg* add(const char* name, const char* vg = nullptr, const char* fs = nullptr) {
    pkg* p = cf_append<pkg>(c->pkgs);
    snprintf(p->pkg.pkg_name, sizeof p->pkg.pkg_name, "%s", name);
    if (vg == nullptr && fs == nullptr) return p;
    p->pkg.flags = htonl(BCONFIG_PKG_MODULAR);
    p->attributes = yo_map_create();
    yo_map_set(p->attributes, "package_name", yo_string_create(name));
    if (vg) yo_list_append(yo_map_set(p->attributes, "vg", yo_list_create()), yo_string_create(vg));
    if (fs) yo_list_append(yo_map_set(p->attributes, "fs_name", yo_list_create()), yo_string_create(fs));
    return p;
  }
};

TEST_F(StorageCluster, StorageValuesAreFoundInNormalFormPastLegacyPackages) {
  add("legacy");  // no attribute map
  pkg* a = add("pkgA", "vg01", "/dev/mapper/vg01-lv1");
  pkg* b = add("pkgB", "/dev/vg02", "/dev/vg02/lv2");
  EXPECT_EQ(cf_lookup_pkg_by_storage(c, "/dev/vg01", "vg"), a);
  EXPECT_EQ(cf_lookup_pkg_by_storage(c, "vg01", "vg"), a);
  EXPECT_EQ(cf_lookup_pkg_by_storage(c, "vg02", "vg"), b);
  EXPECT_EQ(cf_lookup_pkg_by_storage(c, "/dev/vg01/lv1", "fs_name"), a);
  EXPECT_EQ(cf_lookup_pkg_by_storage(c, "/dev/mapper/vg02-lv2", "fs_name"), b);
  EXPECT_EQ(cf_lookup_pkg_by_storage(c, "vg03", "vg"), nullptr);
  // Other attributes compare as written.
  EXPECT_EQ(cf_lookup_pkg_by_storage(c, "/dev/vg01", "fs_name"), nullptr);
}

TEST_F(StorageCluster, RehearsalAndChangedPackages) {
  hmtest::LogCapture log;
  pkg* dr = add("DRxR_17");
  pkg* lower = add("drxr_17");
  EXPECT_EQ(cf_is_rehearsal_package(dr, nullptr), 1);
  EXPECT_EQ(log.count("Package DRxR_17 is a rehearsal Package.\n"), 1);
  EXPECT_EQ(cf_is_rehearsal_package(lower, nullptr), 0);

  dr->flags |= CF_PKG_MODIFIED;                   // modified: listed
  lower->flags |= CF_PKG_NEW;                     // created legacy: not
  add("newmod", "vg01")->flags |= CF_PKG_NEW;     // created modular: listed
  add("same", "vg02");
  yo* m = cf_get_modified_or_created_upcc_packages(c, nullptr);
  auto names = [&](const char* list) {
    std::string s;
    yo* l = yo_map_get(m, list);
    for (int i = 0; i < yo_list_size(l); i++)
      s += std::string(yo_get_string(l, (std::to_string(i) + "/package_name").c_str())) + " ";
    return s;
  };
  EXPECT_EQ(names("modified_pkgs"), "DRxR_17 newmod ");
  EXPECT_EQ(names("unmodified_pkgs"), "drxr_17 same ");
  yo_delete(&m);
}

// A value of the first list that the second list holds too is reported
// once, however often the second holds it; values compare exactly.
TEST(PkgDuplicates, ValuesOfOneListFoundInAnother) {
  pvtest::World w;
  pkg* p = w.add(1, "pkgA");
  struct Row {
    const char* attrs;
    int rc;
    std::vector<std::string> reported;
  };
  const Row rows[] = {
      {"external_pre_script:\n  - \"/s/a\"\n  - \"/s/b\"\nexternal_script:\n  - \"/s/b\"\n  - \"/s/c\"\n  - \"/s/b\"\n", 1, {"/s/b"}},
      {"external_pre_script:\n  - \"/s/a\"\n  - \"/s/c\"\nexternal_script:\n  - \"/s/c\"\n  - \"/s/a\"\n", 1, {"/s/a", "/s/c"}},
      {"external_pre_script: \"/s/a\"\nexternal_script: \"/s/a\"\n", 1, {"/s/a"}},
      {"external_pre_script:\n  - \"/s/a\"\nexternal_script:\n  - \"/s/A\"\n  - \"/s/a/\"\n", 0, {}},
      {"external_pre_script:\n  - \"/s/a\"\n", 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.attrs);
    w.attrs(p, r.attrs);
    w.log.clear();
    EXPECT_EQ(cf_verify_dup_attr_between_modules(p, "external_pre_script", "external_script", nullptr), r.rc);
    EXPECT_EQ(w.log.count("is found more than once in package configuration file.\n"), int(r.reported.size()));
    for (const std::string& v : r.reported)
      EXPECT_EQ(w.log.count("ERROR: " + v + " is found more than once in package configuration file.\n"), 1);
  }
  yo_delete(&p->attributes);
  EXPECT_EQ(cf_verify_dup_attr_between_modules(p, "external_pre_script", "external_script", nullptr), 0);
}

}  // namespace
