// Relocatable addresses shared by packages: which pairs are reported, and
// what makes two packages exempt (mutual exclusion, sites, no change).
#include <errno.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>

#include "config/model/bconfig_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/pkg_verify_world.h"

namespace {

using pvtest::World;

std::string ip(const char* subnet, const char* addr) {
  return std::string("ip_subnet:\n  - ip_subnet: ") + subnet + "\n    ip_address:\n      - " + addr + "\n";
}

std::string shared(const char* b, const char* a) {
  return std::string("ERROR: IP address 10.1.0.9 cannot be configured in packages ") + b + " and " + a +
         " unless both packages have mutually exclusive package dependencies configured for each other.\n";
}

int run(World& w) {
  w.log.clear();
  errno = 0;
  return cf_verify_all_package_network(w.c, nullptr);
}

TEST(CrossNet, ThreePackagesSharingAnAddressGiveEachPairOnce) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  pkg* c = w.add(3, "C");
  for (pkg* p : {a, b, c}) w.attrs(p, ip("10.1.0.0", "10.1.0.9"));
  a->flags |= CF_PKG_NEW;
  EXPECT_EQ(run(w), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(w.log.count(shared("B", "A")), 1);
  EXPECT_EQ(w.log.count(shared("C", "A")), 1);
  EXPECT_EQ(w.log.count(shared("C", "B")), 0) << "neither B nor C is changed";
  c->flags |= CF_PKG_MODIFIED;
  EXPECT_EQ(run(w), -1);
  EXPECT_EQ(w.log.count("ERROR: IP address"), 3);
  EXPECT_EQ(w.log.count(shared("C", "B")), 1);
  // The same address listed twice in A is still one finding per pair.
  w.attrs(a, "ip_subnet:\n  - ip_subnet: 10.1.0.0\n    ip_address:\n      - 10.1.0.9\n      - 10.1.0.9\n");
  a->flags |= CF_PKG_NEW;
  EXPECT_EQ(run(w), -1);
  EXPECT_EQ(w.log.count(shared("B", "A")), 1);
}

TEST(CrossNet, MutualExclusionSitesAndUnchangedPackagesExempt) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.attrs(a, ip("10.1.0.0", "10.1.0.9"));
  w.attrs(b, ip("10.1.0.0", "10.1.0.9"));
  // Unchanged packages are not compared.
  EXPECT_EQ(run(w), 0);
  EXPECT_EQ(w.log.count("ERROR: IP address"), 0);
  b->flags |= CF_PKG_MODIFIED;
  EXPECT_EQ(run(w), -1);

  // A down, all-nodes dependency of A on B exempts the pair; only A's side
  // counts, and both bits are needed.
  cf_p_dep* d = w.dep(a, "B", 2, BCONFIG_DEP_DOWN | BCONFIG_DEP_SAME_NODE);
  EXPECT_EQ(run(w), -1);
  d->dep.flags = htonl(BCONFIG_DEP_DOWN | BCONFIG_DEP_ALL_NODES);
  EXPECT_EQ(run(w), 0);
  EXPECT_EQ(w.log.count("Packages A and B are mutually exclusivepackages.\n"), 1);
  d->dep.flags = 0;
  w.dep(b, "A", 1, BCONFIG_DEP_DOWN | BCONFIG_DEP_ALL_NODES);
  EXPECT_EQ(run(w), -1) << "B's dependency on A is not read for the pair A-B";

  // The same address under another subnet text is no finding.
  w.attrs(b, ip("10.1.0.0/24", "10.1.0.9"));
  b->flags |= CF_PKG_MODIFIED;
  EXPECT_EQ(run(w), 0);
  w.attrs(b, ip("10.1.0.0", "10.1.0.9"));
  EXPECT_EQ(run(w), -1);

  // A cluster with sites compares nothing.
  w.sites({{1, 1}, {2, 1}});
  EXPECT_EQ(run(w), 0);
  EXPECT_EQ(w.log.count("ERROR: IP address"), 0);
}

TEST(CrossNet, LegacyPackagesAreNotCompared) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.attrs(a, ip("10.1.0.0", "10.1.0.9"));
  w.attrs(b, ip("10.1.0.0", "10.1.0.9"));
  a->flags |= CF_PKG_NEW;
  b->pkg.flags &= ~htonl(BCONFIG_PKG_MODULAR);
  EXPECT_EQ(run(w), 0);
}

TEST(CrossNet, PackageVerificationRunsTheAddressCheck) {
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.attrs(a, ip("10.1.0.0", "10.1.0.9"));
  w.attrs(b, ip("10.1.0.0", "10.1.0.9"));
  b->flags |= CF_PKG_NEW;
  World::Run r = w.verify_all();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_EQ(r.count(shared("B", "A")), 1);
  EXPECT_EQ(r.count("not part of this build"), 0);
}

}  // namespace
