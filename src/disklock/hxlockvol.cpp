#include "disklock/hxlockvol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "disklock/disklock.h"
#include "utils/core/cl_log.h"

namespace {

int last_status = DL_STATUS_NONE;

void print_status(const char *, const char *path, int status)
{
    last_status = status;
    printf("%s is %s\n", path, dl_status_to_string(status));
    fflush(stdout);
}

int usage(const char *reason)
{
    if (reason != nullptr)
        fprintf(stderr, "%s\n", reason);
    fprintf(stderr, "usage: hxlockvol [-D log_level] [-O log_file] [-f] check|reset device ...\n\n"
                    "lock lun device example: /dev/sda1\n");
    return 1;
}

} // namespace

int hxlockvol_main(int argc, char **argv)
{
    const char *log_file = nullptr;
    int force = 0, level = 0;
    last_status = DL_STATUS_NONE;
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "+fD:O:i:")) != -1) {
        switch (c) {
        case 'O': log_file = optarg; break;
        case 'f': force = 1; break;
        case 'D': level = atoi(optarg); break;
        default:
            fprintf(stderr, "Unexpected argument: %c\n", c == '?' || c == ':' ? optopt : c);
            return usage(nullptr);
        }
    }
    if (argc - optind < 2)
        return usage(nullptr);
    const char *op = argv[optind];
    if (strcmp(op, "get") == 0 || strcmp(op, "clear") == 0)
        return usage("missing -i id");
    if (force && strcmp(op, "reset") != 0)
        return usage("-f is only valid with reset operation");
    if (level < 0)
        level = 0;
    if (level > CL_LOG_LEVEL_MAX)
        level = CL_LOG_LEVEL_MAX;
    if (log_file != nullptr) {
        clog_global_max_level = level;
        cl_flog_global_setup(log_file);
    } else {
        cl_flog_global_setup_fp(stdout, 0, level);
    }
    int rc = dl_init(0, 0);
    CL_CASSERT(nullptr, CL_MOD_DLK, rc == 0);
    for (int k = optind + 1; k < argc; k++)
        if (dl_add(0, "lun", argv[k], print_status) != 0) {
            dl_shutdown();
            fflush(stdout);
            return 1;
        }
    int result;
    if (strcmp(op, "check") == 0) {
        result = last_status == DL_STATUS_ACCESSIBLE ? dl_check() : DL_RESULT_ERROR;
    } else if (strcmp(op, "reset") == 0) {
        result = dl_reset(force);
    } else {
        dl_shutdown();
        fflush(stdout);
        return usage("Unknown operation");
    }
    int owner = dl_get_owning_node_id();
    if (owner != 0)
        printf("granted to node %u\n", static_cast<unsigned>(owner));
    else
        printf("%s\n", dl_result_to_string(result));
    fflush(stdout);
    dl_shutdown();
    return result == DL_RESULT_ERROR ? 1 : result == DL_RESULT_DENIED ? 2 : 0;
}
