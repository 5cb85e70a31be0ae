// hxpkgstop: Halts packages of the running cluster, or previews the halt.
// See cmd/hx_pkg_cmds.h.
#include "cmd/cmd_init.h"
#include "cmd/hx_pkg_cmds.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    pkgstop_opts o;
    if (hxpkgstop_parse(argc, args, &o) != 0)
        return 1;
    return hxpkgstop_run(o, &log);
}
