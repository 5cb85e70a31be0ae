// hxshow: shows the cluster, its nodes and packages with their status.
// See cmd/hxshow.h.
#include "cmd/cmd_init.h"
#include "cmd/hxshow.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    return hxshow_run(argc, args, &log);
}
