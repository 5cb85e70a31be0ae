// The cluster lock by transaction against a stand-in cluster daemon (its
// own process, serving configuration requests over local service 10 with a
// database of its own) on a node that the probed-node table shows running
// cluster c1: a cluster that is not running, an older release, a second
// locker (another process, the tool cf_trans_lock, holding the
// transaction), and the unlock's roll back; and the roll-back helper.
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cdb/cl_config.h"
#include "cdb/support/online_cdb_server.h"
#include "config/cf_trans_lock.h"
#include "config/support/cf_store_sample.h"
#include "support/test_process.h"
#include "support/text.h"
#include "support/wait.h"
#include "lcomm/cl_local.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_com_online.h"
#include "utils/platform_vars.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"

using hmtest::com_apply;
using hmtest::com_self;
using hmtest::count_of;

namespace {

const char kBusy[] =
    "There appears to be a configuration operation in progress.\nAttempting the operation again may succeed.\n";

struct TransLock : hmtest::ComTable {
  std::string dir, db;
  std::unique_ptr<hmtest::OnlineCdbProcess> server;
  cl* c = storefx::new_cluster("c1", 7);

  void SetUp() override {
    ComTable::SetUp();
    // The client reaches the cluster daemon over its local socket.
    cl_com_p_online_connect_func = cl_local_online_connect;
    cl_com_p_online_disconnect_func = cl_local_cl_disconnect;
    cl_com_p_on_local_online_root_target = 1;
    char tmpl[] = "/tmp/cf_trans_lock.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    db = dir + "/hxclconfig";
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
    server = std::make_unique<hmtest::OnlineCdbProcess>(std::vector<std::string>{"--db", db});
    ASSERT_TRUE(server->ready()) << server->output();
    std::string conf = dir + "/hxcluster.conf";
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "HMRUN=%s\nHMCONF=%s\n", server->dir().c_str(), dir.c_str());
    fclose(f);
    platform_vars_set_file_for_test(conf.c_str());
  }
  void TearDown() override {
    cf_destroy_cluster(&c);
    server.reset();
    platform_vars_set_file_for_test(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    ComTable::TearDown();
  }
  void running(const char* release = "A.12.20.00", uint32_t flags = CQI_RUNNING) {
    cqi self = com_self(local(), "c1", 7, 1, flags);
    snprintf(self.release_version, sizeof self.release_version, "%s", release);
    com_apply({self});
  }
};

TEST_F(TransLock, NotRunningOrOlderReleaseNeedsNoTransaction) {
  struct Case {
    const char* name;
    const char* release;
    uint32_t flags;
  };
  const Case cases[] = {{"not running", "A.12.20.00", 0},
                        {"starting", "A.12.20.00", CQI_RUNNING | CQI_STARTING},
                        {"older release", "A.11.11.00", CQI_RUNNING}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    hmtest::com_clear_table();
    running(k.release, k.flags);
    int not_locked = -1;
    cl_config_handle* h = reinterpret_cast<cl_config_handle*>(1);
    ASSERT_EQ(cf_lock_cluster_if_online(c, &not_locked, &h, nullptr), 0);
    EXPECT_EQ(not_locked, 1);
    EXPECT_EQ(h, nullptr);
    cf_unlock_cluster_if_online(not_locked, &h, nullptr);
    // Nothing was left connected: this process may connect again.
    cl_com_handle* clh = cl_com_open_cluster("c1", nullptr, nullptr);
    ASSERT_NE(clh, nullptr);
    cl_config_handle* again = nullptr;
    EXPECT_EQ(cl_config_connect(clh, &again, 1, db.c_str(), nullptr), 0);
    cl_config_disconnect(&again, nullptr);
    cl_com_close_cluster(clh);
  }
}

TEST_F(TransLock, SecondLockerIsRefusedUntilTheFirstUnlocks) {
  running();
  std::string go = dir + "/go";
  hmtest::TestProcess first("cf_trans_lock", {dir + "/hxcluster.conf", go});
  ASSERT_TRUE(hmtest::wait_until(std::chrono::seconds(30), [&] { return first.output().find("locked rc=") != std::string::npos; }))
      << first.output();
  ASSERT_NE(first.output().find("locked rc=0 not_locked=0"), std::string::npos) << first.output() << server->output();
  {
    hmtest::LogCapture log;
    int not_locked = -1;
    cl_config_handle* h = nullptr;
    errno = 0;
    EXPECT_EQ(cf_lock_cluster_if_online(c, &not_locked, &h, nullptr), -1);
    EXPECT_EQ(errno, 3014);
    EXPECT_EQ(log.count(kBusy), 1);
    EXPECT_EQ(h, nullptr);
    // The refused lock left nothing connected: this process connects again.
    cl_com_handle* clh = cl_com_open_cluster("c1", nullptr, nullptr);
    ASSERT_NE(clh, nullptr);
    cl_config_handle* again = nullptr;
    EXPECT_EQ(cl_config_connect(clh, &again, 1, db.c_str(), nullptr), 0);
    cl_config_disconnect(&again, nullptr);
    cl_com_close_cluster(clh);
  }
  // The stand-in serves one connection at a time (a new one replaces the
  // old), so the first locker's own roll back cannot reach it now: it is
  // let go and the roll back is shown in one process below.
  FILE* f = fopen(go.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(30), [&] { return first.output().find("unlocked") != std::string::npos; }));
}

TEST_F(TransLock, UnlockRollsBackSoTheNextLockerGetsTheTransaction) {
  running();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    size_t rollbacks = count_of(server->output(), "req 206 status 0");
    int not_locked = -1;
    cl_config_handle* h = nullptr;
    ASSERT_EQ(cf_lock_cluster_if_online(c, &not_locked, &h, nullptr), 0) << errno << server->output();
    EXPECT_EQ(not_locked, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->mode, CL_CONFIG_MODE_ONLINE);
    cf_unlock_cluster_if_online(not_locked, &h, nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(30), [&] {
      return count_of(server->output(), "req 206 status 0") > rollbacks;
    })) << server->output();
  }
  // The roll-back helper on a handle of its own.
  int not_locked = -1;
  cl_config_handle* h = nullptr;
  ASSERT_EQ(cf_lock_cluster_if_online(c, &not_locked, &h, nullptr), 0);
  cl_com_handle* clh = cl_config_get_trans_com_handle(h);
  EXPECT_EQ(cf_transaction_rollback(&h, nullptr), 0);
  EXPECT_EQ(h, nullptr);
  cl_com_close_cluster(clh);
}

}  // namespace
