#include "e2e/support/started_daemons.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"

namespace hmtest {

pid_t StartedDaemons::pid(int n) const
{
    return pid_t(atoi(slurp(c_.hmrun(n) + "/hxcored.pid").c_str()));
}

bool StartedDaemons::on_node(pid_t p, int n) const
{
    struct stat proc_ns, node_ns;
    return p > 1 && stat(("/proc/" + std::to_string(p) + "/ns/net").c_str(), &proc_ns) == 0 &&
           stat(("/run/netns/" + c_.netns(n)).c_str(), &node_ns) == 0 && proc_ns.st_dev == node_ns.st_dev &&
           proc_ns.st_ino == node_ns.st_ino;
}

bool StartedDaemons::running(int n) const
{
    pid_t p = pid(n);
    return on_node(p, n) && !HxcoredNodes::gone(p);
}

StartedDaemons::~StartedDaemons()
{
    for (int n = 0; n < c_.size(); n++) {
        // The pid file outlives its daemon, and the pid may since belong to
        // any process of the machine: only one on the node is signalled.
        pid_t p = pid(n);
        if (!on_node(p, n))
            continue;
        kill(-p, SIGKILL);
        kill(p, SIGKILL);
        // (A daemon the test started itself stays a zombie until the
        // harness reaps it: gone() counts it ended.)
        wait_until(std::chrono::seconds(10), [&] { return HxcoredNodes::gone(p); });
    }
}

} // namespace hmtest
