// hxverify: checks cluster and package configurations without applying
// them. See cmd/cmd_config_check.h.
#include "cmd/cmd_config_check.h"
#include "cmd/cmd_init.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    cfg_opts o;
    if (hxverify_parse(argc, args, &o) != 0)
        return 1;
    return hxverify_run(o, argc, args, &log);
}
