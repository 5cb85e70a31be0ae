// The security module: the cluster's enhanced-security capability from the
// configured version of "/cluster/security".
#include "security/security_srv.h"

#include <stdio.h>
#include <string.h>

#include "daemon/cl_rlog.h"
#include "module_version/module_version.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_version.h"

security_hooks_t security_hooks;

namespace {

cl_com_handle *security_cluster_handle;
cl_event_queue *security_event_queue;

void version_changed(const module_version_event_data &d)
{
    CL_CASSERT(NULL, CL_MOD_SEC, strstr(MODULE_VERSION_SECURITY_ID, d.module_id) != NULL);
    // No agreed version is no capability ("Unknown" would order after
    // every "A." release).
    bool below = strcmp(d.version, MODULE_VERSION_UNKNOWN) == 0 ||
                 version_compare(d.version, MODULE_VERSION_SECURITY_DEFAULT) < 0;
    const char *word = below ? "incapable" : "capable";
    char name[41];
    int ret = cl_com_get_cluster_name(security_cluster_handle, name, sizeof name);
    CL_CASSERT(NULL, CL_MOD_SEC, ret == 0);
    char line[160];
    snprintf(line, sizeof line, "Cluster %s %s of enhanced security.\n", name, word);
    if (security_hooks.rlog != nullptr)
        security_hooks.rlog(line);
    else
        cl_rlog(CL_LOG_ACTION | 0, CL_MOD_SEC, "%s", line);
}

} // namespace

void security_init(void)
{
    security_cluster_handle = security_hooks.open_cluster != nullptr ? security_hooks.open_cluster()
                                                                     : cl_com_open_cluster(nullptr, nullptr, nullptr);
    CL_CASSERT(NULL, CL_MOD_SEC, security_cluster_handle != NULL);
    security_event_queue = cl_create_event_queue("security", security_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    CL_CASSERT(NULL, CL_MOD_SEC, security_event_queue != NULL);
    module_version_set_supported(MODULE_VERSION_SECURITY_ID, nullptr);
    module_version_reg_callback(MODULE_VERSION_SECURITY_ID, security_event_queue);
}

void security_shutdown(void)
{
    if (security_event_queue != nullptr) {
        module_version_unreg_callback(MODULE_VERSION_SECURITY_ID, security_event_queue);
        cl_delete_event_queue(security_event_queue);
        security_event_queue = nullptr;
    }
    if (security_cluster_handle != nullptr) {
        cl_com_close_cluster(security_cluster_handle);
        security_cluster_handle = nullptr;
    }
}

cl_event_queue *security_queue(void) { return security_event_queue; }

void security_event_handler(cl_event *event)
{
    if (cl_get_event_type(event) == CL_MODULE_VERSION_EVENT) {
        auto *d = static_cast<module_version_event_data *>(cl_get_event(event));
        if (d != nullptr)
            version_changed(*d);
    } else {
        cl_clog(NULL, CL_LOG_ACTION, 0, CL_MOD_SEC, "failed, unexpected event, %s %d\n", __FILE__, __LINE__);
    }
    cl_delete_event(event);
}
