// hxexport: writes the stored configuration out as cluster and package
// files. See cmd/hxexport.h.
#include "cmd/cmd_init.h"
#include "cmd/hxexport.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    export_opts o;
    if (hxexport_parse(argc, args, &o) != 0)
        return 1;
    return hxexport_run(o, args[0], &log);
}
