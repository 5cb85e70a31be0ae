// Heartbeat words, masks and the check of a received datagram.
#include <stdint.h>

#include "cm2/cm2.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

uint32_t cm2_hb_get(const uint8_t *hb, uint32_t offset) { return hm_get_be32(hb + offset); }
void cm2_hb_set(uint8_t *hb, uint32_t offset, uint32_t value) { hm_put_be32(hb + offset, value); }
uint32_t cm2_mask_length(uint32_t largest_id) { return (largest_id + 8) / 8; }

namespace {
int mask_bit(const uint8_t *hb, uint32_t off_word, uint32_t len_word, uint32_t id)
{
    uint32_t off = cm2_hb_get(hb, off_word), len = cm2_hb_get(hb, len_word);
    if (id / 8 >= len)
        return 0;
    return (hb[off + id / 8] >> (id % 8)) & 1;
}
} // namespace

int cm2_is_member_in_heartbeat(const uint8_t *hb, uint32_t id)
{
    return mask_bit(hb, CM2_HB_ACTIVE_MASK_OFFSET, CM2_HB_ACTIVE_MASK_LENGTH, id);
}
int cm2_is_member_healthy(const uint8_t *hb, uint32_t id)
{
    return mask_bit(hb, CM2_HB_HEALTH_MASK_OFFSET, CM2_HB_HEALTH_MASK_LENGTH, id);
}

int cm2_are_members_in_heartbeat(const uint8_t *first, const uint8_t *second)
{
    uint32_t bits = cm2_hb_get(second, CM2_HB_ACTIVE_MASK_LENGTH) * 8;
    for (uint32_t id = 0; id < bits; id++)
        if (cm2_is_member_in_heartbeat(second, id) && !cm2_is_member_in_heartbeat(first, id))
            return 0;
    return 1;
}

int cm2_check_datagram(const uint8_t *data, uint32_t len, uint32_t from, cl_clogh *log)
{
    if (!data || len < CM2_HB_HEADER_LEN) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CLM,
                "Dropping short heartbeat message of %u bytes from %u\n", len, from);
        return -1;
    }
    for (uint32_t w : {CM2_HB_ACTIVE_MASK_OFFSET, CM2_HB_HEALTH_MASK_OFFSET}) {
        uint64_t off = cm2_hb_get(data, w), ml = cm2_hb_get(data, w + 4);
        if (off < CM2_HB_HEADER_LEN || off + ml > len) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CLM,
                    "Dropping heartbeat message from %u: mask at %llu length %llu lies outside its %u bytes\n",
                    from, static_cast<unsigned long long>(off), static_cast<unsigned long long>(ml), len);
            return -1;
        }
    }
    uint32_t sender = cm2_hb_get(data, CM2_HB_SENDER);
    if (sender != from) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CLM,
                "Dropping heartbeat message from %u that claims to be from %u\n", from, sender);
        return -1;
    }
    return 0;
}
