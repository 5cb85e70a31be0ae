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
#include "netsen/hxlinkd_ip.h"
#include "utils/core/cl_log.h"
#include "utils/core/sweep_args.h"

int main(int argc, char **argv)
{
    sweep_args args;
    if (int rc = sweep_parse_args(argc, argv, "hxlinkd_sweep", "package name", &args))
        return rc;
    cl_clogh logh;
    flogh logrec;
    sweep_log_setup(args, &logh, &logrec);
    return hxlinkd_sweep_package(args.name, &logh);
}
