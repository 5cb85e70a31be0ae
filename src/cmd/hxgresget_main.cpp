// hxgresget: see cmd/hxgres_cmd.h.
#include <stdio.h>

#include "cmd/cmd_init.h"
#include "cmd/hxgres_cmd.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    return hxgresget_run(Cmd_Name, argc, args, stdout, stderr, &log);
}
