#include "support/wait.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace hmtest {

bool wait_until(std::chrono::milliseconds limit, const std::function<bool()> &pred,
                std::chrono::milliseconds step)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

bool child_ended_within(pid_t pid, std::chrono::milliseconds limit)
{
    return wait_until(limit, [pid] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
               info.si_pid == pid;
    });
}

} // namespace hmtest
