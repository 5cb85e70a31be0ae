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
#include "genres/hxgresd.h"
#include "utils/core/cl_log.h"
#include "utils/core/sweep_args.h"

int main(int argc, char **argv)
{
    sweep_args args;
    if (int rc = sweep_parse_args(argc, argv, "hxgresd_sweep", "genres name", &args))
        return rc;
    cl_clogh logh;
    flogh logrec;
    sweep_log_setup(args, &logh, &logrec);
    return hxgresd_sweep_resource(args.name, &logh) == 0 ? 0 : 1;
}
