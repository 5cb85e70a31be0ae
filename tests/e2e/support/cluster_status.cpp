// The cluster status entry as the fault scenarios read it back.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cm2/hxcored_cm2.h"
#include "e2e/support/fault_cluster.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace hmtest {

bool decode_cluster_status(const std::string &raw, ClusterStatus *out)
{
    // The container's readers keep a cursor in it: work on a copy.
    std::vector<uint8_t> buf(raw.begin(), raw.end());
    if (buf.size() < PASSTHRU_HEADER_SIZE || pt_check_received(buf.data(), buf.size()) != 0)
        return false;
    void *pt = buf.data();
    const auto *g = static_cast<const uint8_t *>(pt_get_global(pt));
    if (g == nullptr || pt_get_global_size(pt) < CS_GLOBAL_SIZE || hm_get_be32(g) != CS_GLOBAL_KIND)
        return false;
    ClusterStatus s;
    s.incarnation = hm_get_be32(g + CS_G_INCARNATION);
    s.coordinator = hm_get_be32(g + CS_G_COORDINATOR);
    s.member_count = hm_get_be32(g + CS_G_MEMBER_COUNT);
    uint32_t n = pt_get_num_items(pt);
    if (n > 0 && pt_get_item_size(pt) < CS_ITEM_SIZE)
        return false;
    for (uint32_t k = 0; k < n; k++) {
        const auto *it = static_cast<const uint8_t *>(pt_get_item(pt, k));
        if (it == nullptr || hm_get_be32(it) != CS_ITEM_KIND)
            return false;
        if (hm_get_be32(it + CS_I_STATE) == 1)
            s.members.push_back(hm_get_be32(it + CS_I_NODE_ID));
    }
    std::sort(s.members.begin(), s.members.end());
    *out = s;
    return true;
}

std::string to_string(const ClusterStatus &s)
{
    std::string t = "incarnation " + std::to_string(s.incarnation) + ", coordinator " +
                    std::to_string(s.coordinator) + ", " + std::to_string(s.member_count) + " members:";
    for (uint32_t m : s.members)
        t += " " + std::to_string(m);
    return t;
}

} // namespace hmtest
