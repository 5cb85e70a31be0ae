// The special multi-node package table: lookups by exact name, and which
// volume-manager package is installed, from its configuration file and its
// version check.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/smnp_tree.h"

namespace {

TEST(SpecialPackages, LookupIsExact) {
  const pm_smnp_config* cfs = pm_smnp_lookup("HM-CFS-pkg");
  ASSERT_NE(cfs, nullptr);
  EXPECT_STREQ(cfs->conf_file, "/etc/hxcluster/cfs/HM-CFS-pkg.conf");
  EXPECT_EQ(cfs->pre_shutdown_timeout_us, 120000000u);
  const pm_smnp_config* cvm = pm_smnp_lookup("VxVM-CVM-pkg");
  ASSERT_NE(cvm, nullptr);
  EXPECT_STREQ(cvm->pre_shutdown_service, "cvm_pre_shutdown_check");
  EXPECT_STREQ(cvm->version_check, "/etc/hxcluster/cfs/hxcvmlevel cvm 3.5");
  EXPECT_EQ(pm_smnp_lookup("hm-cfs-pkg"), nullptr);
  EXPECT_EQ(pm_smnp_lookup(""), nullptr);
  EXPECT_EQ(pm_smnp_lookup(nullptr), nullptr);
}

// Rows in order; a row whose file is missing runs nothing; each call tests
// again (nothing cached).
TEST(SpecialPackages, InstalledVolumeManagerPackage) {
  struct {
    const char* what;
    bool cfs_conf, cvm_conf;
    const char* passing;
    const char* want;
    const char* runs;
  } cases[] = {
      {"no files", false, false, "4.1+|3.5", nullptr, ""},
      {"4.1 fails, 3.5 passes", true, true, "3.5", "VxVM-CVM-pkg", "4.1+\n3.5\n"},
      {"4.1 passes", true, true, "4.1+|3.5", "HM-CFS-pkg", "4.1+\n"},
      {"only the old package", false, true, "3.5", "VxVM-CVM-pkg", "3.5\n"},
      {"both checks fail", true, true, "", nullptr, "4.1+\n3.5\n"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    hmtest::SmnpTree tree(k.cfs_conf, k.cvm_conf, k.passing);
    const char* got = pm_smnp_cvm_package_name();
    if (k.want == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, k.want);
    EXPECT_EQ(tree.runs(), k.runs);
    pm_smnp_cvm_package_name();
    EXPECT_EQ(tree.runs(), std::string(k.runs) + k.runs) << "a second call runs the checks again";
  }
}

}  // namespace
