#include "e2e/support/started_daemons.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>

#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"

namespace hmtest {

pid_t StartedDaemons::pid(int n) const
{
    return pid_t(atoi(slurp(c_.hmrun(n) + "/hxcored.pid").c_str()));
}

bool StartedDaemons::running(int n) const
{
    pid_t p = pid(n);
    return p > 1 && kill(p, 0) == 0 && !HxcoredNodes::gone(p);
}

StartedDaemons::~StartedDaemons()
{
    for (int n = 0; n < c_.size(); n++) {
        pid_t p = pid(n);
        if (p <= 1)
            continue;
        kill(-p, SIGKILL);
        kill(p, SIGKILL);
        // (A daemon the test started itself stays a zombie until the
        // harness reaps it: gone() counts it ended.)
        wait_until(std::chrono::seconds(10), [&] { return HxcoredNodes::gone(p); });
    }
}

} // namespace hmtest
