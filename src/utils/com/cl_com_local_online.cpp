// The local node read from the local cluster daemon (cl_com_local_online.h).
#include "utils/com/cl_com_local_online.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include "lcomm/sdbapi_msg.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_query.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_search_pass.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/passthru.h"

#define CNF CL_MOD_CNF

namespace {

// A text of a status entry: it must end inside the bytes [at, end); cut
// to the record's field.
bool take_text(const uint8_t *base, uint32_t at, uint32_t end, char *dst)
{
    if (at >= end)
        return false;
    const void *nul = memchr(base + at, '\0', end - at);
    if (nul == nullptr)
        return false;
    cl_com_p_copy_text(dst, reinterpret_cast<const char *>(base + at), CL_COM_NAME_MAX);
    return true;
}

struct Status {
    bool read = false;
    void *entry = nullptr;
    uint32_t size = 0;
};

// Reads the cluster status entry over fd into the record; the entry is
// kept in st for the other nodes' records. Returns the hook's result.
int read_status(int fd, cqi *r, Status *st, cl_clogh *log)
{
    void *value = nullptr;
    uint32_t size = 0;
    int res = cl_com_p_online_sdb_get_func(fd, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME,
                                           &size, &value);
    if (res != 0) {
        hm_free(value);
        return res;
    }
    uint8_t *g = value ? static_cast<uint8_t *>(pt_get_global(value)) : nullptr;
    uint32_t gsize = g ? pt_get_global_size(value) : 0;
    if (value == nullptr || pt_check_received(value, size) != 0 || g == nullptr ||
        gsize < CL_COM_CS_CLUSTER_NAME + 1 || pt_get_item_size(value) < CL_COM_CS_NODE_NAME + 1) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                "Refused cluster status entry of %u bytes from the local cluster daemon\n", size);
        hm_free(value);
        return 0;
    }
    char cname[CL_COM_NAME_MAX];
    if (!take_text(g, CL_COM_CS_CLUSTER_NAME, gsize, cname)) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                "Refused cluster status entry: unterminated cluster name\n");
        hm_free(value);
        return 0;
    }
    r->incarnation = hm_get_be32(g + CL_COM_CS_INCARNATION);
    r->cluster_id = hm_get_be32(g + CL_COM_CS_CLUSTER_ID);
    memcpy(r->cluster_name, cname, sizeof cname);
    uint32_t isize = pt_get_item_size(value);
    for (uint32_t i = 0; i < pt_get_num_items(value); i++) {
        uint8_t *it = static_cast<uint8_t *>(pt_get_item(value, i));
        char name[CL_COM_NAME_MAX];
        if (it == nullptr || !take_text(it, CL_COM_CS_NODE_NAME, isize, name))
            continue;
        if (strcmp(name, cl_com_p_local_hostname) == 0) {
            memcpy(r->node_name, name, sizeof name);
            r->node_id = hm_get_be32(it + CL_COM_CS_NODE_ID);
        }
    }
    st->read = true;
    st->entry = value;
    st->size = size;
    return 0;
}

} // namespace

void check_local_online(cl_clogh *log)
{
    CL_CASSERT(log, CNF, TARGET_MASK_IS_SET(valid_target_mask, CL_COM_ONLINE_TARGET));
    cqi r{};
    r.cluster_id = 1;
    cl_com_p_copy_text(r.node_name, cl_com_p_local_hostname, sizeof r.node_name);
    cl_com_p_copy_text(r.reporter_name, cl_com_p_local_hostname, sizeof r.reporter_name);
    cl_com_p_copy_text(r.release_version, CL_COM_LOCAL_RELEASE, sizeof r.release_version);
    struct utsname u;
    if (uname(&u) == 0) {
        snprintf(r.os_release, sizeof r.os_release, "Linux %.33s", u.release);
        r.os_release[sizeof r.os_release - 1] = '\0';
    } else {
        cl_com_p_search_log(log, CL_LOG_EVENT, 0, CL_COM_CMD_WARNING,
                            "Unable to obtain OS revision number: %s", strerror(errno));
    }
    Status st;
    if (cl_com_p_online_connect_func != nullptr) {
        r.checked_targets |= CQI_TARGET_ONLINE;
        // The local cluster daemon answers on its own socket at once; the
        // limit only keeps a hung daemon from holding the search forever.
        timeval limit{CL_COM_LOCAL_TIMEOUT_S, 0};
        int fd = -1;
        if (cl_com_p_online_connect_func(cl_com_p_local_hostname, &fd, -1, &limit, log) != 0) {
            r.flags = CQI_DAEMON_DOWN;
        } else {
            r.flags = CQI_RUNNING;
            r.valid_targets |= CQI_TARGET_ONLINE;
            if (cl_com_p_online_sdb_get_func != nullptr) {
                int res = read_status(fd, &r, &st, log);
                int e = errno;
                if (res == CL_SDB_E_STARTING) {
                    r.flags |= CQI_STARTING;
                } else if (res == CL_SDB_E_SEND &&
                           (e == ECONNABORTED || e == EPIPE || e == ECONNRESET)) {
                    if (cl_com_p_online_disconnect_func != nullptr)
                        cl_com_p_online_disconnect_func(fd, log);
                    fd = -1;
                    if (cl_com_p_online_connect_func(cl_com_p_local_hostname, &fd, -1, &limit,
                                                     log) != 0) {
                        r.valid_targets = 0;
                        r.flags = CQI_DAEMON_DOWN;
                        fd = -1;
                    } else {
                        r.flags |= CQI_BUSY;
                    }
                } else if (res != 0) {
                    r.flags |= CQI_BUSY;
                }
            }
            if (fd >= 0 && cl_com_p_online_disconnect_func != nullptr)
                cl_com_p_online_disconnect_func(fd, log);
        }
    }
    uint32_t lo = htonl(INADDR_LOOPBACK);
    memcpy(r.addr, &lo, 4);
    r.addr_af = PROTO_IPV4;
    if (cl_com_p_process_node_info(&r, log) != 0)
        cl_clog(log, CL_LOG_EVENT, 0, CNF, "Failed to account for the local node\n");
    if (!st.read)
        return;
    uint32_t isize = pt_get_item_size(st.entry);
    for (uint32_t i = 0; i < pt_get_num_items(st.entry); i++) {
        uint8_t *it = static_cast<uint8_t *>(pt_get_item(st.entry, i));
        cqi o = r;
        if (it == nullptr || !take_text(it, CL_COM_CS_NODE_NAME, isize, o.node_name) ||
            strcmp(o.node_name, r.node_name) == 0)
            continue;
        o.node_id = hm_get_be32(it + CL_COM_CS_NODE_ID);
        o.flags = hm_get_be32(it + CL_COM_CS_STATUS) == 1 ? CQI_RUNNING : CQI_DAEMON_DOWN;
        if (cl_com_p_process_node_info(&o, log) != 0)
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Failed to account for node %s\n", o.node_name);
    }
    hm_free(st.entry);
}
