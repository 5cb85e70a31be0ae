// A package file read and validated on three harness nodes through their
// real configuration daemons, with the shipped master control script. The
// package's service module script is the test's own recorder: on each node
// it writes what it saw (HM_COMMAND, HM_P_LEAST_NODE, the environment
// file's mode and owners, a value of the file) to <dir>/seen.<host>, and it
// fails with two ERROR lines on a node that has <dir>/fail.<host>, or
// sleeps 5 seconds while <dir>/slow exists.
//
// The package names node 0's master control script, whose path every node
// reaches (only /etc is a node's own); on each node it runs that node's
// module scripts. The environment files go to /var/tmp, which the nodes
// share too: "no file left on any node" is one look.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_errors.h"
#include "utils/core/cf_file_local.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_tree.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/support/log_capture.h"

using hmtest::TestCluster;
namespace fsys = std::filesystem;

namespace {

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  return chmod(path.c_str(), mode) == 0 && chown(path.c_str(), 0, 0) == 0;
}

// The recording service module script in every node's $HMCONF/scripts/hm,
// in place of the shipped one (the shipped master control script runs the
// module scripts of the node it runs on); dir receives the records.
bool place_scripts(TestCluster& c, const std::string& dir) {
  const std::string recorder =
      "#!/bin/bash\n"
      "dir='" + dir + "'\n"
      "host=$(hostname)\n"
      ". \"$2\"\n"
      "{ echo \"cmd=$HM_COMMAND\"; echo \"least=$HM_P_LEAST_NODE\";\n"
      "  echo \"file=$(stat -c '%a %u %g' \"$2\")\"; echo \"pkg=$PACKAGE_NAME\"; } > \"$dir/seen.$host\"\n"
      "if [ -f \"$dir/fail.$host\" ]; then echo 'ERROR: first fault'; echo 'ERROR: second fault'; exit 1; fi\n"
      "if [ -f \"$dir/slow\" ]; then sleep 5; fi\n"
      "exit 0\n";
  for (int n = 0; n < c.size(); n++)
    if (!write_file(c.hmconf(n) + "/scripts/hm/service.sh", recorder, 0755)) return false;
  return true;
}

// The package's name. The environment files go to the machine's /var/tmp,
// shared with every other test that validates a package at the same time:
// a name of this run's own keeps their files out of the counts below.
const std::string kPkg = "pv" + std::to_string(getpid());

// Environment files of the package left in /var/tmp.
int env_files_left() {
  glob_t g{};
  int rc = glob(("/var/tmp/master_control_script_env." + kPkg + ".*").c_str(), 0, nullptr, &g);
  int n = rc == 0 ? int(g.gl_pathc) : 0;
  globfree(&g);
  return n;
}

struct Outcome {
  int rc = -99;
  std::string log;
  std::vector<std::string> errors;  // structured package errors
};

// cf_read_package_file of the file on node 0 (cluster c1 of the three
// nodes, ids 1-3); halting: a stored package of that name in the halting state.
std::string read_pkg(TestCluster& tc, const std::string& file, int apply, int zopt, bool halting) {
  return hmtest::run_command_client(tc, 0, "pkg_validate_test", 0, [&] {
    cl* c = fx::new_cluster(7, "c1");
    for (int i = 0; i < 3; i++) fx::add_node(c, uint32_t(i + 1), tc.hostname(i).c_str())->config_message_version = 30;
    if (halting) {
      pkg* old = fx::add_pkg(c, 4, kPkg.c_str(), 0);
      old->flags = static_cast<uint32_t>(CF_PACKAGE_HALTING) | CF_PKG_UP;
      old->current_owner = 1;
    }
    cl* records = fx::new_cluster(7, "c1");
    rest_api_cl = records;
    zoption = zopt;
    hmtest::LogCapture log;
    int rc = cf_read_package_file(file.c_str(), c, apply, 1, nullptr);
    std::string out = "rc=" + std::to_string(rc) + "\n";
    for (const hmtest::LoggedLine& l : log.lines()) out += "log:" + l.text + "\n";
    pkg* p = cf_lookup_package_by_name(c, kPkg.c_str());
    if (p != nullptr)
      for (err_warn_entry* e : cf_each<err_warn_entry>(p->lists[CF_PKG_ERRORS]))
        out += std::string("error:") + e->text + "\n";
    zoption = 0;
    rest_api_cl = nullptr;
    fx::free_cluster(records);
    fx::free_cluster(c);
    return out;
  });
}

// Writes text to path on node 1 the way the environment file is written
// (a regular file, 0600, root's): "rc=<rc>".
std::string write_on_node1(TestCluster& tc, const std::string& path, const std::string& text) {
  return hmtest::run_command_client(tc, 0, "pkg_validate_test", 0, [&] {
    cl* c = fx::new_cluster(7, "c1");
    for (int i = 0; i < 3; i++) fx::add_node(c, uint32_t(i + 1), tc.hostname(i).c_str());
    std::string node = tc.hostname(1);
    const char* names[] = {node.c_str()};
    int rc = -2;
    cl_com_handle* ch = cf_private_get_cluster_handle2(c, names, 1, 0, nullptr);
    cl_com_handle* nh = ch != nullptr ? cl_com_open_node(ch, node.c_str(), nullptr, nullptr) : nullptr;
    if (nh != nullptr) {
      cf_file_attr attr{0, S_IFREG | 0600, 0, 0};
      rc = cf_mem_to_remote_file(nh, path.c_str(), text.data(), text.size(), &attr, nullptr);
      cl_com_close_node(nh);
    }
    if (ch != nullptr) cl_com_close_cluster(ch);
    fx::free_cluster(c);
    return "rc=" + std::to_string(rc);
  });
}

Outcome parse_outcome(const std::string& text) {
  Outcome o;
  size_t at = text.find("rc=");
  if (at == std::string::npos) {
    o.log = text;
    return o;
  }
  o.rc = atoi(text.c_str() + at + 3);
  o.log = text;
  for (size_t p = 0; (p = text.find("\nerror:", p)) != std::string::npos; p++) {
    size_t end = text.find('\n', p + 1);
    o.errors.push_back(text.substr(p + 7, end - p - 7));
  }
  return o;
}

TEST(PackageValidation, MasterControlScriptOnThreeNodes) {
  TestCluster c(3);
  for (int i = 0; i < 3; i++) hmtest::start_member_cfgd(c, i, {0, 1, 2});
  const std::string dir = c.node_dir(0) + "/validate";
  ASSERT_TRUE(fsys::create_directories(dir));
  ASSERT_TRUE(place_scripts(c, dir));
  auto seen = [&](int n) { return hmtest::slurp(dir + "/seen." + c.hostname(n)); };
  auto clear_seen = [&] {
    for (int n = 0; n < 3; n++) unlink((dir + "/seen." + c.hostname(n)).c_str());
  };
  const std::string head = "package_name " + kPkg + "\nmodule_name hm/basic\nmodule_version 1\n"
                           "module_name hm/failover\nmodule_version 1\nmodule_name hm/service\nmodule_version 1\n";
  // Node order in the file differs from id order: the least node is node 0.
  const std::string nodes = "node_name " + c.hostname(2) + "\nnode_name " + c.hostname(0) + "\nnode_name " +
                            c.hostname(1) + "\n";
  const std::string file = dir + "/pkg1.conf";
  ASSERT_TRUE(write_file(file, head + nodes + "service_name s1\nservice_cmd /bin/true\n", 0644));

  // A valid package: read to 0, every node's module script ran with the
  // command's environment and a private file, which is gone afterwards.
  for (int apply : {0, 1}) {
    SCOPED_TRACE(apply);
    clear_seen();
    Outcome o = parse_outcome(read_pkg(c, file, apply, 0, false));
    EXPECT_EQ(o.rc, 0) << o.log;
    EXPECT_NE(o.log.find("Validation for package " + kPkg + " succeeded via " + c.hmconf(0) +
                         "/scripts/mscripts/master_control_script.sh.\n"),
              std::string::npos)
        << o.log;
    for (int n = 0; n < 3; n++)
      EXPECT_EQ(seen(n), std::string("cmd=") + (apply ? "hxdeploy" : "hxverify") + "\nleast=" + c.hostname(0) +
                             "\nfile=600 0 0\npkg=" + kPkg + "\n")
          << "node " << n;
    EXPECT_EQ(env_files_left(), 0);
  }

  // Node 2 fails with two error lines: -1, and with structured output two
  // package errors naming node 2.
  ASSERT_TRUE(write_file(dir + "/fail." + c.hostname(2), "", 0644));
  for (int zopt : {0, 1}) {
    SCOPED_TRACE(zopt);
    Outcome o = parse_outcome(read_pkg(c, file, 0, zopt, false));
    EXPECT_EQ(o.rc, -1) << o.log;
    EXPECT_NE(o.log.find("On node " + c.hostname(2) + ", validation of package " + kPkg + " failed with:\n"),
              std::string::npos)
        << o.log;
    if (zopt) {
      EXPECT_EQ(o.errors, (std::vector<std::string>{c.hostname(2) + ":ERROR: first fault+",
                                                    c.hostname(2) + ":ERROR: second fault+"}))
          << o.log;
    } else {
      EXPECT_TRUE(o.errors.empty());
    }
    EXPECT_EQ(env_files_left(), 0);
  }
  unlink((dir + "/fail." + c.hostname(2)).c_str());

  // A script slower than run_script_timeout: the wait times out, -1.
  const std::string slow_file = dir + "/pkg1_slow.conf";
  ASSERT_TRUE(write_file(slow_file, head + nodes + "run_script_timeout 2\nservice_name s1\nservice_cmd /bin/true\n",
                         0644));
  ASSERT_TRUE(write_file(dir + "/slow", "", 0644));
  {
    Outcome o = parse_outcome(read_pkg(c, slow_file, 0, 0, false));
    EXPECT_EQ(o.rc, -1) << o.log;
    EXPECT_NE(o.log.find("Did not receive reply. Wait timed out."), std::string::npos) << o.log;
  }
  unlink((dir + "/slow").c_str());

  // A halting package: 2, and nothing runs on the nodes.
  clear_seen();
  {
    Outcome o = parse_outcome(read_pkg(c, file, 0, 0, true));
    EXPECT_EQ(o.rc, 2) << o.log;
    for (int n = 0; n < 3; n++) EXPECT_EQ(seen(n), "") << "node " << n;
  }
  // A link planted at a file's name is replaced by the file, never
  // followed.
  {
    const std::string victim = dir + "/victim";
    const std::string planted = "/var/tmp/master_control_script_env." + kPkg + ".planted";
    ASSERT_TRUE(write_file(victim, "keep\n", 0644));
    unlink(planted.c_str());
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    EXPECT_EQ(write_on_node1(c, planted, "X=\"1\"\n"), "rc=0");
    EXPECT_EQ(hmtest::slurp(victim), "keep\n");
    struct stat st{};
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(hmtest::slurp(planted), "X=\"1\"\n");
    unlink(planted.c_str());
  }
  // The slow run's removal came after its time-out; by now nothing is left.
  EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(20), [] { return env_files_left() == 0; }));
  if (HasFailure()) c.dump_logs();
}

}  // namespace
