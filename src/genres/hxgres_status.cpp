// The generic resources' status entry value (hxgres_status.h).
#include "genres/hxgres_status.h"

#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

void *hxgresd_status_value(uint32_t status, uint32_t value, uint32_t *size)
{
    void *pt = alloc_passthru(HXGRESD_GLOBAL_SIZE, 0, 0);
    if (pt == nullptr)
        return nullptr;
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    const uint32_t words[6] = {0, 1, 1, 0, status, value};
    for (int i = 0; i < 6; i++)
        hm_put_be32(g + 4 * i, words[i]);
    *size = pt_get_size(pt);
    return pt;
}

int hxgresd_read_status_value(const void *pt, size_t len, uint32_t *status, uint32_t *value)
{
    if (pt == nullptr || pt_check_received(pt, len) != 0 || pt_get_global_size(pt) < HXGRESD_GLOBAL_SIZE)
        return -1;
    const auto *g = static_cast<const uint8_t *>(pt_get_global(const_cast<void *>(pt)));
    if (g == nullptr)
        return -1;
    *status = hm_get_be32(g + 16);
    *value = hm_get_be32(g + 20);
    return 0;
}
