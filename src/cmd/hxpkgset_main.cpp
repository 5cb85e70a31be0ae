// hxpkgset: Changes package switching, maintenance mode, restart counts and the failed-reconfiguration flag.
// See cmd/hx_pkg_cmds.h.
#include "cmd/cmd_init.h"
#include "cmd/hx_pkg_cmds.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    pkgset_opts o;
    if (hxpkgset_parse(argc, args, &o) != 0)
        return 1;
    return hxpkgset_run(o, &log);
}
