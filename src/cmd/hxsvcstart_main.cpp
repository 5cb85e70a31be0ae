// hxsvcstart [-v] [-m] [-r number_of_restarts | -R] service_name service_command_string
// Starts one service through the local hxprocd; see cmd/hxsvc.h.
#include <errno.h>
#include <stdio.h>

#include "cmd/cmd_init.h"
#include "cmd/hxsvc.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    const char *cmd = Cmd_Name;
    hxsvc_args a;
    int rc = hxsvcstart_parse(cmd, argc, args, &a, stderr);
    if (rc == HXSVC_USAGE_ERROR)
        fprintf(stderr, HXSVCSTART_USAGE, cmd);
    if (rc != 0)
        return 1;
    if (a.verbose)
        printf("Begin running service %s using %s.\n", a.name.c_str(), a.command.c_str());
    if (hxprocd_client_run_service(a, &log) != 0) {
        hxsvc_print_error(stderr, cmd, a.name.c_str(), errno, false);
        return 1;
    }
    if (a.verbose)
        printf("Done.\n");
    return 0;
}
