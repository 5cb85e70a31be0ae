// hxdrillshow: see drill/hxdrill.h.
#include <stdio.h>

#include "cmd/cmd_init.h"
#include "drill/hxdrill.h"

int main(int argc, char **argv)
{
    // An argument is required before the frame takes its options away.
    if (argc < 2) {
        fprintf(stderr, "hxdrillshow: Invalid Usage\n");
        return 1;
    }
    cl_clogh log{};
    flogh out{};
    char **args = cmd_init(&argc, argv, &log, &out);
    return hxdrillshow_run(argc, args, &log, nullptr);
}
