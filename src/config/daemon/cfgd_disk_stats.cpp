// Statistics of the disk requests (see cfgd_storage.h). This platform
// counts none of the device operations; only the ticks spent building and
// sending a reply.
#include <strings.h>
#include <sys/times.h>
#include <sys/types.h>

#include "config/daemon/cfgd_storage.h"
#include "utils/core/platform_vars.h"

cfgd_disk_stats disk_stats;

namespace {
int stats_state = -1; // -1 not read yet
}

int disk_stats_enabled(void)
{
    if (stats_state < 0) {
        const char *v = get_platform_var("CONFIG_DISK_STATS");
        stats_state = v != nullptr && strcasecmp(v, "true") == 0 ? 1 : 0;
    }
    return stats_state;
}

void init_stats(void)
{
    disk_stats_enabled();
    disk_stats = cfgd_disk_stats{};
}

clock_t stats_ticks(void)
{
    struct tms t;
    return times(&t);
}

void log_stats(cl_clogh *log, int category, int level, int module, const char *name)
{
    if (!disk_stats_enabled())
        return;
    const cfgd_disk_stats &s = disk_stats;
    cl_clog(log, category, level, module, "Ticks for %s:\n", name);
    cl_clog(log, category, level, module,
            "iotree %lu, openb %lu, openr %lu, close %lu, mknod %lu, unlink %lu\n", s.iotree,
            s.openb, s.openr, s.close, s.mknod, s.unlink);
    cl_clog(log, category, level, module,
            "stat %lu, seek %lu, read %lu, devbsize %lu, size %lu, lockf %lu\n", s.stat, s.seek,
            s.read, s.devbsize, s.size, s.lockf);
    cl_clog(log, category, level, module,
            "lvmrec %lu, lvmtab %lu, openvg %lu, queryvg %lu, clattr %lu\n", s.lvmrec, s.lvmtab,
            s.openvg, s.queryvg, s.clattr);
    cl_clog(log, category, level, module,
            "setvgid %lu, attachpv %lu, pvkeys %lu, removepv %lu, lock %lu\n", s.setvgid,
            s.attachpv, s.pvkeys, s.removepv, s.lock);
    cl_clog(log, category, level, module, "querylv %lu, mnttab %lu\n", s.querylv, s.mnttab);
    cl_clog(log, category, level, module, "mem %lu, msg %lu", s.mem, s.msg);
    cl_clog(log, category, level, module, "vg ops: %lu\n",
            s.lvmtab + s.openvg + s.queryvg + s.clattr + s.setvgid + s.attachpv + s.pvkeys +
                s.removepv);
    cl_clog(log, category, level, module, "dev ops: %lu\n",
            s.openb + s.openr + s.close + s.mknod + s.unlink + s.stat + s.seek + s.read +
                s.devbsize + s.size + s.lockf);
    cl_clog(log, category, level, module, "opens %u, closes %u\n", s.opens, s.closes);
}
