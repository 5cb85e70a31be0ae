// hxdrillclear: see drill/hxdrill.h.
#include <stdio.h>

#include "cmd/cmd_init.h"
#include "drill/hxdrill.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    return hxdrillclear_run(argc, args, &log);
}
