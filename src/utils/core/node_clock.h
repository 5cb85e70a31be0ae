// The node's clock: time since boot in clock ticks, immune to changes of
// the wall clock, with its tick length and arithmetic.
//
// Every timer (cl_timer.h), every hm_select time-out and the reply
// time-outs of the communication layers keep time on it. The clock is the
// safety-timer device's: cl_kepd_query_current_time is a request to that
// device and is defined with its interface (utils/linux/deadman.h, which
// includes this header); the rest needs only the C library.
//
// Limits: the tick length is read once per process and cached; any
// thread may read the clock.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Time since boot in clock ticks: tsb_hi * 2^64 + tsb_low.
struct tsb {
    uint64_t tsb_hi;
    uint64_t tsb_low;
};

// Ticks per second (sysconf(_SC_CLK_TCK), read once and cached).
long get_hz(void);

// Length of one tick in microseconds (1000000 / hz, integer division).
uint64_t kepd_tick_usec(void);

// The largest tick count whose microseconds fit 64 bits.
#define TICKS_PER_MAX_USEC (UINT64_MAX / kepd_tick_usec())

// Reads the current time since boot (request 0x30 of the safety-timer
// device): 0 or the errno of the failed request. A device that cannot be
// opened ends the process with status 1.
int cl_kepd_query_current_time(struct tsb *now);

#ifdef __cplusplus
}

// --- tsb arithmetic ---

// a + ticks, carrying into tsb_hi.
inline tsb tsb_add_ticks(tsb a, uint64_t ticks)
{
    tsb r = a;
    r.tsb_low += ticks;
    if (r.tsb_low < a.tsb_low)
        r.tsb_hi++;
    return r;
}

// a - b, borrowing from tsb_hi; the caller checks a >= b when it matters.
inline tsb tsb_sub(tsb a, tsb b)
{
    tsb r;
    r.tsb_low = a.tsb_low - b.tsb_low;
    r.tsb_hi = a.tsb_hi - b.tsb_hi - (a.tsb_low < b.tsb_low ? 1 : 0);
    return r;
}

// <0, 0, >0 as a is before, equal to or after b.
inline int tsb_cmp(tsb a, tsb b)
{
    if (a.tsb_hi != b.tsb_hi)
        return a.tsb_hi < b.tsb_hi ? -1 : 1;
    if (a.tsb_low != b.tsb_low)
        return a.tsb_low < b.tsb_low ? -1 : 1;
    return 0;
}

// Whole ticks in usec microseconds (truncated).
inline uint64_t tsb_usec_to_ticks(uint64_t usec)
{
    return usec / kepd_tick_usec();
}

// Microseconds in ticks; the caller keeps ticks <= TICKS_PER_MAX_USEC.
inline uint64_t tsb_ticks_to_usec(uint64_t ticks)
{
    return ticks * kepd_tick_usec();
}

#endif
