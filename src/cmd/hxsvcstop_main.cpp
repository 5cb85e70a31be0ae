// hxsvcstop [-v] service_name
// Halts one service through the local hxprocd; see cmd/hxsvc.h.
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
    int rc = hxsvcstop_parse(cmd, argc, args, &a, stderr);
    if (rc == HXSVC_USAGE_ERROR)
        fprintf(stderr, HXSVCSTOP_USAGE, cmd);
    if (rc != 0)
        return 1;
    if (a.verbose)
        printf("Begin halting service %s.\n", a.name.c_str());
    if (hxprocd_client_halt_service(a.name.c_str(), &log) != 0) {
        int err = errno;
        if (err == ENOENT) {
            fprintf(stderr, "%s: Service name %s is not running.\n", cmd, a.name.c_str());
            return 0;
        }
        hxsvc_print_error(stderr, cmd, a.name.c_str(), err, true);
        return 1;
    }
    if (a.verbose)
        printf("Done.\n");
    return 0;
}
