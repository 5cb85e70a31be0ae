// Runs the command frame under the name it was started with and prints
// what the frame made of the command line: "cmd=<id> level=<n>
// file=<file or -> argv=[<words>]". Test settings come from the
// environment: HM_TEST_PLATFORM_FILE (the platform-variable file),
// HM_TEST_IPMODE_PORT (the configuration daemon's UDP port, answered or
// not by the test; the wait is shortened to 500 ms) and HM_TEST_AS_NOBODY
// (drop to the user nobody first).
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "cmd/cmd_init.h"
#include "utils/com/cl_com_init.h"
#include "utils/core/platform_vars.h"

int main(int argc, char **argv)
{
    if (const char *f = getenv("HM_TEST_PLATFORM_FILE"))
        platform_vars_set_file_for_test(f);
    if (const char *p = getenv("HM_TEST_IPMODE_PORT"))
        cl_com_ip_mode_set_for_test(in_port_t(atoi(p)), 500);
    if (getenv("HM_TEST_AS_NOBODY") != nullptr) {
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr || setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
            return 99;
    }
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    printf("cmd=%d level=%d file=%s argv=[", Cmd, tool_log_level, tool_log_file != nullptr ? tool_log_file : "-");
    for (int i = 0; i < argc; i++)
        printf(i == 0 ? "%s" : " %s", args[i]);
    printf("]\n");
    return 0;
}
