// Recording doubles of the subsystems hxcored calls through its hooks (the
// utility-daemon supervisor, the package manager and the chain links of
// other modules), for in-process tests of the chains and links.
//
// Every call is appended to calls() as one text ("link commsrv",
// "pkg 0", "send hxlinkd HXLINKD_DO_SHUTDOWN_W_REPLY", "shutdown hxlinkd 20"
// ...). The supervisor double answers like the real one would, through the
// daemon's queue: a start is followed by an "up" report when auto_up, a
// send to hxlinkd with a reply by its reply (status 0), a shutdown by the
// "gone" report. hxfiled's saves are left unanswered (the real hxfiled
// answers them); a test injects a reply with post_reply.
#pragma once

#include <map>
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
    bool answer_sends = true;   // hxlinkd replies
    std::map<std::string, cl_event_queue *> queues;
    bool detached = false;
    // Posts a supervisor report or message to a daemon's queue.
    void post_status(const std::string &daemon, int kind);
    void post_reply(const std::string &daemon, const std::string &type, int status);
};

} // namespace hmtest
