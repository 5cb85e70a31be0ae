// hxlinkd_sweep [-D log_level] [-O log_file] package_name
//
// While hxcored is down after a detach, removes the package addresses of
// one package that the network monitor left configured and takes them out
// of its detach file ($HMRUN/.hxlinkd.detached_ips), so that the next
// monitor does not take them back. Talks to no daemon.
//
// Exit status: 0 when the package's addresses are gone (or the file or the
// package is not there); 1 for usage errors, an address that could not be
// removed (it stays in the file with its package), or a file that could
// not be read or rewritten.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "netsen/hxlinkd_ip.h"
#include "utils/cl_log.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: hxlinkd_sweep [-D <log_level>] [-O <log_file>] <package name>\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int level = 0;
    const char *log_file = nullptr;
    if (argc > 1 && (strcmp(argv[argc - 1], "--") == 0 || strcmp(argv[argc - 1], "-") == 0)) {
        fprintf(stderr, "%s: Bad option %s\n", argv[0], argv[argc - 1]);
        return usage();
    }
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "D:O:")) != -1;) {
        if (c == 'D') {
            level = atoi(optarg);
            if (level < 0) {
                fprintf(stderr, "Invalid log level: %d, must be greater than zero\n", level);
                return 1;
            }
        } else if (c == 'O') {
            log_file = optarg;
        } else {
            return usage();
        }
    }
    if (argc - optind != 1)
        return usage();
    cl_clogh logh;
    flogh logrec;
    if (log_file != nullptr)
        cl_flog_clog_handle_setup(&logh, &logrec, log_file, 1, level);
    else
        cl_flog_clog_handle_setup_fp(&logh, &logrec, stdout, 0, level);
    return hxlinkd_sweep_package(argv[optind], &logh);
}
