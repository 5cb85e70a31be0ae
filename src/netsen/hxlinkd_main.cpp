// hxlinkd: the network monitor (netsen/hxlinkd.h), a utility daemon that
// hxcored starts through hxprocd. Option -S: stand-alone (no hxcored).
#include "netsen/hxlinkd.h"
#include "utd/cl_utd_ext.h"

int main(int argc, char **argv, char **envp)
{
    return cl_utd_main(argc, argv, envp, cl_create_external_utility_daemon);
}
