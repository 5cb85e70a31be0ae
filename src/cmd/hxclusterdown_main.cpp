// hxclusterdown: Halts the cluster daemon on every node.
// See cmd/hx_node_cmds.h.
#include "cmd/cmd_init.h"
#include "cmd/hx_node_cmds.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    node_cmd_opts o;
    if (hxclusterdown_parse(argc, args, &o) != 0)
        return 1;
    return hxclusterdown_run(o, &log);
}
