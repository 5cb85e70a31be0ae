// A helper daemon played by a client's test, in the test's own process: a
// temporary $HMRUN (a ScratchRun, whose platform file is the process's
// while the object lives; the transport is started on it) and, once asked to
// answer, a listener on the daemon's root socket there
// ($HMRUN/.<daemon>.root.socket) that answers one connection at a time
// from a thread of its own. For the replies and failures a real daemon
// never gives.
#pragma once

#include <string>
#include <thread>

#include "support/scratch_run.h"

namespace hmtest {

class DaemonStandin {
public:
    // daemon: the daemon's name, e.g. "hxrelayd".
    explicit DaemonStandin(const std::string &daemon);
    // Waits for the connection being answered, closes the listener, takes
    // the platform file back and removes the directory.
    ~DaemonStandin();
    DaemonStandin(const DaemonStandin &) = delete;
    DaemonStandin &operator=(const DaemonStandin &) = delete;

    // Answers the next connection (after the one being answered) with
    // reply as one frame, or only closes it when close_only; keeps the body
    // of the request it read.
    void serve_once(const std::string &reply, bool close_only = false);
    // Waits until the connection being answered is done.
    void join();
    // The body of the last request read ("" when none could be).
    const std::string &request() const { return request_; }
    const std::string &dir() const { return scratch_.dir(); }

private:
    std::string daemon_, request_;
    ScratchRun scratch_;
    int listener_ = -1;
    std::thread server_;
};

} // namespace hmtest
