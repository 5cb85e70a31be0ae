// hxlockvold [-D log_level] [-O log_file]: the lock-LUN agent of hxcored;
// see disklock/hxlockvold.h. Ends with status 0 when the channel is lost.
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "disklock/hxlockvold.h"
#include "utd/cl_utd2.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"

#define DLK(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_DLK, __VA_ARGS__)

namespace {

void read_handler(int fd, void *)
{
    yo *m = cl_utd2_receive(fd, nullptr);
    if (m == nullptr) {
        // hxcored closed its end or died.
        cl_select_stop(nullptr, nullptr);
        return;
    }
    dl_request_handler(m, fd);
    yo_delete(&m);
}

} // namespace

int main(int argc, char **argv)
{
    cl_hmmalloc_init(nullptr);
    char *base = strrchr(argv[0], '/');
    const char *progname = base != nullptr ? base + 1 : argv[0];

    char dir[PLATFORM_VAR_BUF_SIZE];
    umask(022);
    std::string where = std::string("$HMRUN/") + progname;
    bool have_dir = expand_platform_vars(where.c_str(), dir, sizeof dir) == 0;
    if (have_dir) {
        mkdir(dir, 0777);
        have_dir = chdir(dir) == 0;
    }
    cl_setup_signals_and_logging_sigsafe("HXLOCKVOLD_LOG_LEVEL", "HXLOCKVOLD_LOG_FILE", progname);

    const char *log_file = nullptr;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "D:O:")) != -1) {
        switch (c) {
        case 'D': clog_global_max_level = atoi(optarg); break;
        case 'O': log_file = optarg; break;
        default:
            fprintf(stderr, "Unexpected argument: %c\n", c == '?' || c == ':' ? optopt : c);
            fprintf(stderr, "usage: hxlockvold [-D log_level] [-O log_file]\n");
            exit(1);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "Unexpected argument: %s\n", argv[optind]);
        fprintf(stderr, "usage: hxlockvold [-D log_level] [-O log_file]\n");
        exit(1);
    }
    if (log_file != nullptr) {
        char path[PLATFORM_VAR_BUF_SIZE];
        if (expand_platform_vars(log_file, path, sizeof path) == 0)
            cl_flog_global_setup(path);
        else
            cl_flog_global_setup(log_file);
    }
    if (have_dir)
        DLK(CL_LOG_ACTION, 1, "Changed to working directory %s.\n", dir);
    else
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Cannot use the working directory %s; staying where started\n",
            where.c_str());
    int fd = cl_utd2_agent_fd();
    cl_select_add_fd_user(HXLOCKVOLD_NAME, read_handler, nullptr, nullptr);
    cl_select_add_read_fd(HXLOCKVOLD_NAME, fd, nullptr);
    cl_timer2_init(6, 0);
    DLK(CL_LOG_ACTION, 1, "%s started\n", HXLOCKVOLD_NAME);
    cl_select_loop();
    dl_srv_shutdown();
    cl_timer2_shutdown();
    cl_hmmalloc_exit(nullptr);
    DLK(CL_LOG_ACTION, 1, "%s exiting\n", HXLOCKVOLD_NAME);
    return 0;
}
