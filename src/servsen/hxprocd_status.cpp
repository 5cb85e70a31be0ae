// The status entry of each service: type sdb_type, name service_name, a
// passthru container whose 48-byte global part holds twelve big-endian
// words taken from the service entry (missing keys count as 0).
#include <stddef.h>
#include <stdint.h>

#include "lcomm/sdbapi_msg.h"
#include "servsen/hxprocd_private.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace hxp_d {

namespace {

constexpr uint32_t kGlobalSize = 48;

void gone(const char *what, const char *name, int rc)
{
    SRV(CL_LOG_ACTION, 0, "Unable to %s status entry for service %s.  Cluster Daemon aborted our connection.\n", what,
        name);
    SRV(CL_LOG_ACTION, 1, "(The status database answered %d.)\n", rc);
    env().exit(1);
}

} // namespace

void publish(yo *e, bool create)
{
    const char *name = text(e, "service_name");
    CL_CASSERT(nullptr, CL_MOD_SRV, name != NULL);
    uint32_t type = uint32_t(num(e, "sdb_type"));
    if (create) {
        uint32_t st_type = type;
        CL_CASSERT(nullptr, CL_MOD_SRV, st_type != 0);
    }
    const int32_t words[12] = {0,
                               3,
                               1,
                               0,
                               int32_t(num(e, "service_id")),
                               int32_t(num(e, "package_id")),
                               int32_t(num(e, "pid")),
                               int32_t(num(e, "sdb_status")),
                               int32_t(num(e, "restart_limit")),
                               int32_t(num(e, "restart_count")),
                               int32_t(num(e, "exit_status")),
                               int32_t(num(e, "exit_value"))};
    SRV(CL_LOG_ACTION, 2,
        "Setting status value for service %s to %d with package id %d, service id %d, pid %d, restart limit %d, and "
        "restart count %d.\n",
        name, words[7], words[5], words[4], words[6], words[8], words[9]);
    if (create) {
        int rc = env().sdb_create(type, name);
        if (rc != 0 && rc != CL_SDB_E_EXISTS)
            gone("create", name, rc);
    }
    void *pt = alloc_passthru(kGlobalSize, 0, 0);
    uint8_t *g = static_cast<uint8_t *>(pt_get_global(pt));
    for (int i = 0; i < 12; i++)
        hm_put_be32(g + 4 * i, uint32_t(words[i]));
    int rc = env().sdb_set(type, name, pt, pt_get_size(pt));
    hm_free(pt);
    if (rc != 0)
        gone("set", name, rc);
}

void unpublish(yo *e)
{
    const char *name = name_of(e);
    if (env().sdb_delete(uint32_t(num(e, "sdb_type")), name) != 0)
        SRV(CL_LOG_ACTION, 2, "Unable to delete status entry for service %s.  Cluster Daemon aborted our connection.\n",
            name);
}

} // namespace hxp_d
