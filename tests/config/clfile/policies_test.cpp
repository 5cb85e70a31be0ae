// Access-control policy sets in the cluster file, the refusals that come
// before the nodes are asked (set order, user names, root users on cluster
// hosts), the skipping mode, and the record-building functions the package
// reader shares.  Sets that reach the nodes' duplicate-roles answer are
// read on harness nodes: tests/e2e/clfile_policies_test.cpp.
#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include <errno.h>
#include <gtest/gtest.h>
#include <stddef.h>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/support/clfile_fixture.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

using hmtest::ClfileRead;
using hmtest::clfile_node;

struct Policies : ::testing::Test {
  Policies() { hmtest::clfile_reset(); }
  ~Policies() override { hmtest::clfile_reset(); }
};

struct Row {
  const char* what;
  std::string text;  // after node1's block (lines 1-3)
  const char* logged;
  const char* ztext;  // nullptr: no structured record expected
};

TEST_F(Policies, RefusalsBeforeTheNodesAreAsked) {
  const std::string nine = "USER_NAME a1 a2 a3 a4 a5 a6 a7 a8 a9\n";
  const Row rows[] = {
      {"USER_HOST without a set", "USER_HOST node1\n",
       "Extra USER_HOST entry for access control policy on line 4.\nMake a set with USER_NAME first, then USER_HOST, "
       "then USER_ROLE.\n",
       "Extra USER_HOST entry for access control policy \nMake a set with USER_NAME first, then USER_HOST, then "
       "USER_ROLE.\n"},
      {"USER_ROLE without a host", "USER_NAME alice\nUSER_ROLE monitor\n",
       "Extra USER_ROLE entry for access control policy on line 5.\n",
       "Extra USER_ROLE entry for access control policy.\nMake a set with USER_NAME first, then USER_HOST, then "
       "USER_ROLE.\n"},
      {"USER_NAME twice", "USER_NAME alice\nUSER_NAME bob\n",
       "Extra USER_NAME entry for access control policy on line 5\n",
       "Extra USER_NAME entry for access control policy \nMake a set with USER_NAME first, then USER_HOST, then "
       "USER_ROLE.\n"},
      {"ANY_USER then alice", "USER_NAME ANY_USER alice\n", "can not be combined with any\nuser name(s) on line 4",
       nullptr},
      {"alice then any_user", "USER_NAME alice any_user\n", "can not be combined with any\nuser name(s) on line 4",
       nullptr},
      {"nine names", nine, "USER_NAME list exceeds the maximum of 8 names, line 4\n",
       "USER_NAME list exceeds the maximum of 8 names \n"},
      {"a name twice", "USER_NAME alice alice\n", "Remove duplicate USER_NAME alice on line 4", nullptr},
      {"a name of 40 characters", "USER_NAME " + std::string(40, 'u') + "\n",
       "Value specified for user_name at line 4 is too long. Its length should not exceed 39 characters\n", nullptr},
      {"root on a cluster node", "USER_NAME alice root\nUSER_HOST node1\n",
       "Remove access policy for USER_NAME root, line 5.\nThis user already has root access and can't be limited to "
       "less.\n",
       "Remove access policy for USER_NAME root. \nThis user already has root access and can't be limited to less.\n"},
      {"root on every member", "USER_NAME root\nUSER_HOST cluster_member_node\n",
       "Remove access policy for USER_NAME root, line 5.", nullptr},
      {"a host of 64 characters", "USER_NAME alice\nUSER_HOST " + std::string(64, 'h') + "\n",
       "Value specified for USER_HOST at line 5 is too long. Its length should not exceed 63 characters\n",
       "Value specified for USER_HOST is too long. Its length should not exceed 63 characters\n"},
      {"two hosts", "USER_NAME alice\nUSER_HOST node1 node2\n",
       "USER_HOST has more than one hostname on line 5.\n", nullptr},
      {"a file ending after USER_NAME", "USER_NAME alice\n",
       "Unable to find USER_ROLE entry for the access control policy on line 4\n",
       "Unable to find USER_ROLE entry for the access control policy. \n"},
  };
  for (const Row& row : rows) {
    for (bool z : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (z ? " (structured)" : ""));
      hmtest::clfile_reset();
      ClfileRead r;
      hmtest::clfile_read(r, clfile_node("node1", 1) + row.text, CF_READ_ALL, z);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, EINVAL);
      EXPECT_TRUE(r.logged(row.logged)) << r.log;
      if (z && row.ztext != nullptr) {
        EXPECT_EQ(hmtest::clfile_cmd_errors(), std::vector<std::string>{hmtest::clfile_plus(row.ztext)});
      }
    }
  }
  // Eight names are no refusal at their line; in the skipping mode even a
  // broken set is no refusal at all.
  ClfileRead eight;
  hmtest::clfile_read(eight, clfile_node("node1", 1) + "USER_NAME a1 a2 a3 a4 a5 a6 a7 a8\n");
  EXPECT_TRUE(eight.logged("on line 4\n")) << eight.log;  // only the open set at end of file
  EXPECT_FALSE(eight.logged("exceeds the maximum"));
  ClfileRead skipped;
  hmtest::clfile_read(skipped, clfile_node("node1", 1) + nine + "USER_ROLE root\nUSER_HOST a b\n", CF_READ_SKIP_ACPS);
  ASSERT_EQ(skipped.rc, 0) << skipped.log;
  EXPECT_EQ(skipped.c->acps.count, 0u);
}

TEST(PolicyRecords, UsersRolesGroupsAndStoredObjects) {
  char names[3][CF_ACP_USER_NAME_SLOT] = {};
  int count = 0;
  ASSERT_EQ(cf_private_process_user_name(names, &count, "alice", 3, nullptr), 0);
  ASSERT_EQ(cf_private_process_user_name(names, &count, "bob", 3, nullptr), 0);
  EXPECT_EQ(cf_private_process_user_name(names, &count, "alice", 3, nullptr), -1);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[1], "bob");

  cf_acp acp{};
  for (auto [role, privilege] : {std::pair{"MONITOR", 10u}, {"package_admin", 20u}, {"Full_Admin", 30u}, {"root", 40u}}) {
    SCOPED_TRACE(role);
    size_t before = acp.users.count;
    ASSERT_EQ(cf_private_process_acp(nullptr, &acp, names, count, 7, role, nullptr), 0);
    ASSERT_EQ(acp.users.count, before + 2);
    auto* last = reinterpret_cast<cf_acp_user*>(acp.users.last);
    EXPECT_EQ(ntohl(last->user.role), privilege);
    EXPECT_EQ(ntohl(last->user.group_id), 7u);
    EXPECT_EQ(ntohl(last->user.spare_0), 1u);
    EXPECT_STREQ(last->user.user_name, "bob");
  }
  hmtest::LogCapture log;
  EXPECT_EQ(cf_private_process_acp(nullptr, &acp, names, count, 7, "admin", nullptr), -1);
  EXPECT_EQ(log.count("Unexpected role name specification admin.\n"), 1);

  // The lowest group id not below the given one that no user carries.
  EXPECT_EQ(cf_private_next_user_group_id(nullptr, 7), 7u);
  EXPECT_EQ(cf_private_next_user_group_id(&acp, 6), 6u);
  EXPECT_EQ(cf_private_next_user_group_id(&acp, 7), 8u);
  while (void* e = cl_list_dequeue(&acp.users)) hm_free(e);
}

}  // namespace
