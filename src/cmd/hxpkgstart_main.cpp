// hxpkgstart: Starts packages of the running cluster, or previews the start.
// See cmd/hx_pkg_cmds.h.
#include "cmd/cmd_init.h"
#include "cmd/hx_pkg_cmds.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    pkgstart_opts o;
    if (hxpkgstart_parse(argc, args, &o) != 0)
        return 1;
    return hxpkgstart_run(o, &log);
}
