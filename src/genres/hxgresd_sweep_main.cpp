// hxgresd_sweep [-D log_level] [-O log_file] genres_name
//
// While hxcored is down after a detach, takes one generic resource out of
// hxgresd's detach file so that the next hxgresd does not restore its
// value. Talks to no daemon. The file is rewritten by rename under the
// detach file's lock and removed only when nothing remains (see
// genres/hxgresd.h).
//
// Exit status: 0 when there was no file or it was rewritten; 1 for a usage
// error or a file that could not be read or written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "genres/hxgresd.h"
#include "utils/cl_log.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: hxgresd_sweep [-D <log_level>] [-O <log_file>] <genres name>\n");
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
    return hxgresd_sweep_resource(argv[optind], &logh) == 0 ? 0 : 1;
}
