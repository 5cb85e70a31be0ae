// hxpurge: deletes the cluster configuration or packages of it. See
// cmd/hxpurge.h.
#include "cmd/cmd_init.h"
#include "cmd/hxpurge.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    purge_opts o;
    if (hxpurge_parse(argc, args, &o) != 0)
        return 1;
    return hxpurge_run(o, &log);
}
