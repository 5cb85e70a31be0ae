// Reads arbitrary bytes as the group-membership status value a node's
// status daemon returns, the way cf_get_gms_state reads it. The bytes sit
// in a block of exactly their size, so a read past them is caught. The
// answer is 0 (state read) or 1 with the unknown state.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmdutils/cf_gms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    void *value = malloc(size != 0 ? size : 1);
    if (value == nullptr)
        return 0;
    if (size != 0)
        memcpy(value, data, size);
    int state = -1;
    int r = cf_gms_state_of_value(value, size, &state);
    free(value);
    if (r != 0 && (r != 1 || state != CF_GMS_UNKNOWN))
        abort();
    return 0;
}
