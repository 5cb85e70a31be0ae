#include "support/wait.h"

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

} // namespace hmtest
