// The service daemon's outward calls for its fuzz targets: no process is
// ever started or signalled, the status database takes everything, the
// clock stands still and an exit is only counted. Process ids are above
// any the kernel hands out, so the checks that look at /proc find none.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "servsen/hxprocd.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/yo.h"

namespace fuzzenv {

inline pid_t next_pid = 5000000;
inline pid_t exited_pid = 0; // waitpid reports this one ended once
inline int exits = 0;

inline int sdb_create(uint32_t, const char *) { return 0; }
inline int sdb_set(uint32_t, const char *, const void *, uint32_t) { return 0; }
inline int sdb_delete(uint32_t, const char *) { return 0; }
inline pid_t fork_child(const hxprocd_child *) { return next_pid++; }
inline int start_time(pid_t, std::string *out)
{
    *out = "42";
    return 0;
}
inline int kill_fn(pid_t, int) { return 0; }
inline pid_t waitpid_fn(pid_t pid, int *status, int)
{
    if (pid != exited_pid || pid == 0)
        return 0;
    exited_pid = 0;
    *status = 3 << 8;
    return pid;
}
inline cl *no_cluster(void) { return nullptr; }
inline void send_hxcored(yo *) {}
inline void send_client(int, yo *) {}
inline int seconds(uint32_t *s)
{
    *s = 1000;
    return 0;
}
inline void exit_fn(int) { exits++; }

// Also sets up the events and timers the daemon's halts and polling use
// (the timers are never run here).
inline void install(void)
{
    cl_event_init();
    cl_timer2_init(-1, 0);
    static const hxprocd_env e = {sdb_create, sdb_set,      sdb_delete,   fork_child,  start_time, kill_fn,
                                  waitpid_fn, no_cluster,   send_hxcored, send_client, seconds,    exit_fn};
    hxprocd_set_env(&e);
}

} // namespace fuzzenv
