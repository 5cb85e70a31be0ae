// hxonall: see drill/drill.h.
#include <stdio.h>
#include <unistd.h>

#include "cmd/hxcopy.h"
#include "config/cf_cache.h"
#include "drill/drill.h"

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "hxonall: Must be super-user to run this command.\n");
        return 1;
    }
    if (cf_init("hxonall") != 0) {
        perror("hxonall: Unable to initialize config library");
        return 1;
    }
    hxcopy_setup_log();
    cl_clogh log{};
    flogh log_rec{};
    cl_flog_clog_handle_setup_fp(&log, &log_rec, stderr, 0, 0);
    return hxonall_run(argc, argv, &log);
}
