// hxlockvold: the lock-LUN agent of hxcored. hxcored starts it on the
// assistant-daemon channel (descriptor 3) when the cluster settles ties on
// a lock LUN, sends "init" and one "configure" with this node's id and the
// cluster map, then "get" and "clear" during arbitration; every lock I/O
// runs here so hxcored's loop never waits on a disk. The daemon pushes
// {"op": "status"} whenever a device's accessibility changes and checks its
// devices on a timer, retrying those that could not be added.
//
// Every message is input from another process: a configure it cannot use
// (node id outside 1-32, no "config", an unknown method, a disk without a
// name, no disk for this node) and an unknown op are logged and refused;
// "get" is still answered ("error") so hxcored's arbitration goes on.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "utils/core/yo.h"

#define HXLOCKVOLD_NAME "hxlockvold"
#define HXLOCKVOLD_CHECK_SECS 75
#define HXLOCKVOLD_LOG_FREQUENCY_SECS 3600
// Tests may shorten (never lengthen) the health check through this
// platform variable (seconds).
#define HXLOCKVOLD_TEST_CHECK_VAR "HXLOCKVOLD_TEST_CHECK_SECS"
#define HXLOCKVOLD_PATH_MAX 8193

struct dl_lock_disk {
    std::string name;
    std::string vg_name; // "lvm" only
    int order = 0;       // "lvm" only
    bool add_failed = false;
};

struct dl_lock_config {
    uint32_t local_node_id = 0;
    std::string method; // "lun" or "lvm", lower case
    std::vector<dl_lock_disk> disks; // sorted by order, stable
};

// Reads a "configure" message into out. 0, or -1 with the reason logged
// (out is then unusable).
int dl_srv_load_config(yo *msg, dl_lock_config *out);

// Dispatches one message from hxcored (not owned); replies go to fd.
void dl_request_handler(yo *msg, int fd);
// Seconds between health checks: 75, or less when the test variable says so.
int dl_srv_check_secs(void);
// Releases the controller and the configuration (at exit).
void dl_srv_shutdown(void);
