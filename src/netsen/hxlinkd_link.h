// Link-level monitoring of the network monitor and the polling pass that
// runs both monitors: each pass asks the kernel for the link state of every
// network interface of the local node (the ethtool link query, else the
// MII status register), reports changes (and every state at an interface's
// first pass) to the failure state, then runs the IP monitor's pass. A
// query that fails keeps the interface's previous link state, logged once
// while the failure lasts. The platform variable NETSEN_IGNORE_LINK_STATUS
// switches link checking off.
//
// One thread (the select loop's); libhmbase.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct monitored_interface {
    uint32_t id = 0;
    char name[16] = {};
    int link = 1;
    uint16_t status = 0;
    int error = 0;
    int query = 0; // SIOCETHTOOL, SIOCGMIIPHY or SIOCDEVPRIVATE
};

// Opens the query socket, starts the probe sockets with the IP monitor's
// callback and builds the IP monitor's subnets. 0, or -1 when the query
// socket cannot be opened (logged; passes then do nothing).
int hxlinkd_monitor_init(void);
// One polling pass.
void hxlinkd_monitor(void);
// Closes the query socket and forgets the records.
void hxlinkd_monitor_shutdown(void);
// This pass's records.
const std::vector<monitored_interface> &hxlinkd_monitor_current(void);
