// A stand-in network monitor for the address command's tests: the IP layer
// on a fixture record of one node (eth0 primary with the address given),
// the real address calls and a recording status database, behind the
// monitor's root socket. Usage: netset_daemon HOSTNAME ADDRESS/PREFIX.
// Runs until killed.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cl_rba_uds/cl_rba_uds.h"
#include "config/cf_cluster.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_netset.h"
#include "netsen/support/ip_world.h"
#include "utils/cl_msg.h"
#include "utils/cl_select_loop.h"
#include "utils/cl_timer.h"

int main(int argc, char **argv)
{
    if (argc != 3 || strchr(argv[2], '/') == nullptr)
        return 2;
    std::string a = argv[2];
    int prefix = atoi(a.c_str() + a.find('/') + 1);
    cl_select_signal_init();
    cl_msg_init(1, nullptr);
    cl_timer2_init(6, 0);
    static ipworld::World w;
    w.cluster = ipworld::make_cluster({{argv[1], {{1, "eth0", a.substr(0, a.find('/')), prefix, true, {}}}}});
    ipworld::install(&w, false);
    if (hxlinkd_ip_init(HXLINKD_NAME) != 0)
        return 3;
    if (hxlinkd_netset_start(ipworld::sys_cluster) != 0)
        return 4;
    printf("ready\n");
    fflush(stdout);
    cl_select_loop();
    return 0;
}
