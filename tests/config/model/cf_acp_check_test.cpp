// Access-control policies without the name service: entries found by name
// (exact, with the stored ANY_USER entry as the only keyword), user-group
// ids, role names, and the USER_NAME / USER_HOST / USER_ROLE checks with
// their messages.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/model/cf_acp.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

struct Policies : ::testing::Test {
  cl* c = fx::new_cluster(1, "clu");
  Policies() { fx::add_node(c, 1, "node1"); }
  ~Policies() override { fx::free_cluster(c); }
};

TEST_F(Policies, NameLookupsAreExact) {
  cf_acp* a = fx::add_acp(&c->acps, "node1");
  cf_acp_user* lower = fx::add_acp_user(a, "any_user", CF_ROLE_MONITOR, 1);
  cf_acp_user* bob = fx::add_acp_user(a, "bob", CF_ROLE_MONITOR, 1);
  EXPECT_EQ(cf_lookup_acp_user_by_name(a, "bob"), bob);
  EXPECT_EQ(cf_lookup_acp_user_by_name(a, "carol"), nullptr) << "\"any_user\" is no keyword here";
  EXPECT_EQ(cf_lookup_acp_user_by_name(a, "any_user"), lower);
  cf_acp_user* any = fx::add_acp_user(a, "ANY_USER", CF_ROLE_MONITOR, 2);
  EXPECT_EQ(cf_lookup_acp_user_by_name(a, "carol"), any);

  EXPECT_EQ(cf_lookup_cl_acp_by_name(c, "node1"), a);
  EXPECT_EQ(cf_lookup_cl_acp_by_name(c, "NODE1"), nullptr);
  EXPECT_EQ(cf_lookup_acp_for_exact_match(c, nullptr, "bob", "NODE1"), a);
  EXPECT_EQ(cf_lookup_acp_for_exact_match(c, nullptr, "Bob", "node1"), nullptr);
  EXPECT_EQ(cf_lookup_acp_for_exact_match(c, nullptr, "carol", "node1"), nullptr);
}

TEST_F(Policies, UserGroupIdsAndRoleNames) {
  cf_acp* a = fx::add_acp(&c->acps, "node1");
  EXPECT_EQ(cf_find_min_user_group_id(a), 0u);
  EXPECT_EQ(cf_find_max_user_group_id(a), 0u);
  fx::add_acp_user(a, "u1", CF_ROLE_MONITOR, 7);
  fx::add_acp_user(a, "u2", CF_ROLE_MONITOR, 3);
  fx::add_acp_user(a, "u3", CF_ROLE_MONITOR, 300);  // compared in host order
  EXPECT_EQ(cf_find_min_user_group_id(a), 3u);
  EXPECT_EQ(cf_find_max_user_group_id(a), 300u);
  struct {
    uint32_t role;
    const char* name;
  } roles[] = {{10, "monitor"}, {20, "package_admin"}, {30, "full_admin"}, {40, "root"}, {0, "UNKNOWN"}, {25, "UNKNOWN"}};
  for (auto& r : roles) EXPECT_STREQ(cf_acp_role_name(r.role), r.name);
}

// With structured error output on, the ANY_USER refusal also becomes a
// command error record (newlines turned into '+'); with it off, none is made.
TEST(PolicyChecks, AnyUserRefusalGoesToTheStructuredErrors) {
  hmtest::LogCapture log;
  char block[1][CF_ACP_USER_NAME_SLOT] = {"alice"};
  auto records = [] { return misc_cmd_err_list ? cl_list2_size(misc_cmd_err_list) : 0; };
  int before = records();
  EXPECT_EQ(cf_private_check_user_name(block, 1, "ANY_USER", 5, nullptr), -1);
  EXPECT_EQ(records(), before);
  zoption = 1;
  EXPECT_EQ(cf_private_check_user_name(block, 1, "ANY_USER", 5, nullptr), -1);
  zoption = 0;
  ASSERT_EQ(records(), before + 1);
  EXPECT_STREQ(static_cast<const char*>(cl_list2_last(misc_cmd_err_list)->data),
               "The USER_NAME specification \"ANY_USER\" can not be combined with any+user "
               "name(s) on line 5.+");
}

// The file checks: each refusal is -1 with its message, and a good value
// after a refusal still passes.
TEST(PolicyChecks, UserBlocksHostsAndRoles) {
  hmtest::LogCapture log;
  char block[3][CF_ACP_USER_NAME_SLOT] = {"alice", "ANY_USER", "bob"};
  struct {
    const char (*names)[CF_ACP_USER_NAME_SLOT];
    int count;
    const char* name;
    int line;
    int want;
    const char* message;
  } names[] = {
      {block, 0, "", 4, -1, "Missing value for USER_NAME on line 4.\n"},
      {block, 0, "a/b", 4, -1, "Disallowed value specified for USER_NAME at line 4."},
      {block, 1, "any_user", 5, -1, "The USER_NAME specification \"ANY_USER\" can not be combined with any\nuser name(s) on line 5.\n"},
      {block + 1, 1, "carol", 0, -1, "can not be combined with any\nuser name(s).\n"},  // first name is ANY_USER
      {block, 1, "alice", 6, -1, "Remove duplicate USER_NAME alice on line 6.\n"},
      {block, 1, "Alice", 6, 0, nullptr},  // another letter case is another name
      {block, 0, "ANY_USER", 6, 0, nullptr},
  };
  for (auto& r : names) {
    SCOPED_TRACE(r.name);
    log.clear();
    EXPECT_EQ(cf_private_check_user_name(r.names, r.count, r.name, r.line, nullptr), r.want);
    if (r.message != nullptr) {
      EXPECT_EQ(log.count(r.message), 1);
    }
  }

  struct {
    const char* value;
    int kind;
    int want;
    const char* message;
  } roles[] = {
      {"Monitor", CF_ACP_CLUSTER_POLICY, 0, nullptr},
      {"FULL_ADMIN", CF_ACP_CLUSTER_POLICY, 0, nullptr},
      {"package_admin", CF_ACP_PACKAGE_POLICY, 0, nullptr},
      {"full_admin", CF_ACP_PACKAGE_POLICY, -1,
       "Unsupported USER ROLE full_admin specified at line 9.\nThe only supported values for USER_ROLE is: package_admin\n"},
      {"root", CF_ACP_CLUSTER_POLICY, -1,
       "Unsupported USER ROLE root specified at line 9.\nThe only supported values for USER_ROLE are: full_admin, package_admin \nor monitor\n"},
      {"", CF_ACP_CLUSTER_POLICY, -1, "Missing value for USER_ROLE at line 9.\n"},
  };
  for (auto& r : roles) {
    SCOPED_TRACE(r.value);
    log.clear();
    EXPECT_EQ(cf_private_check_user_role(r.value, r.kind, 9, nullptr), r.want);
    if (r.message != nullptr) {
      EXPECT_EQ(log.count(r.message), 1);
    }
  }

  struct {
    const char* value;
    int want;
  } hosts[] = {{"node1", 0}, {"node_1", 0}, {"ANY_HEXMOOR_NODE", 0}, {"", -1}, {"n", -1},
               {"-node", -1}, {"node.example", -1}, {"10.0.0.1", -1}};
  for (auto& h : hosts) {
    SCOPED_TRACE(h.value);
    EXPECT_EQ(cf_private_check_user_host(h.value, 3, nullptr), h.want);
  }
  log.clear();
  cf_private_check_user_host("", 0, nullptr);
  EXPECT_EQ(log.count("Missing value for USER_HOST.\n"), 1);
  log.clear();
  cf_private_check_user_host("node.example", 3, nullptr);
  EXPECT_EQ(log.count("Disallowed hostname specified for USER_HOST at line 3."), 1);
  EXPECT_EQ(log.count("Do not use an IP address or a fully qualified hostname.\n"), 1);
}

}  // namespace
