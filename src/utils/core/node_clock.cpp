// The node clock's tick length (node_clock.h).
#include "utils/core/node_clock.h"

#include <unistd.h>

long get_hz(void)
{
    static long hz = 0;
    if (hz <= 0) {
        long v = sysconf(_SC_CLK_TCK);
        hz = v > 0 ? v : 100;
    }
    return hz;
}

uint64_t kepd_tick_usec(void)
{
    uint64_t usec = 1000000u / (uint64_t)get_hz();
    return usec ? usec : 1;
}
