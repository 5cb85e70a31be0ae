// The cluster lock by transaction on a harness node: the node's
// configuration-daemon stand-in reports cluster c1 (down, running, or
// running with a node of an older release) and the database stand-in
// serves local service 10; lockers are separate processes on the node
// (tool cf_trans_lock --search) that find c1 through the node search.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::slurp;
using hmtest::TestCluster;

namespace {

struct Node {
  TestCluster c{1};
  std::string bin = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/";
  int round = 0;

  // A database file with one object, served by the database stand-in whose
  // socket directory becomes the node's HMRUN.
  void start_db() {
    std::string db = c.hmconf(0) + "/hxclconfig";
    cl_config_handle* h = nullptr;
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, db.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    cl_config_object* co = cl_config_allocate_object();
    cl_config_set_name(co, "/a");
    cl_config_set_value(co, "1", 2);
    ASSERT_EQ(cl_config_create(h, co, nullptr), 0);
    cl_config_destroy_object(co);
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
    ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
    c.spawn(0, {bin + "online_cdb_server", "--db", db}, "cdb");
    std::string dir;
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
      std::string out = slurp(c.logdir(0) + "/cdb.out");
      size_t at = out.find("ready ");
      size_t end = at == std::string::npos ? at : out.find('\n', at);
      if (end == std::string::npos) return false;
      dir = out.substr(at + 6, end - at - 6);
      return true;
    }));
    c.set_platform_var(0, "HMRUN", dir);
  }
  // The configuration-daemon stand-in reporting c1 in the given state
  // (query status 1 down, 2 running) and release.
  pid_t start_cfgd(const std::string& status, const std::string& release) {
    std::string name = "cfgd" + std::to_string(round++);
    pid_t pid = c.spawn(0,
                        {bin + "cfgd_test_server", "--cluster", "c1", "--cluster-id", "7", "--status", status,
                         "--node-id", "1", "--release", release, "--member", c.hostname(0) + ":1:" + status},
                        name);
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return out(name).find("ready") != std::string::npos; }));
    return pid;
  }
  std::string out(const std::string& name) const { return slurp(c.logdir(0) + "/" + name + ".out"); }
  pid_t locker(const std::string& name) {
    return c.spawn(0, {bin + "cf_trans_lock", "--search", go()}, name);
  }
  std::string go() const { return c.node_dir(0) + "/go"; }
  void release() { fclose(fopen(go().c_str(), "w")); }
  bool said(const std::string& name, const std::string& what) {
    return hmtest::wait_until(30s, [&] { return out(name).find(what) != std::string::npos; });
  }
};

TEST(TransLockOnNode, NoTransactionWhenNotRunningOrOnAnOlderRelease) {
  Node n;
  n.start_db();
  struct Case {
    const char* what;
    const char* status;
    const char* release;
  };
  for (const Case& k : {Case{"down", "1", "A.12.20.00"}, Case{"older release", "2", "A.11.11.00"}}) {
    SCOPED_TRACE(k.what);
    pid_t cfgd = n.start_cfgd(k.status, k.release);
    std::string name = std::string("lock_") + (k.status[0] == '1' ? "down" : "old");
    n.locker(name);
    EXPECT_TRUE(n.said(name, "locked rc=0 not_locked=1 ")) << n.out(name);
    // Nothing stayed connected: the same process connects again.
    EXPECT_TRUE(n.said(name, "reconnect rc=0")) << n.out(name);
    n.release();
    EXPECT_TRUE(n.said(name, "unlocked")) << n.out(name);
    unlink(n.go().c_str());
    n.c.stop(cfgd);
  }
}

TEST(TransLockOnNode, SecondLockerIsRefused) {
  Node n;
  n.start_db();
  n.start_cfgd("2", "A.12.20.00");
  n.locker("first");
  ASSERT_TRUE(n.said("first", "locked rc=0 not_locked=0 ")) << n.out("first") << n.out("cfgd0");
  n.locker("second");
  EXPECT_TRUE(n.said("second", "locked rc=-1 not_locked=-1 errno=3014 busy=1")) << n.out("second");
  EXPECT_TRUE(n.said("second", "reconnect rc=")) << n.out("second");
  n.release();
  EXPECT_TRUE(n.said("first", "unlocked")) << n.out("first");
  EXPECT_TRUE(n.said("second", "unlocked")) << n.out("second");
}

}  // namespace
