// Library start: the node-access role a process takes (a non-root process
// asking for the local online root role gets the generic client role), the
// binary file name, and the error number of an unreadable platform file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "config/model/cf_cache.h"
#include "config/support/cdb_file_fixture.h"
#include "utils/com/cl_com_online.h"
#include "utils/core/platform_vars.h"

namespace {

TEST(Init, NonRootAskingForRootRoleIsAGenericClient) {
  fx::LocalDb db;
  cf_init_set_uid_for_test(1000);
  ASSERT_EQ(cf_init2(CF_INIT_ONLINE_ROOT, "cf_init_test"), 0);
  cf_init_set_uid_for_test(-1);
  EXPECT_EQ(cl_com_p_on_local_online_root_target, 0);
  EXPECT_EQ(cl_com_p_online_connect_func, &cl_com_p_online_connect);
  EXPECT_EQ(std::string(binary_cluster_file), db.file);
  EXPECT_EQ(cdb_cache.count, 0);
}

TEST(Init, RootTakesTheLocalOnlineRootRole) {
  EXPECT_EXIT(
      {
        fx::LocalDb db;
        cf_init_set_uid_for_test(0);
        int rc = cf_init2(CF_INIT_ONLINE_ROOT, "cf_init_test");
        exit(rc == 0 && cl_com_p_on_local_online_root_target == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Init, UnreadablePlatformFileGivesItsErrorNumber) {
  EXPECT_EXIT(
      {
        platform_vars_set_file_for_test("/nonexistent/hxcluster.conf");
        int rc = cf_init2(0, "cf_init_test");
        exit(rc > 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
