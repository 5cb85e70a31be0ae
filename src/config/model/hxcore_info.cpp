#include "config/model/hxcore_info.h"

int hxcore_info(uint32_t key, int *out)
{
    if (key != HXCORE_INFO_MAX_NODES_KEY || out == nullptr)
        return -1;
    *out = HXCORE_MAX_NODES;
    return 0;
}
