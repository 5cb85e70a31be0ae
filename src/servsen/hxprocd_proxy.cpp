// The cluster configuration hxprocd reads (halt time-outs, restart limits,
// the services and packages of runs of types 2 and 25).
//
// The status proxy that hxprocd is to host (and that keeps this record
// up to date through the cluster daemon's change callbacks) is not built
// yet: until it is, the record is loaded from the local cluster daemon's
// configuration database each time it is asked for, so it is never
// stale, at the cost of one load per run, halt or exit. The start logs
// once that the proxy is not hosted.
#include "config/cf_create_cl.h"
#include "config/cf_cluster.h"
#include "servsen/hxprocd_private.h"
#include "utils/cl_com_handle.h"

namespace {

cl *loaded = nullptr;

cl *load_current(void)
{
    if (loaded != nullptr)
        cf_destroy_cluster(&loaded);
    loaded = cf_create_cl_from_cdb(hxprocd_status_handle(), 0, nullptr);
    return loaded;
}

} // namespace

int hxprocd_proxy_start(void)
{
    SRV(CL_LOG_ACTION, 1,
        "The status proxy is not hosted (not built): the cluster configuration is read from the cluster daemon "
        "when it is needed.\n");
    hxprocd_set_cluster_source(load_current);
    return 0;
}

void hxprocd_proxy_stop(void)
{
    hxprocd_set_cluster_source(nullptr);
    if (loaded != nullptr)
        cf_destroy_cluster(&loaded);
    loaded = nullptr;
}
