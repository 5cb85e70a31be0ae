// hxdiscover: reports what a cluster could be made of and writes its
// template. See cmd/hxdiscover.h.
#include "cmd/cmd_init.h"
#include "cmd/hxdiscover.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    discover_opts o;
    if (hxdiscover_parse(argc, args, &o) != 0)
        return 1;
    return hxdiscover_run(o, &log);
}
