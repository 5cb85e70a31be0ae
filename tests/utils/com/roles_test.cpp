// Roles of a process in the node access layer, each taken in a fresh
// process (a role is for the life of the process): the targets it allows
// or refuses, its hooks and the marks the role queries report.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"

namespace {

struct Role {
    const char *name;
    int (*take)();
    int offline_mark, online_mark;
    bool offline_allowed, online_allowed, has_connect_hook;
};

int online_target()
{
    return cl_com_am_online_target(nullptr);
}
int offline_target()
{
    return cl_com_am_offline_target(nullptr);
}
int generic_client()
{
    return cl_com_am_generic_client("roles_test", nullptr);
}

// 0 when the process now shows the role, else the number of the first
// check that failed.
int check(const Role &r)
{
    if (r.take() != 0)
        return 1;
    if (cl_com_on_offline_target() != r.offline_mark || cl_com_on_online_target() != r.online_mark)
        return 2;
    if (TARGET_MASK_IS_SET(valid_target_mask, CL_COM_OFFLINE_TARGET) != r.offline_allowed ||
        TARGET_MASK_IS_SET(invalid_target_mask, CL_COM_OFFLINE_TARGET) == r.offline_allowed)
        return 3;
    if (TARGET_MASK_IS_SET(valid_target_mask, CL_COM_ONLINE_TARGET) != r.online_allowed ||
        TARGET_MASK_IS_SET(invalid_target_mask, CL_COM_ONLINE_TARGET) == r.online_allowed)
        return 4;
    if ((cl_com_p_online_connect_func != nullptr) != r.has_connect_hook)
        return 5;
    // A refused target is never opened, whatever the node (no search
    // first: there is no daemon here to find, and its wait is long).
    if (!r.online_allowed) {
        cl_com_disable_default_probing();
        int fd = -1;
        errno = 0;
        if (cl_com_open_target(nullptr, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, nullptr) != -1 ||
            (errno != ENOENT && errno != ENODEV))
            return 6;
    }
    // The command-client mark stands apart from every role.
    if (cl_com_on_command_client() != 0)
        return 7;
    cl_com_am_command_client();
    if (cl_com_on_command_client() != 1 || cl_com_on_online_target() != r.online_mark)
        return 8;
    return 0;
}

TEST(RolesDeathTest, EachRoleShowsItsTargetsHooksAndMarks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Role roles[] = {
        {"online target", online_target, 0, 1, true, false, false},
        {"offline target", offline_target, 1, 0, true, true, true},
        {"generic client", generic_client, 0, 0, true, true, true},
    };
    for (const Role &r : roles)
        EXPECT_EXIT(_exit(check(r)), ::testing::ExitedWithCode(0), "") << r.name;
}

} // namespace
