// Role-based privileges from stored access-control policies: membership of
// the asked host, the best user entry, root, package and cluster policies
// and the monitor level for a user known only to some package.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/model/bconfig_cluster.h"
#include "config/model/cdb_direct.h"
#include "config/support/cdb_file_fixture.h"
#include "utils/support/log_capture.h"

namespace {

std::vector<unsigned char> node(uint32_t id, const char* name) {
  bconfig_node n{};
  n.node_id = htonl(id);
  snprintf(n.node_name, sizeof n.node_name, "%s", name);
  std::vector<unsigned char> b(sizeof n);
  encode_bconfig_node(&n, b.data());
  return b;
}

std::vector<unsigned char> user(const char* name, uint32_t role) {
  bconfig_acp_user u{};
  snprintf(u.user_name, sizeof u.user_name, "%s", name);
  u.role = htonl(role);
  u.group_id = htonl(1);
  std::vector<unsigned char> b(sizeof u);
  encode_bconfig_acp_user(&u, b.data());
  return b;
}

std::vector<unsigned char> cluster() {
  bconfig_cluster c{};
  c.cluster_id = htonl(3);
  snprintf(c.cluster_name, sizeof c.cluster_name, "clu");
  std::vector<unsigned char> b(sizeof c);
  encode_bconfig_cluster(&c, b.data());
  return b;
}

class Roles : public ::testing::Test {
 protected:
  fx::LocalDb db;
  hmtest::LogCapture cap;
  void SetUp() override {
    cdb_rba_set_serving_peers(1);
    db.write({
        {"/cluster", cluster()},
        {"/nodes", {}},
        {"/nodes/n1", node(1, "n1")},
        {"/nodes/n2", node(2, "n2")},
        {"/acps", {}},
        {"/acps/n1", {}},
        {"/acps/n1/alice", user("alice", 10)},
        {"/acps/ANY_HEXMOOR_NODE", {}},
        {"/acps/ANY_HEXMOOR_NODE/alice", user("alice", 30)},
        {"/acps/cluster_member_node", {}},
        {"/acps/cluster_member_node/bob", user("bob", 20)},
        {"/acps/n2", {}},
        {"/acps/n2/Any_User", user("Any_User", 10)},
        {"/pkgs", {}},
        {"/pkgs/p1", {}},
        {"/pkgs/p1/acps", {}},
        {"/pkgs/p1/acps/ext", {}},
        {"/pkgs/p1/acps/ext/carol", user("carol", 20)},
        {"/pkgs/p2", {}},
    });
  }
  void TearDown() override { cdb_rba_set_serving_peers(-1); }
};

TEST_F(Roles, PrivilegeTable) {
  struct {
    const char* user;
    const char* host;
    const char* pkg;
    int target;
    int rc, priv;
  } rows[] = {
      {"root", "n1", nullptr, 1, 0, 40},                 // root on a node
      {"root", "n1.example.com", nullptr, 1, 0, 40},     // the node's name with a domain
      {"root", "ext", nullptr, 1, 0, 0},                 // root elsewhere: policies only
      {"alice", "n1", nullptr, 1, 0, 30},                // monitor and full_admin entries: the higher
      {"alice", "ext", nullptr, 1, 0, 30},               // the any-node entry
      {"bob", "n2", nullptr, 1, 0, 20},                  // cluster member keyword, in any case
      {"bob", "ext", nullptr, 1, 0, 0},                  // not a member
      {"dave", "n2", nullptr, 1, 0, 10},                 // "Any_User" is the keyword
      {"dave", "n1", nullptr, 1, 0, 0},                  // no policy anywhere
      {"carol", "ext", nullptr, 1, 0, 10},               // only a package knows her: monitor
      {"carol", "ext", "p1", 2, 0, 20},                  // that package's own question
      {"carol", "ext", "p2", 2, 0, 10},                  // another package: monitor
      {"alice", "n1", "p1", 2, 0, 30},                   // no package policy: the cluster's
      {"", "n1", nullptr, 1, EINVAL, 0},
      {"alice", "", nullptr, 1, EINVAL, 0},
  };
  for (auto& r : rows) {
    int priv = -1;
    EXPECT_EQ(cdb_get_rolebased_privilege_with_return(nullptr, r.user, r.host, r.pkg, r.target,
                                                      &priv, nullptr),
              r.rc)
        << r.user << "@" << r.host;
    EXPECT_EQ(priv, r.priv) << r.user << "@" << r.host << " " << (r.pkg ? r.pkg : "");
    EXPECT_EQ(cdb_get_rolebased_privilege(nullptr, r.user, r.host, r.pkg, r.target, nullptr), r.priv);
  }
  EXPECT_EQ(cap.count("ERROR: Invalid user name in access control policy lookup"), 2);
}

// In a command the requester is the process itself: its effective user
// decides, not the name asked about.
TEST_F(Roles, RootOfACommandIsItsEffectiveUser) {
  cdb_rba_set_serving_peers(0);
  int priv = -1;
  EXPECT_EQ(cdb_get_rolebased_privilege_with_return(nullptr, "alice", "n1", nullptr, 1, &priv,
                                                    nullptr),
            0);
  EXPECT_EQ(priv, geteuid() == 0 ? 40 : 30);
}

TEST_F(Roles, UserEntryLookup) {
  bconfig_acp_user u;
  EXPECT_EQ(cdb_lookup_acp_user_by_name(nullptr, "n1", "alice", 1, nullptr, &u, nullptr), 0);
  EXPECT_EQ(ntohl(u.role), 30u);
  EXPECT_EQ(cdb_lookup_acp_user_by_name(nullptr, "ext", "carol", 2, "*", &u, nullptr), 0);
  EXPECT_STREQ(u.user_name, "carol");
  EXPECT_EQ(cdb_lookup_acp_user_by_name(nullptr, "ext", "carol", 1, nullptr, &u, nullptr), ENOENT);
  EXPECT_EQ(cdb_lookup_acp_user_by_name(nullptr, "n1", "alice", 3, nullptr, &u, nullptr), EINVAL);
  EXPECT_EQ(cap.count("Invalid ACP Target Type : 3.\n"), 1);
  EXPECT_EQ(cdb_lookup_acp_user_by_name(nullptr, "n1", "alice", 2, "p?", &u, nullptr), EINVAL);
  EXPECT_EQ(cdb_lookup_acp_user_by_name(nullptr, "n1", "alice", 2, "p2", &u, nullptr), ENOENT);
  EXPECT_EQ(u.role, 0u);

  int member = -1;
  EXPECT_EQ(config_is_host_in_cluster(nullptr, "n2", &member, nullptr), 0);
  EXPECT_EQ(member, 1);
  EXPECT_EQ(config_is_host_in_cluster(nullptr, "n", &member, nullptr), 0);
  EXPECT_EQ(member, 0);
}

// Without policies (and with no database) nobody gets a role; errors of the
// membership test are returned.
TEST_F(Roles, NoPoliciesOrNoDatabase) {
  db.write({{"/cluster", cluster()}, {"/nodes", {}}, {"/nodes/n1", node(1, "n1")}});
  int priv = -1;
  EXPECT_EQ(cdb_get_rolebased_privilege_with_return(nullptr, "alice", "n1", nullptr, 1, &priv,
                                                    nullptr),
            0);
  EXPECT_EQ(priv, 0);
  db.remove();
  EXPECT_EQ(cdb_get_rolebased_privilege_with_return(nullptr, "alice", "n1", nullptr, 1, &priv,
                                                    nullptr),
            ENOENT);
  EXPECT_EQ(priv, 0);
}

}  // namespace
