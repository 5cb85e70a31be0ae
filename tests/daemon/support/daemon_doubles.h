// Recording doubles of the subsystems hxcored calls through its hooks (the
// utility-daemon supervisor, the package manager and the chain links of
// other modules), for in-process tests of the chains and links.
//
// Every call is appended to calls() as one text ("link commsrv",
// "pkg 0", "send hxlinkd HXLINKD_DO_SHUTDOWN_W_REPLY", "shutdown hxlinkd 20"
// ...). The supervisor double reports like the real one would, through the
// daemon's queue: a start is followed by an "up" report when auto_up, a
// shutdown by the "gone" report. It runs no daemon, so nothing answers in
// a daemon's name: a send is recorded and refused (-1), as the supervisor
// refuses a send to a daemon it is not running, and a link that would wait
// for the reply goes on (the network monitor's shutdown request; its
// exchange with the real hxlinkd is tested on harness nodes,
// tests/e2e/hxlinkd_daemon_test.cpp). A send to a daemon named in
// `accepting` is recorded and accepted (0) instead, and its reply comes
// only when the test posts it (post_reply): the file-assist link's tests.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/hxcored.h"

namespace hmtest {

struct DaemonDoubles {
    DaemonDoubles();
    ~DaemonDoubles();
    DaemonDoubles(const DaemonDoubles &) = delete;
    DaemonDoubles &operator=(const DaemonDoubles &) = delete;

    static DaemonDoubles *current;
    std::vector<std::string> calls;
    // Status the package manager answers per step (cld_pkg_step).
    std::map<int, int> pkg_status;
    // The supervisor double.
    bool auto_up = true;
    std::set<std::string> accepting;
    // Daemons whose start is refused as not installed.
    std::set<std::string> not_installed;
    std::map<std::string, cl_event_queue *> queues;
    bool detached = false;
    // Posts a supervisor report or message to a daemon's queue.
    void post_status(const std::string &daemon, int kind);
    void post_reply(const std::string &daemon, const std::string &type, int status);
};

} // namespace hmtest
