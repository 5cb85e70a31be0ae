// The command line the detach sweeps share (hxprocd_sweep, hxlinkd_sweep,
// hxgresd_sweep): [-D log_level] [-O log_file] <name>, and their log
// handle: the file when one is named, else standard output.
#pragma once

#include "utils/core/cl_log.h"

struct sweep_args {
    int level = 0;
    const char *log_file = nullptr;
    const char *name = nullptr;
};

// 0 with *out filled; else 1, the exit status, after the usage line
// ("usage: <program> [-D <log_level>] [-O <log_file>] <operand>") or the
// message of a bad option or log level on standard error.
int sweep_parse_args(int argc, char **argv, const char *program, const char *operand, sweep_args *out);

// Sets up logh over rec as the sweeps log.
void sweep_log_setup(const sweep_args &args, cl_clogh *logh, flogh *rec);
