// Access privileges from this node's configuration database: enhanced
// security by the stored release, whether policies are configured, levels
// from stored policies and their cache, and the refresh-and-retry rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "cdb/hm_sec_cdb.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/cdb_direct.h"
#include "config/support/cdb_file_fixture.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/support/log_capture.h"

namespace {

template <class T>
std::vector<unsigned char> enc(const T& rec, void (*e)(const T*, void*)) {
  std::vector<unsigned char> b(sizeof(T));
  e(&rec, b.data());
  return b;
}

std::vector<fx::DbObject> cluster_with(std::vector<fx::DbObject> more) {
  bconfig_cluster c{};
  c.cluster_id = htonl(3);
  snprintf(c.cluster_name, sizeof c.cluster_name, "clu");
  bconfig_node n{};
  n.node_id = htonl(1);
  snprintf(n.node_name, sizeof n.node_name, "n1");
  std::vector<fx::DbObject> objs = {
      {"/cluster", enc(c, encode_bconfig_cluster)}, {"/nodes", {}}, {"/nodes/n1", enc(n, encode_bconfig_node)}};
  objs.insert(objs.end(), more.begin(), more.end());
  return objs;
}

fx::DbObject user(const std::string& path, const char* name, uint32_t role) {
  bconfig_acp_user u{};
  snprintf(u.user_name, sizeof u.user_name, "%s", name);
  u.role = htonl(role);
  return {path, enc(u, encode_bconfig_acp_user)};
}

class SecDb : public ::testing::Test {
 protected:
  fx::LocalDb db;
  hmtest::LogCapture cap;
  void SetUp() override {
    cdb_rba_set_serving_peers(1);
    hm_sec_priv_clear_cache();
  }
  void TearDown() override {
    cdb_rba_set_serving_peers(-1);
    hm_sec_set_db_ops_for_test(nullptr);
    hm_sec_priv_clear_cache();
    unlink((db.dir + "/hxpeerallow").c_str());
  }
  void peerallow(const char* text) {
    FILE* f = fopen((db.dir + "/hxpeerallow").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }
};

TEST_F(SecDb, EnhancedSecurityFollowsTheStoredRelease) {
  struct {
    const char* what;
    bool file;
    std::vector<unsigned char> value;  // of /cluster/security; empty: no object
    bool object;
    int want;
  } rows[] = {
      {"no object", true, {}, false, 0},
      {"A.2.0.0", true, fx::text_value("A.2.0.0"), true, 0},
      {"A.3.0.0", true, fx::text_value("A.3.0.0"), true, 1},
      {"A.12.20.00", true, fx::text_value("A.12.20.00"), true, 1},
      {"unterminated A.3.0.0", true, {'A', '.', '3', '.', '0', '.', '0'}, true, 1},
      {"A.2.99.0", true, fx::text_value("A.2.99.0"), true, 0},
      {"object without a value", true, {}, true, 0},
      {"database unreachable", false, {}, false, 1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.file) {
      std::vector<fx::DbObject> more;
      if (r.object) more.push_back({"/cluster/security", r.value});
      db.write(cluster_with(more));
    } else {
      db.remove();
    }
    EXPECT_EQ(hm_sec_do_enhanced_security(nullptr), r.want);
    EXPECT_EQ(hm_sec_do_enhanced_security_with_retry(), r.want);
  }
}

TEST_F(SecDb, PoliciesFromTheDatabaseAreCachedUntilCleared) {
  peerallow("+\n");  // used only while no policies are configured
  db.write(cluster_with({}));
  EXPECT_EQ(hm_sec_is_rba_configured(nullptr), 0);
  EXPECT_EQ(hm_sec_lookup_privilege("alice", "n1"), HM_PRIVILEGE_MONITOR);  // from the file

  db.write(cluster_with({{"/acps", {}}, {"/acps/n1", {}}, user("/acps/n1/alice", "alice", 30)}));
  EXPECT_EQ(hm_sec_is_rba_configured(nullptr), 1);
  EXPECT_EQ(hm_sec_is_rba_configured_with_retry(nullptr), 1);
  EXPECT_EQ(hm_sec_lookup_privilege("alice", "n1"), HM_PRIVILEGE_FULL_ADMIN);
  EXPECT_EQ(hm_sec_lookup_privilege("bob", "n1"), HM_PRIVILEGE_NONE);
  EXPECT_EQ(hm_sec_lookup_privilege("root", "n1"), HM_PRIVILEGE_ROOT);
  EXPECT_EQ(hm_sec_lookup_privilege("root", "outside"), HM_PRIVILEGE_NONE);

  // Changed policies take effect only once the cache is emptied.
  db.write(cluster_with({{"/acps", {}},
                         {"/acps/n1", {}},
                         user("/acps/n1/alice", "alice", 10),
                         user("/acps/n1/bob", "bob", 20)}));
  EXPECT_EQ(hm_sec_lookup_privilege("alice", "n1"), HM_PRIVILEGE_FULL_ADMIN);
  EXPECT_EQ(hm_sec_lookup_privilege("bob", "n1"), HM_PRIVILEGE_NONE);
  hm_sec_priv_clear_cache();
  EXPECT_EQ(hm_sec_lookup_privilege("alice", "n1"), HM_PRIVILEGE_MONITOR);
  EXPECT_EQ(hm_sec_lookup_privilege("bob", "n1"), HM_PRIVILEGE_PKG_ADMIN);

  // An empty database file means no policies: the trusted-host file again.
  hm_sec_priv_clear_cache();
  db.remove();
  FILE* f = fopen(db.file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(hm_sec_lookup_privilege("bob", "n1"), HM_PRIVILEGE_MONITOR);
}

// The database source itself: a level, or -1 after the retry when the
// policies cannot be read (the caller then refuses without caching).
TEST_F(SecDb, DatabaseSourceRetriesOnceThenGivesUp) {
  db.write(cluster_with({{"/acps", {}}, {"/acps/n1", {}}, user("/acps/n1/alice", "alice", 20)}));
  EXPECT_EQ(hm_sec_database_source.privilege("alice", "n1"), HM_PRIVILEGE_PKG_ADMIN);
  EXPECT_EQ(cap.count("ACP privilege (20) for user (alice) from node (n1)\n"), 1);
  // A stored role with high bits is no level, whatever its low bits say.
  db.write(cluster_with({{"/acps", {}}, {"/acps/n1", {}}, user("/acps/n1/alice", "alice", 0x1001E)}));
  EXPECT_EQ(hm_sec_lookup_privilege("alice", "n1"), HM_PRIVILEGE_NONE);
  EXPECT_EQ(cap.count("Unknown privilege"), 1);
  db.remove();
  cap.clear();
  EXPECT_EQ(hm_sec_database_source.privilege("alice", "n1"), -1);
  EXPECT_EQ(cap.count("hxcfgd lost connection to hxcored"), 1);
  EXPECT_EQ(cap.count("hxcfgd failed ACP lookup after refresh with 2.\n"), 1);
  EXPECT_EQ(cap.count("after second refresh"), 0);
  // An empty user name is final: no retry.
  cap.clear();
  EXPECT_EQ(hm_sec_database_source.privilege("", "n1"), -1);
  EXPECT_EQ(cap.count("Refreshing"), 0);
}

// Connection failures programmed per attempt (0: connect to the file).
std::vector<int> script;
size_t connects = 0;
int refreshes = 0;
int scripted_connect(cl_com_handle*, cl_config_handle** h) {
  int err = connects < script.size() ? script[connects] : 0;
  connects++;
  if (err != 0) return err;
  return cl_config_connect_local(h, nullptr, nullptr) == 0 ? 0 : errno;
}
int counted_refresh(cl_com_handle*) {
  refreshes++;
  return 0;
}
const hm_sec_db_ops kScripted = {scripted_connect, counted_refresh};

TEST_F(SecDb, RefreshAndRetryRule) {
  db.write(cluster_with({{"/acps", {}}, {"/cluster/security", fx::text_value("A.2.0.0")}}));
  hm_sec_set_db_ops_for_test(&kScripted);
  struct {
    std::vector<int> errors;
    size_t connects;
    int refreshes;
    int rba, enhanced;  // results of the two tests
  } rows[] = {
      {{}, 1, 0, 1, 0},
      {{ECOMM}, 2, 1, 1, 0},                             // found after one refresh
      {{ECOMM, ECOMM}, 2, 1, 0, 1},                      // one refresh only
      {{ECONNABORTED, ECOMM}, 3, 2, 1, 0},               // aborted: a second refresh
      {{ECONNABORTED, ECONNABORTED, ECONNABORTED}, 3, 2, 0, 1},
      {{ECOMM, ECONNABORTED}, 2, 1, 0, 1},               // only the first error counts
  };
  for (auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.errors));
    script = r.errors;
    connects = 0;
    refreshes = 0;
    EXPECT_EQ(hm_sec_is_rba_configured_with_retry(nullptr), r.rba);
    EXPECT_EQ(connects, r.connects);
    EXPECT_EQ(refreshes, r.refreshes);
    connects = 0;
    refreshes = 0;
    EXPECT_EQ(hm_sec_do_enhanced_security_with_retry(), r.enhanced);
    EXPECT_EQ(connects, r.connects);
    EXPECT_EQ(refreshes, r.refreshes);
  }
}

}  // namespace
