#include "utils/core/sweep_args.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int usage(const char *program, const char *operand)
{
    fprintf(stderr, "usage: %s [-D <log_level>] [-O <log_file>] <%s>\n", program, operand);
    return 1;
}

} // namespace

int sweep_parse_args(int argc, char **argv, const char *program, const char *operand, sweep_args *out)
{
    *out = sweep_args{};
    if (argc > 1 && (strcmp(argv[argc - 1], "--") == 0 || strcmp(argv[argc - 1], "-") == 0)) {
        fprintf(stderr, "%s: Bad option %s\n", argv[0], argv[argc - 1]);
        return usage(program, operand);
    }
    opterr = 0;
    optind = 0; // a fresh scan (glibc), whatever ran before
    for (int c; (c = getopt(argc, argv, "D:O:")) != -1;) {
        if (c == 'D') {
            out->level = atoi(optarg);
            if (out->level < 0) {
                fprintf(stderr, "Invalid log level: %d, must be greater than zero\n", out->level);
                return 1;
            }
        } else if (c == 'O') {
            out->log_file = optarg;
        } else {
            return usage(program, operand);
        }
    }
    if (argc - optind != 1)
        return usage(program, operand);
    out->name = argv[optind];
    return 0;
}

void sweep_log_setup(const sweep_args &args, cl_clogh *logh, flogh *rec)
{
    if (args.log_file != nullptr)
        cl_flog_clog_handle_setup(logh, rec, args.log_file, 1, args.level);
    else
        cl_flog_clog_handle_setup_fp(logh, rec, stdout, 0, args.level);
}
