// The cluster lock by transaction on a harness node running the real
// cluster daemon: with the real configuration daemon the cluster runs;
// the configuration daemon's stand-in reports it down, or running an
// older release (the faults it injects); lockers are
// separate processes on the node (tool cf_trans_lock) that find the
// cluster through the node search and begin their transaction at the
// daemon over its local socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::slurp;
using hmtest::TestCluster;

namespace {

struct Node {
  TestCluster c{1};
  HxcoredNodes h{c};
  std::string bin = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/";

  // The daemon on node 0, its cluster reported with the given status (1
  // down, 2 running) and release; when running, formed before lockers
  // come.
  void start(uint32_t status, const std::string& release = "A.12.20.00") {
    h.set_reported_status(status);
    h.set_reported_release(release);
    start_daemons();
  }
  // The real configuration daemon in place of the stand-in: it reports
  // the cluster as its own cluster daemon runs it.
  void start_real() {
    h.use_hxcfgd();
    start_daemons();
  }
  void start_daemons() {
    h.prepare(0);
    c.set_platform_var(0, "HXCORED_CDB_LOG_LEVEL", "3");  // the reformation line
    h.start(0);
    ASSERT_TRUE(h.wait_log(0, "CDB reformation completed.\n", 90s)) << h.log(0);
  }
  std::string out(const std::string& name) const { return slurp(c.logdir(0) + "/" + name + ".out"); }
  void locker(const std::string& name, bool helper = false) {
    std::vector<std::string> args = {bin + "cf_trans_lock", HxcoredNodes::kClusterName,
                                     std::to_string(HxcoredNodes::kClusterId), go(name)};
    if (helper) args.push_back("helper");
    c.spawn(0, args, name);
  }
  // Each locker unlocks once its own file exists.
  std::string go(const std::string& name) const { return c.node_dir(0) + "/go_" + name; }
  void release(const std::string& name) { fclose(fopen(go(name).c_str(), "w")); }
  bool said(const std::string& name, const std::string& what) {
    return hmtest::wait_until(60s, [&] { return out(name).find(what) != std::string::npos; });
  }
};

TEST(TransLockOnNode, NoTransactionWhenNotRunningOrOnAnOlderRelease) {
  struct Case {
    const char* what;
    uint32_t status;
    const char* release;
  };
  for (const Case& k : {Case{"down", 1, "A.12.20.00"}, Case{"older release", 2, "A.11.11.00"}}) {
    SCOPED_TRACE(k.what);
    Node n;
    n.start(k.status, k.release);
    n.locker("lock");
    EXPECT_TRUE(n.said("lock", "locked rc=0 not_locked=1 ")) << n.out("lock");
    // Nothing stayed connected: the same process connects again.
    EXPECT_TRUE(n.said("lock", "reconnect rc=0")) << n.out("lock");
    n.release("lock");
    EXPECT_TRUE(n.said("lock", "unlocked")) << n.out("lock");
  }
}

TEST(TransLockOnNode, SecondLockerIsRefusedAndAnUnlockLetsTheNextOneIn) {
  Node n;
  n.start_real();
  n.locker("first");
  ASSERT_TRUE(n.said("first", "locked rc=0 not_locked=0 ")) << n.out("first") << n.h.log(0);
  // The daemon holds the first locker's transaction: the engine refuses a
  // second begin.
  n.locker("second");
  EXPECT_TRUE(n.said("second", "locked rc=-1 not_locked=-1 errno=3014 busy=1")) << n.out("second");
  // The refused lock left nothing connected.
  EXPECT_TRUE(n.said("second", "reconnect rc=0")) << n.out("second");
  n.release("second");
  EXPECT_TRUE(n.said("second", "unlocked")) << n.out("second");

  // The first unlocks: its transaction is rolled back, so the next locker
  // gets one.
  n.release("first");
  EXPECT_TRUE(n.said("first", "unlocked")) << n.out("first");
  n.locker("third", true);
  ASSERT_TRUE(n.said("third", "locked rc=0 not_locked=0 ")) << n.out("third") << n.h.log(0);
  // The roll-back helper ends the third's transaction and its handle.
  n.release("third");
  EXPECT_TRUE(n.said("third", "rollback rc=0 handle=gone")) << n.out("third");
  n.locker("fourth");
  EXPECT_TRUE(n.said("fourth", "locked rc=0 not_locked=0 ")) << n.out("fourth") << n.h.log(0);
  n.release("fourth");
  EXPECT_TRUE(n.said("fourth", "unlocked")) << n.out("fourth");
}

}  // namespace
