// hxsvcstart [-v] [-m] [-r number_of_restarts | -R] service_name service_command_string
// Starts one service through the local hxprocd; see cmd/hxsvc.h.
#include <stdio.h>

#include "cmd/cmd_init.h"
#include "cmd/hxsvc.h"

int main(int argc, char **argv)
{
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    return hxsvc_command(Cmd_Name, argc, args, false, &log);
}
