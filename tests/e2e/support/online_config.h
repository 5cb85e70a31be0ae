// A program's online connection to the configuration database through the
// cluster daemon of its own node, as the test programs run on harness
// nodes open it: the library started as a generic client, a search of the
// local cluster, a cluster handle, this node's handle and the database
// handle over it (online allowed). Everything opened is closed by the
// destructor.
#pragma once

#include "cdb/cl_config.h"
#include "utils/com/cl_com_handle.h"

namespace hmtest {

struct OnlineConfig {
    cl_com_handle *cluster = nullptr;
    cl_com_handle *node = nullptr;
    cl_config_handle *h = nullptr;
    OnlineConfig() = default;
    OnlineConfig(const OnlineConfig &) = delete;
    OnlineConfig &operator=(const OnlineConfig &) = delete;
    ~OnlineConfig();
    // 0; 3 when the library cannot start, 4 when a handle cannot be had
    // (a line saying which, with errno, on standard output).
    int open(const char *progname);
};

} // namespace hmtest
