// hxdeploy: applies cluster and package configurations. See
// cmd/cmd_config_apply.h.
#include "cmd/cmd_config_apply.h"
#include "cmd/cmd_init.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    cfg_opts o;
    if (hxdeploy_parse(argc, args, &o) != 0)
        return 1;
    return hxdeploy_run(o, &log);
}
