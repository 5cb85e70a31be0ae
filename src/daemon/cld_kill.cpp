// The kill module: kill messages on group-messaging port 14, the kill of
// the local daemon, the syncer and fail-fast.
#include "daemon/cld_kill.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config/model/cdb_direct.h"
#include "config/model/cf_cm2.h"
#include "daemon/hxcored.h"
#include "gmsg/gmsg.h"
#include "statdb/statdb.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/linux/deadman.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/passthru.h"

int cld_kill_avoid_toc = 1;
const char *cld_syncer_messages_path = "/var/log/messages";
unsigned cld_syncer_sleep_secs = 5;
cld_kill_hooks_t cld_kill_hooks;

namespace {

#define CFS_PACKAGE "HM-CFS-pkg"
#define FORCED_RESET_USEC 8000000U

cl_event_queue *cld_kill_queue;

// ---- names from the cluster status

// The name of the node item with that id in the cluster status entry, or
// "" when there is no entry or no such item.
std::string get_node_name(uint32_t node_id)
{
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    int rtn = st_get_status(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME, &size, &value, &hsize, &history);
    if (rtn == ENOENT)
        return ""; // membership has published nothing yet
    CL_CASSERT(nullptr, CL_MOD_UTL, 0 == rtn);
    std::string name;
    if (value != nullptr && pt_check_received(value, size) == 0) {
        uint32_t isize = pt_get_item_size(value);
        for (uint32_t i = 0; isize > CL_COM_CS_NODE_NAME && i < pt_get_num_items(value); i++) {
            auto *it = static_cast<const uint8_t *>(pt_get_item(value, i));
            if (it == nullptr || hm_get_be32(it + CL_COM_CS_NODE_ID) != node_id)
                continue;
            const char *text = reinterpret_cast<const char *>(it + CL_COM_CS_NODE_NAME);
            name.assign(text, strnlen(text, isize - CL_COM_CS_NODE_NAME));
            break;
        }
    }
    st_free_status(&value, &history);
    return name;
}

// The name in the cluster status, else the configured name, else the id.
std::string node_name(uint32_t node_id)
{
    std::string name = get_node_name(node_id);
    if (!name.empty())
        return name;
    clm_cluster *c = nullptr;
    if (clm_get_cluster_info(nullptr, &c, 0, nullptr) == 0) {
        if (const char *n = clm_find_node_name_by_id(c, node_id))
            name = n;
        clm_free_cluster(&c);
    }
    return name.empty() ? std::to_string(node_id) : name;
}

std::string local_node_name()
{
    std::string n = get_node_name(cl_gmsg_local_member_id());
    if (!n.empty())
        return n;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// ---- sending

int send_msg(uint32_t node_id, int want_core, const char *reason)
{
    const char *verb = "kill";
    std::string name;
    uint32_t ids[1] = {node_id};
    if (node_id != 0) {
        name = node_name(node_id);
        cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UTL, "Attempting to %s node %s\n", verb, name.c_str());
        cl_clog(nullptr, CL_LOG_ACTION, 1, CL_MOD_UTL, "Sending %s message to node id %d\n", verb, int(node_id));
    } else {
        name = "all cluster nodes";
        cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UTL, "Attempting to %s all cluster nodes\n", verb);
    }
    cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UTL, "Reason: %s\n", reason ? reason : "");

    uint8_t msg[CLD_KILL_MSG_LEN];
    cld_kill_msg_encode(cl_gmsg_local_member_id(), want_core, reason, msg);
    const uint32_t *list = node_id != 0 ? ids : nullptr;
    uint32_t count = node_id != 0 ? 1 : 0;

    int tcp = cl_gmsg_send_request(GMSG_PORT_KILL, list, count, CL_GMSG_SEND_EXCLUDE_LOCAL, CL_GMSG_NO_REPLIES, 0,
                                   msg, sizeof msg, nullptr, nullptr, nullptr);
    if (tcp != 0) {
        tcp = errno ? errno : ENOTCONN;
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 2, CL_MOD_UTL, "Could not send tcp %s to %s: %d\n", verb,
                name.c_str(), tcp);
    }
    int udp = cl_gmsg_send_udp(GMSG_PORT_KILL, list, count, msg, sizeof msg, nullptr);
    if (udp != 0) {
        udp = errno ? errno : ENOTCONN;
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 2, CL_MOD_UTL, "Could not send udp %s to %s: %d\n", verb,
                name.c_str(), udp);
    }
    if (tcp != 0 && udp != 0)
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "Failed to send %s message to %s: errors %d, %d\n",
                verb, name.c_str(), tcp, udp);
    return tcp;
}

// ---- the local kill

int lookup_package(const char *name, char **log_file)
{
    if (cld_kill_hooks.lookup_package != nullptr)
        return cld_kill_hooks.lookup_package(name, log_file);
    bconfig_pkg pkg;
    int rc = cdb_lookup_package_by_name(nullptr, name, &pkg, nullptr);
    if (rc != 0)
        return rc;
    return cdb_lookup_package_script_log_file_by_name(nullptr, name, log_file, nullptr);
}

[[noreturn]] void kill_local_cld(int want_core, const char *reason)
{
    if (reason == nullptr)
        reason = "";
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "killing hxcored: want_core=%d\n", want_core);
    if (cld_kill_avoid_toc == 1) {
        cl_kepd_set_safety_off();
        cl_record_daemon_stop();
    } else if (cl_kepd_can_safety_toc()) {
        cl_clog(nullptr, CL_LOG_FATAL_ERROR, 0, CL_MOD_UTL, "Halting %s to preserve data integrity\n",
                local_node_name().c_str());
        cl_clog(nullptr, CL_LOG_FATAL_ERROR, 0, CL_MOD_UTL, "Reason: %s\n", reason);
        cl_clog(nullptr, CL_LOG_TRACE, 2, CL_MOD_UTL, "HXDEATH %s\n", reason);
        if (want_core == 1) {
            fork_sync_process(want_core, nullptr);
            cl_cabort(CL_MOD_UTL, reason, HM_FILE, __LINE__);
        }
        char *log_file = nullptr;
        int rc = lookup_package(CFS_PACKAGE, &log_file);
        if (rc == 0) {
            cl_kepd_force_toc_within(FORCED_RESET_USEC);
        } else if (rc != ENOENT) {
            cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Failed trying to look up %s in configuration: error %d\n", CFS_PACKAGE, rc);
            CL_CABORT(CL_MOD_UTL, "Configuration lookup failed");
        }
        cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "Starting syncer process, want_core=%d, smnp_logf=%s\n",
                want_core, log_file ? log_file : "none");
        fork_sync_process(want_core, log_file);
        hm_free(log_file);
        hm_exit(0);
    }
    cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UTL, "Daemon exiting to preserve data integrity\n");
    cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UTL, "Reason: %s\n", reason);
    cl_clog(nullptr, CL_LOG_TRACE, 2, CL_MOD_UTL, "HXDEATH %s\n", reason);
    if (want_core == 1)
        cl_cabort(CL_MOD_UTL, reason, HM_FILE, __LINE__);
    hm_exit(0);
}

// ---- receiving

void kill_event_handler(cl_event *e)
{
    int type = cl_get_event_type(e);
    if (type == CL_STATUS_EVENT) {
        cld_kill_avoid_toc = 0;
        auto *req = static_cast<st_request *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        st_done(req);
        cl_delete_event(e);
        return;
    }
    if (type != CL_GMSG_REQUEST_EVENT)
        CL_CABORT(CL_MOD_UTL, "Unexpected event");
    auto *req = static_cast<gmsg_request *>(cl_get_event(e));
    cld_kill_msg m;
    if (req == nullptr || cld_kill_msg_decode(req->data, req->data_length, &m) != 0) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "Dropped a kill message of %u bytes from member %u\n",
                req ? req->data_length : 0, req ? req->sender : 0);
        cl_delete_event(e);
        return;
    }
    if (!cl_gmsg_is_configured_member(m.sender)) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "Dropped a kill message naming node id %u, which is not configured\n", m.sender);
        cl_delete_event(e);
        return;
    }
    std::string name = node_name(m.sender);
    cl_delete_event(e);
    cl_clog(nullptr, CL_LOG_ACTION, 1, CL_MOD_UTL, "Received halt message from node %s\n", name.c_str());
    cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL, "Daemon exiting due to halt message from node %s\n", name.c_str());
    kill_local_cld((m.flags & CLD_KILL_FLAG_CORE) ? 1 : 0, m.reason);
}

} // namespace

void cld_kill_msg_encode(uint32_t sender, int want_core, const char *reason, uint8_t out[CLD_KILL_MSG_LEN])
{
    memset(out, 0, CLD_KILL_MSG_LEN);
    hm_put_be32(out, CLD_KILL_VERSION);
    hm_put_be32(out + 4, sender);
    hm_put_be32(out + 8, want_core == 1 ? CLD_KILL_FLAG_CORE : 0);
    if (reason != nullptr)
        memcpy(out + 12, reason, strnlen(reason, CLD_KILL_REASON_LEN - 1));
}

int cld_kill_msg_decode(const void *data, uint32_t len, cld_kill_msg *out)
{
    if (data == nullptr || len < CLD_KILL_MSG_LEN)
        return -1;
    auto *p = static_cast<const uint8_t *>(data);
    out->version = hm_get_be32(p);
    out->sender = hm_get_be32(p + 4);
    out->flags = hm_get_be32(p + 8);
    memcpy(out->reason, p + 12, CLD_KILL_REASON_LEN);
    out->reason[CLD_KILL_REASON_LEN - 1] = '\0';
    return 0;
}

void cld_kill_init(void)
{
    cld_kill_queue = cl_create_event_queue("cld_kill", kill_event_handler, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_gmsg_bind(GMSG_PORT_KILL, "kill messages", cld_kill_queue, nullptr, nullptr);
    int ret = st_set_callback_e(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME, 16, nullptr, cld_kill_queue, 0);
    CL_CASSERT(nullptr, CL_MOD_UTL, 0 == ret);
}

int cld_kill(uint32_t node_id, int want_core, const char *reason)
{
    uint32_t local = cl_gmsg_local_member_id();
    if (node_id == 0) {
        send_msg(0, want_core, reason);
        kill_local_cld(want_core, reason);
    }
    if (node_id == local)
        kill_local_cld(want_core, reason);
    return send_msg(node_id, want_core, reason);
}

void cld_kill_local(int want_core, const char *reason)
{
    kill_local_cld(want_core, reason);
}

uint32_t cld_failfast_delay(uint32_t reformation_usec)
{
    uint32_t delay = reformation_usec / 2;
    if (delay <= FORCED_RESET_USEC - 1)
        delay = FORCED_RESET_USEC;
    if (delay > reformation_usec)
        delay = reformation_usec;
    return delay;
}

void cld_kill_failfast(const char *reason)
{
    uint32_t reformation_usec = cld_kill_hooks.quiescence_timeout ? cld_kill_hooks.quiescence_timeout()
                                                                   : cl_cm2_get_quiescence_timeout(nullptr, nullptr);
    CL_CASSERT(nullptr, CL_MOD_UTL, 0 < reformation_usec);
    if (cl_kepd_is_safety_on())
        cl_set_log_to_kernel(1);
    else
        cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_CLM, "Safety time is disabled, system will not halt\n");
    uint32_t delay_usec = cld_failfast_delay(reformation_usec);
    CL_CASSERT(nullptr, CL_MOD_UTL, 0 < delay_usec);
    cl_kepd_force_toc_within(delay_usec);
    cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_CLM, "Enabled safety time to enforce FAIL FAST\n");
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_CLM, "Safety time set to %u usec from now\n", delay_usec);
    kill_local_cld(0, reason);
}

pid_t fork_sync_process(int want_core, const char *path)
{
    // Prepared before the fork: the child of a threaded process only makes
    // system calls.
    const char *messages = cld_syncer_messages_path;
    unsigned pause = cld_syncer_sleep_secs;
    pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0)
            setpgid(pid, pid); // also here: the group is set whichever runs first
        return pid;
    }
    setpgid(0, 0);
    // It keeps none of the daemon's descriptors: its sync() can take many
    // seconds on a busy disk, and a socket or pipe it held would stay open
    // that long after the daemon has gone, so its peers (the relay, a
    // supervisor reading for the daemon's end) would not see it go.
    close_range(3, ~0U, 0);
    int mfd = want_core == 1 ? -1 : open(messages, O_RDONLY | O_CLOEXEC);
    int ffd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (ffd >= 0)
        fsync(ffd);
    sleep(pause);
    if (mfd >= 0)
        fsync(mfd);
    if (ffd >= 0)
        fsync(ffd);
    sync();
    _exit(0);
}
