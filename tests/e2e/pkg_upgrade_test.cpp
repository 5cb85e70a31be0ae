// The module upgrade of a package file on three harness nodes with the
// real configuration daemon: a named version is taken exactly, and a new
// module file that one node lacks stops the upgrade, which writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/pkgconf/cf_pkgconf.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "utils/com/cl_com_online.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"
#include "utils/support/log_capture.h"
#include "support/text.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

// hm/failover at versions 2 and 3; version 3 adds an attribute.
std::string failover(int version) {
  std::string text =
      "module_listing \"\"\"A package that runs on one node at a time.\"\"\"\n"
      "incompatible_with hm/multi_node\n"
      "include hm/basic\n"
      "attribute_name failover_policy\niterations 1\ntype string\ndefault_value configured_node\n"
      "attribute_name failback_policy\niterations 1\ntype string\ndefault_value manual\n"
      "attribute_name local_lan_failover_allowed\niterations 1\ntype string\ndefault_value yes\n";
  if (version == 3) text += "attribute_name failover_delay\niterations 1\ntype string\ndefault_value 0\n";
  return text;
}

void put_module(TestCluster& c, int n, int version) {
  std::string path = c.hmconf(n) + "/modules/hm/failover." + std::to_string(version);
  unlink(path.c_str());
  std::ofstream(path) << failover(version);
  chmod(path.c_str(), 0444);
}

void link_latest(TestCluster& c, int n, int version) {
  std::string at = c.hmconf(n) + "/modules/hm/failover";
  unlink(at.c_str());
  ASSERT_EQ(symlink(("failover." + std::to_string(version)).c_str(), at.c_str()), 0);
}

// The cluster map of the nodes' databases: a loadable record needs its
// member timeout.
std::string member_timeout_map() {
  yo* m = yo_map_create();
  yo_set_string(m, "member_timeout", "14");
  size_t len = 0;
  char* text = yo_serialize(m, &len);
  std::string out(text, len);
  hm_free(text);
  yo_delete(&m);
  return out;
}

// In node 0: the upgrade of pkg.conf into out.conf, the named modules only
// when given.  The exit status: 0 success, else 1, plus 2 when the
// not-on-all-nodes message named node 0's version-3 file.
int upgrade(TestCluster& c, const char* named) {
  hmtest::LogCapture log;
  cl_msg_init(1, nullptr);
  if (cl_com_am_generic_client("pkg_upgrade_test", nullptr) != 0) return 99;
  std::string in = c.node_dir(0) + "/pkg.conf", out = c.node_dir(0) + "/out.conf";
  cf_template_request req{};
  req.upgrade_file = in.c_str();
  req.output_file = out.c_str();
  if (named != nullptr) {
    req.upgrade_named = 1;
    req.module_names[req.module_count++] = named;
  }
  int rc = cf_write_package_template(&req, 0, nullptr);
  std::string real = std::filesystem::canonical(c.hmconf(0) + "/modules/hm").string() + "/failover.3";
  bool message = log.count("Module file " + real +
                           " does not exist on \nall nodes of the cluster, so it has not been upgraded.\n") == 1;
  return (rc == 0 ? 0 : 1) + (message ? 2 : 0);
}

}  // namespace

TEST(PkgUpgrade, NamedVersionAndAModuleFileMissingOnOneNode) {
  TestCluster c(3);
  c.set_named_search_seconds(); // a node that does not answer costs each search 4 s
  for (int i = 0; i < 3; i++) {
    hmtest::write_cluster_db(c, i, "c1", 7, {0, 1, 2}, member_timeout_map());
    hmtest::start_node_cfgd(c, i);
    put_module(c, i, 2);
    put_module(c, i, 3);
    link_latest(c, i, 3);
  }
  std::ofstream(c.node_dir(0) + "/pkg.conf") << "package_name pkg1\n"
                                                "module_name hm/basic\nmodule_version 1\n"
                                                "module_name hm/failover\nmodule_version 1\n"
                                                "node_name " << c.hostname(0) << "\nfailback_policy automatic\n";
  std::string out = c.node_dir(0) + "/out.conf";

  // hm/failover.2 named: exactly version 2, though 3 is the latest.
  ASSERT_EQ(c.run_in_node(0, [&] { return upgrade(c, "hm/failover.2"); }, 120s), 0);
  std::string t = hmtest::slurp(out);
  EXPECT_NE(t.find("module_name\t\t\thm/failover\nmodule_version\t\t\t2\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nfailback_policy\t\t\tautomatic\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nnode_name\t\t\t" + c.hostname(0) + "\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("failover_delay"), std::string::npos) << t;

  // Node 2 has no version 3: the upgrade to the latest stops, the output
  // file stays as it was.
  unlink((c.hmconf(2) + "/modules/hm/failover.3").c_str());
  link_latest(c, 2, 2);
  EXPECT_EQ(c.run_in_node(0, [&] { return upgrade(c, nullptr); }, 120s), 3);
  EXPECT_EQ(hmtest::slurp(out), t);

  // With the file back on node 2 the latest version is taken.
  put_module(c, 2, 3);
  ASSERT_EQ(c.run_in_node(0, [&] { return upgrade(c, nullptr); }, 120s), 0);
  t = hmtest::slurp(out);
  EXPECT_NE(t.find("module_name\t\t\thm/failover\nmodule_version\t\t\t3\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nfailover_delay\t\t\t0\n"), std::string::npos) << t;
}

namespace {

// In node 0: a new template of hm/failover into out.conf; the exit status
// 0 success, else 1, plus 2 when the unreachable-nodes message named node.
int new_template(TestCluster& c, const std::string& node) {
  hmtest::LogCapture log;
  cl_msg_init(1, nullptr);
  if (cl_com_am_generic_client("pkg_upgrade_test", nullptr) != 0) return 99;
  std::string out = c.node_dir(0) + "/new.conf";
  cf_template_request req{};
  req.output_file = out.c_str();
  req.module_names[req.module_count++] = "hm/failover";
  int rc = cf_write_package_template(&req, 0, nullptr);
  bool message = log.count("The following nodes from the cluster configuration are unreachable:\n" + node +
                           " \nCan not proceed with hxpkgtemplate\n") == 1;
  return (rc == 0 ? 0 : 1) + (message ? 2 : 0);
}

}  // namespace

// During a rolling upgrade (a node on an older release) every node must
// answer: with one down the template is refused; with all up it is made.
TEST(PkgUpgrade, TemplateDuringARollingUpgradeNeedsEveryNode) {
  TestCluster c(3);
  c.set_named_search_seconds(); // a node that does not answer costs each search 4 s
  c.set_platform_var(1, "HM_TEST_RELEASE", "A.11.20.00");
  for (int i = 0; i < 3; i++) hmtest::write_cluster_db(c, i, "c1", 7, {0, 1, 2}, member_timeout_map());
  hmtest::start_node_cfgd(c, 0);
  hmtest::start_node_cfgd(c, 1);
  EXPECT_EQ(c.run_in_node(0, [&] { return new_template(c, c.hostname(2)); }, 180s), 3);
  EXPECT_NE(access((c.node_dir(0) + "/new.conf").c_str(), F_OK), 0);
  hmtest::start_node_cfgd(c, 2);
  EXPECT_EQ(c.run_in_node(0, [&] { return new_template(c, c.hostname(2)); }, 180s), 0);
  EXPECT_EQ(hmtest::slurp(c.node_dir(0) + "/new.conf").rfind("package_name\t\t\t\n", 0), 0u);
}
