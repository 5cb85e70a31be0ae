// hxnodeup: Starts the cluster daemons of nodes so that they join (or form) the cluster.
// See cmd/hx_node_cmds.h.
#include "cmd/cmd_init.h"
#include "cmd/hx_node_cmds.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    node_cmd_opts o;
    if (hxnodeup_parse(argc, args, &o) != 0)
        return 1;
    return hxnodeup_run(o, &log);
}
