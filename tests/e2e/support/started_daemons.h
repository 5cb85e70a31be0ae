// The cluster daemons that the nodes' configuration daemons started (by
// hxclusterup, hxnodeup and the like) rather than the test: found by each
// node's pid file, and ended by the destructor with their process groups
// (what they started included), also when the test failed. A pid counts
// only while its process is in the node's network namespace: the pid file
// stays after the daemon has ended, and the pid may then be reused by any
// process of the machine.
#pragma once

#include <sys/types.h>

#include "e2e/support/harness.h"

namespace hmtest {

class StartedDaemons {
public:
    explicit StartedDaemons(TestCluster &c) : c_(c) {}
    ~StartedDaemons();
    StartedDaemons(const StartedDaemons &) = delete;
    StartedDaemons &operator=(const StartedDaemons &) = delete;
    // The pid in node n's $HMRUN/hxcored.pid (0 without one).
    pid_t pid(int n) const;
    // Whether that daemon lives (and is no zombie).
    bool running(int n) const;
    // Whether process p lives in node n's network namespace.
    bool on_node(pid_t p, int n) const;

private:
    TestCluster &c_;
};

} // namespace hmtest
