// The software safety timer's state file as read from disk: the decoder
// refuses what is not a record, and what it accepts encodes back to the
// same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "utils/linux/deadman_soft.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    deadman_soft_state st;
    if (deadman_soft_decode(data, (uint32_t)size, &st) != 0)
        return 0;
    uint8_t again[DEADMAN_SOFT_RECORD_LEN];
    deadman_soft_encode(&st, again);
    // The last four bytes are reserved and written as zero.
    if (memcmp(again, data, DEADMAN_SOFT_RECORD_LEN - 4) != 0)
        abort();
    return 0;
}
