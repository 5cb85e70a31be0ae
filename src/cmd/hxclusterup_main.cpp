// hxclusterup: Starts the cluster daemons on every node, or on a subset that holds this node.
// See cmd/hx_node_cmds.h.
#include "cmd/cmd_init.h"
#include "cmd/hx_node_cmds.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    node_cmd_opts o;
    if (hxclusterup_parse(argc, args, &o) != 0)
        return 1;
    return hxclusterup_run(o, &log);
}
