// Group-membership state and groups (see cf_gms.h).
#include "cmdutils/cf_gms.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "config/model/cdb_direct_util.h"
#include "cmdcln/cln_request.h"
#include "cmdutils/status_readers.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace {

constexpr const char kGroupsPath[] = "/cluster/groups/gms";

bool os_is(cl_com_handle *h, const char *prefix)
{
    const char *os = h != nullptr ? cl_com_see_os_release(h) : nullptr;
    return os != nullptr && strncmp(os, prefix, strlen(prefix)) == 0;
}

bool os_is_other(cl_com_handle *h)
{
    const char *os = h != nullptr ? cl_com_see_os_release(h) : nullptr;
    return os != nullptr && os[0] != '\0' && !os_is(h, "Windows") && !os_is(h, "Linux");
}

int read_primaries(cl_config_handle *ch, cl_config_object *group_object, cf_gms_group *g,
                   int internal, cl_clogh *log)
{
    const char *path = cl_config_get_name(group_object);
    if (path == nullptr)
        return 0;
    cdbd::objset kids;
    kids.s = cl_config_justkids_lookup(ch, path, log);
    if (kids.s == nullptr) {
        if (errno == CDB_E_NO_KIDS)
            return 0;
        int e = errno;
        cl_clog(log, internal ? CL_LOG_INTERNAL_ERROR : CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_GMD,
                "cf_get_gms_groups: cl_config_justkids_lookup primary failed(%d,%s)\n", e,
                strerror(e));
        return -1;
    }
    for (cl_config_object *o : cdbd::each(kids)) {
        if (cf_add_gms_primary_object(&g->primaries, o, log) == nullptr) {
            int e = errno;
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_GMD,
                    "load_cdb: cf_add_primary_object failed(%d,%s)\n", e, strerror(e));
            return -1;
        }
    }
    return 0;
}

}  // namespace

int cf_get_gms_state(cl_com_handle *h, const char *node, int *state, cl_clogh *log)
{
    *state = CF_GMS_UNKNOWN;
    void *value = nullptr;
    uint32_t size = 0;
    int r = cln_get_health_size(h, node, "GMS_STATUS_NAME", 10, &value, &size, log);
    if (r == 0) {
        int result = cf_gms_state_of_value(value, size, state);
        hm_free(value);
        return result;
    }
    hm_free(value);
    if (r == 70 || r == 103 || r == 2)
        return 0;
    if ((r == 235 && os_is_other(h)) || (r == 107 && os_is(h, "Linux"))) {
        *state = CF_GMS_HALTED;
        return 0;
    }
    errno = r;
    return 1;
}

int cf_gms_state_of_value(void *value, size_t size, int *state)
{
    *state = CF_GMS_UNKNOWN;
    uint32_t s = 0;
    if (value == nullptr || pt_check_received(value, size) != 0 || validate_gms_status_version(value) != 0 ||
        get_gms_state(value, &s) != 0)
        return 1;
    *state = static_cast<int>(s);
    return 0;
}

char *convert_gms_state(int state, char *out)
{
    const char *text = state == CF_GMS_HALTED       ? "halted"
                       : state == CF_GMS_CONNECTING ? "connecting"
                       : state == CF_GMS_RUNNING    ? "running"
                                                    : "unknown";
    snprintf(out, CF_GMS_STATE_TEXT_SIZE, "%s", text);
    return out;
}

int cf_get_gms_groups(cl_com_handle *h, cl_list *groups, int internal, cl_clogh *log)
{
    cdbd::conn conn;
    if (int e = conn.open(h, log); e != 0) {
        errno = e;
        if (errno == ENOENT)
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "CDB file is either empty, or non-existing.");
        else if (errno == EILSEQ)
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "CDB file is invalid.");
        else
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                    "Unable to connect to configuration database.\n");
        return -1;
    }
    cdbd::objset found;
    found.s = cl_config_justkids_lookup(conn.h, kGroupsPath, log);
    if (found.s == nullptr) {
        if (errno == CDB_E_NO_KIDS || errno == ENOENT)
            return 0;
        int e = errno;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_GMD,
                "load_cdb: cl_config_justkids_lookup group failed(%d,%s)\n", e, strerror(e));
        return -1;
    }
    for (cl_config_object *o : cdbd::each(found)) {
        cf_gms_group *g = cf_add_gms_group_object(groups, o, log);
        if (g == nullptr) {
            int e = errno;
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_GMD,
                    "load_cdb: cf_add_group_object failed(%d,%s)\n", e, strerror(e));
            return -1;
        }
        if (read_primaries(conn.h, o, g, internal, log) != 0)
            return -1;
    }
    return conn.close(0) == 0 ? 0 : -1;
}

int cf_gms_member_node_ids(cl_com_handle *h, uint32_t *ids, int max, int *count, cl_clogh *log)
{
    cl_list groups;
    cl_list_init(&groups);
    *count = 0;
    int r = cf_get_gms_groups(h, &groups, 1, log);
    while (void *e = cl_list_dequeue(&groups)) {
        auto *g = static_cast<cf_gms_group *>(e);
        for (cl_list_node *n = g->primaries.first; n != nullptr; n = n->next) {
            if (r == 0 && *count < max)
                ids[(*count)++] = cf_gms_primary_node_id(reinterpret_cast<cf_gms_primary *>(n));
        }
        cl_list_delete_deep(&g->primaries);
        hm_free(g);
    }
    return r == 0 ? 0 : -1;
}
