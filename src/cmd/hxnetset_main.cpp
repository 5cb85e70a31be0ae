// hxnetset [-v] {-a | -r | -t} -i address subnet | [-v] {-d | -e} LAN_name
// See cmd/hxnetset.h.
#include <stdio.h>
#include <stdlib.h>

#include "cmd/cmd_init.h"
#include "cmd/hxnetset.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    hxnetset_args a;
    if (modnet_parse_args(Cmd_Name, argc, args, &a, stderr) != 0)
        return 1;
    return hxnetset_run(Cmd_Name, a, getenv("PACKAGE"), stderr);
}
