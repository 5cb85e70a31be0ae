// Ids and names of new packages and clusters, with the clock, the random
// source and the host name under the test's control.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/cf_cache.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "utils/support/cl_com_table.h"

namespace {

time_t clock_now = 0;
time_t fixed_clock() { return clock_now; }

// The random words handed out in turn (the last one repeats).
std::vector<uint32_t> draws;
size_t drawn = 0;
ssize_t scripted_random(void* buf, size_t len) {
  uint32_t w = draws.at(drawn < draws.size() ? drawn : draws.size() - 1);
  drawn++;
  memcpy(buf, &w, len < sizeof w ? len : sizeof w);
  return static_cast<ssize_t>(len);
}

std::string host_name = "host";
int fixed_host(char* buf, size_t size) {
  snprintf(buf, size, "%s", host_name.c_str());
  return 0;
}

struct Ids : hmtest::ComTable {
  cf_id_source src{fixed_clock, scripted_random, fixed_host};
  std::vector<cl*> made;
  void SetUp() override {
    hmtest::ComTable::SetUp();
    cf_set_id_source(&src);
    drawn = 0;
  }
  void TearDown() override {
    cf_set_id_source(nullptr);
    for (cl* c : made) cf_destroy_cluster(&c);
    hmtest::ComTable::TearDown();
  }
  cl* cluster(uint32_t id, const char* name) {
    made.push_back(fx::new_cluster(id, name));
    return made.back();
  }
};

TEST_F(Ids, PackageNumberAfterTheHighestThenTheSmallestFree) {
  cl* c = cluster(5, "c");
  clock_now = 256 * 7 + 3;  // the id carries the second mod 256
  EXPECT_EQ(cf_private_get_unique_pkg_id(c, nullptr), 1u + 3 * 512) << "an empty record";
  fx::add_pkg(c, 3 + 512 * 9, "a");
  fx::add_pkg(c, 7, "b");
  EXPECT_EQ(cf_private_get_unique_pkg_id(c, nullptr), 8u + 3 * 512);
  clock_now += 256;
  EXPECT_EQ(cf_private_get_unique_pkg_id(c, nullptr), 8u + 3 * 512) << "256 s later: the same id";
  fx::add_pkg(c, 511, "top");
  fx::add_pkg(c, 1, "one");
  fx::add_pkg(c, 2, "two");
  EXPECT_EQ(cf_private_get_unique_pkg_id(c, nullptr), 4u + 3 * 512) << "past 511: the smallest free number";
}

TEST_F(Ids, GeneratedPackageNames) {
  cl* c = cluster(5, "c");
  clock_now = 0;
  pkg* p = nullptr;
  ASSERT_EQ(cf_find_next_package(c, &p), 0);
  EXPECT_STREQ(p->pkg.pkg_name, "pkg1");
  EXPECT_EQ(ntohl(p->pkg.pkg_id), 1u);
  EXPECT_EQ(ntohl(p->pkg.flags), BCONFIG_PKG_AUTO_RUN);
  EXPECT_STREQ(p->pkg.run_script, "$HMCONF/pkg1/control.sh");
  EXPECT_STREQ(p->pkg.halt_script, "$HMCONF/pkg1/control.sh");
  EXPECT_EQ(p->pkg.run_script_timeout + p->pkg.halt_script_timeout + p->flags + p->current_owner, 0u);
  EXPECT_EQ(c->pkgs.last, &p->link);
  // "pkg1" and the name of the next id (pkg2 + 4 * 512 = pkg2050) taken:
  // the new package takes "pkg2".
  clock_now = 4;
  fx::add_pkg(c, 1 + 512, "pkg2050");
  ASSERT_EQ(cf_find_next_package(c, &p), 0);
  EXPECT_EQ(ntohl(p->pkg.pkg_id), 2u + 4 * 512);
  EXPECT_STREQ(p->pkg.pkg_name, "pkg2");
  EXPECT_STREQ(p->pkg.run_script, "$HMCONF/pkg2/control.sh");
}

TEST_F(Ids, ClusterIdsSkipEveryKnownLow16) {
  cluster(0x00050007, "in_cls");
  cl* cached = fx::new_cluster(0x00090008, "cached");
  cl_list_remove(&cls, cached);
  cl_list_enqueue(&cdb_cache, cached);
  hmtest::com_apply({hmtest::com_self("farhost", "seen", 0x00010009)});
  // Each draw becomes 2 + (word & 0x7fffffff): the first three collide in
  // their low 16 bits with the library record, the cached copy and the
  // searched cluster (high bits differ), the fourth is free.
  draws = {0x7ffa0005u, 0x00030006u, 0x80070007u, 0x1234u};
  EXPECT_EQ(cf_private_get_unique_cluster_id(nullptr), 0x1236u);
  EXPECT_EQ(drawn, 4u);
  draws = {0xffffffffu};
  drawn = 0;
  EXPECT_EQ(cf_private_get_unique_cluster_id(nullptr), 0x80000001u) << "the top of the range";
  draws = {0x80000000u};
  drawn = 0;
  EXPECT_EQ(cf_private_get_unique_cluster_id(nullptr), 2u) << "the bottom of the range";
  cl_list_remove(&cdb_cache, cached);
  cf_destroy_cluster(&cached);
}

TEST_F(Ids, ClusterNamesAfterTheHost) {
  draws = {0x4242u};
  struct Row {
    std::string host;
    std::vector<std::string> taken;
    int rc;
    std::string want;
  } rows[] = {
      {std::string(30, 'h'), {}, 0, std::string(30, 'h') + "_cluster"},
      {std::string(31, 'h'), {}, 0, std::string(31, 'h')},
      {"web.example.com", {}, 0, "web_cluster"},
      {"web", {"web_cluster", "web_cluster1"}, 0, "web_cluster2"},
      {std::string(40, 'x'), {std::string(39, 'x')}, 0, std::string(38, 'x') + "1"},
      {"db",
       {"db_cluster", "db_cluster1", "db_cluster2", "db_cluster3", "db_cluster4", "db_cluster5", "db_cluster6",
        "db_cluster7", "db_cluster8"},
       0,
       "db_cluster9"},
      {"db",
       {"db_cluster", "db_cluster1", "db_cluster2", "db_cluster3", "db_cluster4", "db_cluster5", "db_cluster6",
        "db_cluster7", "db_cluster8", "db_cluster9"},
       -1,
       ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.host);
    host_name = r.host;
    std::vector<cl*> taken;
    for (auto& t : r.taken) taken.push_back(fx::new_cluster(1, t.c_str()));
    int before = cls.count;
    cl* c = nullptr;
    EXPECT_EQ(cf_find_next_cluster(&c, nullptr), r.rc);
    if (r.rc == 0) {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(std::string(c->cluster.cluster_name), r.want);
      EXPECT_EQ(ntohl(c->cluster.cluster_id), 0x4244u);
      EXPECT_EQ(ntohl(c->cluster.membership_version), 4u);
      EXPECT_EQ(ntohl(c->cluster.max_configured_packages), 300u);
      EXPECT_EQ(cls.count, before + 1);
      EXPECT_EQ(cls.last, &c->link);
      cf_destroy_cluster(&c);
    } else {
      EXPECT_EQ(c, nullptr);
      EXPECT_EQ(cls.count, before) << "cls unchanged";
    }
    for (cl* t : taken) cf_destroy_cluster(&t);
  }
  errno = 0;
  EXPECT_EQ(cf_find_next_cluster(nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
