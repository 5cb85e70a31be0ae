// hxdrillprep: see drill/drill.h.
#include <stdio.h>
#include <unistd.h>

#include "cmd/hxcopy.h"
#include "config/cf_cache.h"
#include "drill/drill.h"

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "hxdrillprep: Must be super-user to run this command.\n");
        return 1;
    }
    if (cf_init("hxdrillprep") != 0) {
        perror("hxdrillprep: Unable to initialize config library");
        return 1;
    }
    hxcopy_setup_log();
    cl_clogh log{};
    flogh log_rec{};
    cl_flog_clog_handle_setup_fp(&log, &log_rec, stderr, 0, 0);
    return hxdrillprep_run(argc, argv, &log);
}
