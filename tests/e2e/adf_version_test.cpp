// The version of a module every node has, asked of the real configuration
// daemons of three harness nodes: the lowest version any node reports is
// read, and a node that cannot report the module makes it version 0.
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/model/cf_cluster.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/support/log_capture.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_list.h"
#include "utils/msg/cl_msg.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

const char kModule[] =
    "module_listing \"\"\"x\"\"\"\n"
    "attribute_name x_value\n"
    "iterations 1\n"
    "type string\n";

// $HMCONF/modules/hm/<file> on node n, 0444 root, directories 0755.
void put(TestCluster& c, int n, const std::string& file) {
  std::string dir = c.hmconf(n) + "/modules/hm";
  std::filesystem::create_directories(dir);
  chmod((c.hmconf(n) + "/modules").c_str(), 0755);
  chmod(dir.c_str(), 0755);
  chmod(c.hmconf(n).c_str(), 0755);
  std::string path = dir + "/" + file;
  std::ofstream(path) << kModule;
  chmod(path.c_str(), 0444);
}

void link(TestCluster& c, int n, const std::string& target) {
  std::string at = c.hmconf(n) + "/modules/hm/x";
  unlink(at.c_str());
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
}

// In node 0: reads hm/x over the cluster record of the three nodes and
// returns the version read (100 + n for a failed read; an exit status, so small), plus 50 when node
// 1 was logged as not having the module.
int read_version(TestCluster& c) {
  hmtest::LogCapture log;
  cl_msg_init(1, nullptr);
  if (cl_com_am_generic_client("adf_version_test", nullptr) != 0) return 99;
  cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
  cl* rec = fx::new_cluster(7, "c1");
  for (int i = 0; i < 3; i++) fx::add_node(rec, static_cast<uint32_t>(i + 1), c.hostname(i).c_str());
  cl_list2* modules = cl_list2_create();
  adf_module* m = nullptr;
  int errors = 0;
  int rc = cf_read_adf_file("hm/x", modules, &m, rec, &errors, 1, 0, nullptr);
  int version = rc == 0 && m != nullptr ? m->version : 100 + (rc < 0 ? 1 : rc);
  cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  fx::free_cluster(rec);
  bool missing = log.count("ADF module, " + c.hmconf(0) + "/modules/hm/x.3 not found on " + c.hostname(1)) == 1;
  return version + (missing ? 50 : 0);
}

}  // namespace

TEST(AdfVersion, LowestVersionOfEveryNodeAndZeroWhenOneCannotSay) {
  TestCluster c(3);
  for (int i = 0; i < 3; i++) hmtest::start_member_cfgd(c, i, {0, 1, 2});
  // Node 0 (where the reading runs) has x.2 and x.3, node 1 x.2, node 2 x.3;
  // each node's hm/x names its newest.
  put(c, 0, "x.2");
  put(c, 0, "x.3");
  link(c, 0, "x.3");
  put(c, 1, "x.2");
  link(c, 1, "x.2");
  put(c, 2, "x.3");
  link(c, 2, "x.3");
  EXPECT_EQ(c.run_in_node(0, [&] { return read_version(c); }, 60s), 2);

  // Node 1 loses the module: version 0 is asked for, which node 0 lacks.
  unlink((c.hmconf(1) + "/modules/hm/x").c_str());
  unlink((c.hmconf(1) + "/modules/hm/x.2").c_str());
  EXPECT_EQ(c.run_in_node(0, [&] { return read_version(c); }, 60s), 151);
  // With an x.0 on node 0, that file is the one read.
  put(c, 0, "x.0");
  EXPECT_EQ(c.run_in_node(0, [&] { return read_version(c); }, 60s), 50);
}
