// hxnetset [-v] {-a | -r | -t} -i address subnet | [-v] {-d | -e} LAN_name
// See cmd/hxnetset.h.
#include <stdio.h>
#include <stdlib.h>

#include "cmd/hxnetset.h"
#include "cmd/hxsvc.h"

int main(int argc, char **argv)
{
    const char *cmd = "hxnetset";
    hxsvc_frame(cmd, argc, argv);
    hxnetset_args a;
    if (modnet_parse_args(cmd, argc, argv, &a, stderr) != 0)
        return 1;
    return hxnetset_run(cmd, a, getenv("PACKAGE"), stderr);
}
