// Access-control policy objects on a real offline database: a new host
// with its users, changed and unchanged users, hosts without stored users,
// deletions, an existing user object, and what the host entry keeps when
// its object exists already.
#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "cdb/cdb_trans.h"
#include "config/model/cf_cluster_log.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_store.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cf_store_sample.h"
#include "utils/core/cl_msglist_log.h"
#include "utils/support/log_capture.h"

namespace {

using storefx::queued_ops;

constexpr uint32_t kMonitor = 10, kFullAdmin = 40;

cf_acp* host(cl_list& acps, const char* name) {
  auto* a = cf_append<cf_acp>(acps);
  storefx::put(a->acp.host, name);
  return a;
}

cf_acp_user* user(cf_acp* a, const char* name, uint32_t role) {
  auto* u = cf_append<cf_acp_user>(a->users);
  storefx::put(u->user.user_name, name);
  u->user.role = htonl(role);
  return u;
}

struct AcpStore : ::testing::Test {
  fx::LocalDb db;
  hmtest::LogCapture log;
  cl_config_handle* h = nullptr;
  cl* c = storefx::new_cluster("east", 1);

  void SetUp() override {
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, db.file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  }
  void TearDown() override {
    cl_config_abort_transaction(h, nullptr);
    cl_config_disconnect(&h, nullptr);
    cf_destroy_cluster(&c);
  }
  void next_transaction() {
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  }
  int cluster_log_count(const std::string& needle) {
    int n = 0;
    for (cl_slog_record* r : cf_each<cl_slog_record>(*c->log->list)) n += std::string(r->text).find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(AcpStore, HostWithTwoUsers) {
  ASSERT_EQ(cf_private_init_cluster_log(c, nullptr, nullptr), 0);
  cf_acp* a = host(c->acps, "node1");
  user(a, "alice", kMonitor);
  user(a, "bob", kFullAdmin);
  ASSERT_EQ(cf_add_a_acp(c, a, "/cluster", "east", h, nullptr), 0);
  auto ops = queued_ops(h);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].first, "/acps/node1");
  EXPECT_EQ(ops[0].value.size(), sizeof(bconfig_acp));
  EXPECT_EQ(ops[2].first, "/acps/node1/bob");
  EXPECT_EQ(ops[2].value.size(), sizeof(bconfig_acp_user));
  EXPECT_EQ(log.count("Added access control policy with monitor privilege for user alice from host node1 for cluster east.\n"), 1);
  EXPECT_EQ(log.count("Added access control policy with "), 2);
  EXPECT_EQ(cluster_log_count(std::string("for cluster east. ") + c->log_suffix), 2);
  ASSERT_NE(a->object, nullptr);

  // Package form of the path.
  cf_acp* p = host(c->acps, "node2");
  user(p, "carol", kMonitor);
  ASSERT_EQ(cf_add_a_acp(c, p, "/pkgs", "pkgA", h, nullptr), 0);
  EXPECT_EQ(queued_ops(h).back().first, "/pkgs/pkgA/acps/node2/carol");
}

TEST_F(AcpStore, ModifyUpdatesChangedUsersOnly) {
  cf_acp* a = host(c->acps, "node1");
  user(a, "alice", kMonitor);
  user(a, "bob", kMonitor);
  ASSERT_EQ(cf_add_a_acp(c, a, "/cluster", "east", h, nullptr), 0);
  next_transaction();

  cl* next = storefx::new_cluster("east", 1);
  cf_acp* b = host(next->acps, "node1");
  user(b, "alice", kFullAdmin);
  user(b, "bob", kMonitor);
  user(b, "carl", kMonitor);
  log.clear();
  ASSERT_EQ(cf_mod_acp_users(next, b, "/cluster", "east", h, nullptr), 0);
  auto ops = queued_ops(h);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, CDB_OP_UPDATE);
  EXPECT_EQ(ops[0].first, "/acps/node1/alice");
  EXPECT_EQ(ops[1].kind, CDB_OP_CREATE);
  EXPECT_EQ(ops[1].first, "/acps/node1/carl");
  EXPECT_EQ(log.count("Modifying access control policy for user alice from host node1 for cluster east.\n"), 1);
  EXPECT_EQ(log.count("No change in access control policy for user bob from host node1 for east.\n"), 1);

  // Users the entry no longer lists are deleted, the others kept.
  cl* fewer = storefx::new_cluster("east", 1);
  cf_acp* f = host(fewer->acps, "node1");
  user(f, "bob", kMonitor);
  next_transaction();
  size_t before = queued_ops(h).size();
  ASSERT_EQ(cf_delete_acp_users(fewer, f, "/cluster", "east", h, nullptr), 0);
  ops = queued_ops(h);
  ASSERT_EQ(ops.size(), before + 2);
  EXPECT_EQ(ops[before].kind, CDB_OP_DELETE);
  EXPECT_EQ(ops[before].first, "/acps/node1/alice");
  EXPECT_EQ(ops[before + 1].first, "/acps/node1/carl");
  cf_destroy_cluster(&fewer);
  cf_destroy_cluster(&next);
}

TEST_F(AcpStore, HostsWithoutStoredUsers) {
  cf_acp* a = host(c->acps, "node3");
  user(a, "alice", kMonitor);
  user(a, "bob", kMonitor);
  ASSERT_EQ(cf_mod_acp_users(c, a, "/cluster", "east", h, nullptr), 0);
  EXPECT_EQ(log.count("No acp users specified for user host node3 in the configuration database\n"), 1);
  EXPECT_EQ(queued_ops(h).size(), 2u);
  EXPECT_EQ(cf_delete_acp_users(c, a, "/cluster", "east", h, nullptr), 0);
  errno = 0;
  EXPECT_EQ(cf_delete_a_acp("/acps/nothere", h, nullptr), 0);
  EXPECT_EQ(log.count("Object /acps/nothere does not exist in configuration database\n"), 1);
}

TEST_F(AcpStore, ExistingObjects) {
  cf_acp* a = host(c->acps, "node1");
  user(a, "alice", kMonitor);
  ASSERT_EQ(cf_add_a_acp(c, a, "/cluster", "east", h, nullptr), 0);
  next_transaction();
  // The host object exists: the entry keeps the object it holds; the user
  // object exists: the add fails.
  cl_config_object* held = a->object;
  log.clear();
  EXPECT_EQ(cf_add_a_acp(c, a, "/cluster", "east", h, nullptr), -1);
  EXPECT_EQ(a->object, held);
  EXPECT_EQ(log.count("Failed to add acp users to configuration.\n"), 1);
  EXPECT_EQ(log.count("Object /acps/node1/alice has been created in CDB already.\n"), 1);
  // An entry without an object stays without one.
  cl* other = storefx::new_cluster("east", 1);
  cf_acp* b = host(other->acps, "node1");
  EXPECT_EQ(cf_add_a_acp(other, b, "/cluster", "east", h, nullptr), 0);
  EXPECT_EQ(b->object, nullptr);
  cf_destroy_cluster(&other);
}

}  // namespace
