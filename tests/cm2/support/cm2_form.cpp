#include <cstdint>

#include "cm2/support/cm2_form.h"

namespace cm2test {


bool echo_until(Cm2Node &t, const std::vector<uint32_t> &peers, uint32_t until, int rounds)
{
    Cm2Node &a = t;
    std::vector<uint32_t> view;
    for (int r = 0; r < rounds; r++) {
        if (cm2_local_state() == until)
            return true;
        view.clear();
        const uint8_t *hb = cm2_local_heartbeat(nullptr);
        for (uint32_t id = 0; id < cm2_hb_get(hb, CM2_HB_ACTIVE_MASK_LENGTH) * 8; id++)
            if (cm2_is_member_in_heartbeat(hb, id))
                view.push_back(id);
        for (uint32_t p : peers) {
            if (cm2_local_state() == until)
                return true;
            a.deliver(a.echo(p, a.local(CM2_HB_STATE), view));
        }
    }
    return cm2_local_state() == until;
}

bool join_and_echo(Cm2Node &t, const std::vector<uint32_t> &peers, uint32_t until)
{
    Cm2Node &a = t;
    for (uint32_t p : peers) {
        PeerHb own;
        own.sender = p;
        own.coordinator = p;
        own.active = {p};
        own.health = {p};
        own.mask_len = a.local(CM2_HB_ACTIVE_MASK_LENGTH);
        a.deliver(own);
        a.deliver(own);
    }
    return echo_until(t, peers, until);
}

} // namespace cm2test

namespace cm2test {
void safety_rounds(Cm2Node &t, const std::vector<uint32_t> &peers, int n, uint64_t step_usec)
{
    Cm2Node &a = t;
    for (int i = 0; i < n; i++) {
        env->now_usec += step_usec;
        std::vector<uint32_t> view;
        const uint8_t *hb = cm2_local_heartbeat(nullptr);
        for (uint32_t id = 0; id < cm2_hb_get(hb, CM2_HB_ACTIVE_MASK_LENGTH) * 8; id++)
            if (cm2_is_member_in_heartbeat(hb, id))
                view.push_back(id);
        for (uint32_t p : peers)
            a.deliver(a.echo(p, a.local(CM2_HB_STATE), view));
    }
}
} // namespace cm2test
