// The bounded walker of descriptor chains; see cf_desc_chain.h.
#include "config/model/cf_desc_chain.h"

#include <cstdint>

#include "utils/core/hm_be.h"

cf_desc_chain_fault cf_desc_chain_walk(const uint8_t *msg, uint32_t len, uint32_t off, uint32_t count,
                                       uint32_t size, uint32_t min_off, std::vector<uint32_t> *offs)
{
    offs->clear();
    // Offsets grow strictly inside the message, so no sound chain has more
    // descriptors than the message has bytes.
    if (size == 0 || count > len)
        return CF_CHAIN_OUTSIDE;
    offs->reserve(count);
    uint32_t at = off;
    for (uint32_t i = 0; i < count; i++) {
        bool last = i + 1 == count;
        uint32_t need = !last && size < 4 ? 4 : size;
        if (at < min_off || at > len || len - at < need) {
            offs->clear();
            return CF_CHAIN_OUTSIDE;
        }
        offs->push_back(at);
        if (last)
            break;
        uint32_t next = hm_get_be32(msg + at);
        if (next <= at) {
            offs->clear();
            return CF_CHAIN_BACKWARD;
        }
        at = next;
    }
    return CF_CHAIN_OK;
}
