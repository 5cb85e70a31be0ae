// The restart limit (see hm_restart_limit.h).
#include "utils/core/hm_restart_limit.h"

bool hm_restart_allowed(hm_restart_limit *limit, uint64_t now_s)
{
    std::deque<uint64_t> &t = limit->times_s;
    while (!t.empty() && now_s - t.front() >= HM_RESTART_WINDOW_S)
        t.pop_front();
    if (t.size() >= HM_RESTART_BURST) {
        t.clear();
        return false;
    }
    t.push_back(now_s);
    return true;
}

void hm_restart_limit_reset(hm_restart_limit *limit)
{
    limit->times_s.clear();
}
