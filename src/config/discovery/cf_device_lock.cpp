// The cluster-lock physical volumes entered in the nodes' device lists, so
// that the lock disks are among the devices a disk query asks about (see
// cf_discovery.h).
#include <errno.h>

#include <cstring>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_storage.h"
#include "config/discovery/cf_discovery.h"
#include "utils/core/cl_log.h"

namespace {

bool has_device(cf_node *n, const char *path)
{
    for (cf_device *d : cf_each<cf_device>(n->devices))
        if (strcmp(d->name, path) == 0)
            return true;
    return false;
}

void add_device(cf_node *n, const char *path)
{
    auto *d = cf_append<cf_device>(n->devices);
    strncpy(d->name, path, sizeof d->name - 1);
    auto *p = cf_append<cf_device_path>(d->paths);
    strncpy(p->path, path, sizeof p->path - 1);
}

int refuse(cl_clogh *log, const char *fmt, const char *node)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, fmt, node);
    if (zoption)
        cf_cmd_misc_errorf(fmt, node);
    errno = EINVAL;
    return -1;
}

}  // namespace

int cf_populate_node_device_lock(cl *c, cl_clogh *log)
{
    bool second_vg = c->cluster.second_cluster_lock_vg[0] != '\0';
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        const bconfig_node &b = n->node;
        if (b.first_lock_pv[0] != '\0' && !has_device(n, b.first_lock_pv))
            add_device(n, b.first_lock_pv);
        bool second_pv = b.second_lock_pv[0] != '\0';
        if (second_vg && !second_pv)
            return refuse(log,
                          "ERROR: Unable to find SECOND_CLUSTER_LOCK_PV entry for node %s\nProvide second cluster "
                          "lock physical volume entry.\n",
                          b.node_name);
        if (!second_vg && second_pv)
            return refuse(log,
                          "ERROR: Unable to find SECOND_CLUSTER_LOCK_VG entry for cluster \nBut found "
                          "SECOND_CLUSTER_LOCK_PV for node %s\nSpecify Second cluster lock volume group entry first.\n",
                          b.node_name);
        if (second_pv && !has_device(n, b.second_lock_pv))
            add_device(n, b.second_lock_pv);
    }
    return 0;
}
