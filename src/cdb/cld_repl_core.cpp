// Replication core: state, database load at start, set-up and dispatch of
// the queue "cdb".
#include "cdb/cld_repl_core.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_image.h"
#include "cdb/cdb_tree.h"
#include "cdb/cld_cdb_proxy.h"
#include "cdb/cld_config_daemon.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_reform.h"
#include "cdb/cld_repl_trans.h"
#include "config/model/cf_file_remote.h"
#include "daemon/hxcored.h"
#include "gmsg/gmsg.h"
#include "statdb/statdb.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

#define CDB_LOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)

uint32_t config_coordinator;
cl_event_queue *cdb_event_queue;
char binary_cdb_file[CDB_FILE_PATH_MAX];
cl_com_handle *cdb_cluster_handle;
cl_com_handle *cdb_node_handle;
cdb_reform_data reform_data = {CDB_REFORM_IDLE};
cdb_kill_fn cdb_kill_hook;

namespace {

// The image read at start, until cdb_reload has loaded it again.
std::vector<uint8_t> loaded_image;

const char *const trans_state_texts[] = {
    "unknown",   "NO_TRANS",  "BEGUN",   "PREPARING", "unknown",  "PREPARE_FAILED", "PREPARED", "COMMITTING",
    "COMMITTED", "ABORTING",  "ABORTED", "CLEARING",  "CLEARED",  "NOT_INIT",       "BEGINNING", "BEGIN_FAILED",
};

const char *const coord_state_texts[] = {
    "unknown", "NO_TRANS", "BEGINNING", "BEGUN", "PREPARING", "COMMITTING", "ABORTING", "CLEARING", "COMPLETING",
};

[[noreturn]] void load_failed(int category, const char *line)
{
    if (line)
        CDB_LOG(category, 0, "%s", line);
    cld_exit(1);
}

void timer_event(cl_event *event)
{
    auto *t = static_cast<cl_timer2_event *>(cl_get_event(event));
    const char *name = t && t->name ? t->name : "";
    if (strcmp(name, CDB_REFORM_HUNG_TIMER) == 0) {
        cl_delete_event(event);
        cdb_reform_is_hung();
        return;
    }
    if (strcmp(name, "cdb db request") != 0)
        CL_CABORT(CL_MOD_CDB, "Unknown timer on CDB queue\n");
    if (strcmp(name, CDB_REQUEST_TIMER) == 0) {
        // A pop of a timer halted since is flushed with it; one that still
        // arrives after a halt changes nothing.
        if (cdb_request_timer_running)
            cdb_db_abort_req();
    }
    cl_delete_event(event);
}

void sync_event(cl_event *event)
{
    auto *r = static_cast<cl_sync_req *>(cl_get_event(event));
    if (r == nullptr) {
        cl_delete_event(event);
        return;
    }
    if (r->incarnation != config_incarnation) {
        CDB_LOG(CL_LOG_ACTION, 2,
                "Received CDB sync event for old incarnation %d (config_incarnation = %d). Result = %d. Step = %d\n",
                int(r->incarnation), int(config_incarnation), int(r->result), int(r->step));
    } else if (r->result == CL_STEPABORTED) {
        CDB_LOG(CL_LOG_ACTION, 3, "cl_sync %u returned with CL_STEPABORTED at sequence %u\n", unsigned(r->step),
                r->incarnation);
        if (reform_data.state != CDB_REFORM_IDLE)
            cdb_reform_finished();
    } else if (r->step == 0) {
        cdb_reform_sync_0_done(r->result);
    } else if (r->step == 1) {
        cdb_reform_sync_1_done(r->result);
    } else {
        CL_CABORT(CL_MOD_CDB, "Unexpected cl_sync step number\n");
    }
    cl_delete_event(event);
}

} // namespace

const char *cdb_trans_state_to_string(uint32_t state)
{
    return state < sizeof trans_state_texts / sizeof *trans_state_texts ? trans_state_texts[state] : "unknown";
}

const char *cdb_coord_trans_state_to_string(uint32_t state)
{
    return state < sizeof coord_state_texts / sizeof *coord_state_texts ? coord_state_texts[state] : "unknown";
}

int cdb_kill(uint32_t node_id, int want_core, const char *reason)
{
    if (cdb_kill_hook)
        return cdb_kill_hook(node_id, want_core, reason);
    CDB_LOG(CL_LOG_INTERNAL_ERROR, 0, "Cannot kill node %u (%s): membership is not built\n", node_id,
            reason ? reason : "");
    return ENOSYS;
}

void cdb_database_path(const char *release, char *buf, size_t size)
{
    if (size == 0)
        return;
    buf[0] = 0;
    if (release && strcmp(release, "A.11.13") < 0) {
        snprintf(buf, size, "%s", "/etc/hxcluster/hxclconfig");
        return;
    }
    if (expand_platform_vars("$HMCONF/hxclconfig", buf, size) != 0)
        buf[0] = 0;
}

void cdb_init(void)
{
    if (cdb.co)
        cdb_db_delete_db(&cdb, 1, nullptr);
    else if (cdb_create_root(nullptr) != 0)
        load_failed(0, nullptr);
    if (!cdb_db_lock && cl_rw_lock_init(&cdb_db_lock, 1) != 0)
        load_failed(0, nullptr);

    config_coordinator = 0;
    config_incarnation = 0;
    cdb_data_version = 0;
    cdb_next_data_version = 0;
    cdb_format_version = 0;
    cdb_cluster_handle = nullptr;
    cdb_node_handle = nullptr;
    cdb_clear_processed_msgs();
    reform_data.state = CDB_REFORM_IDLE;
    cdb_coord_state_reset();
    cdb_member_state_reset();

    cdb_cluster_handle = cl_com_open_cluster(nullptr, nullptr, nullptr);
    if (!cdb_cluster_handle)
        load_failed(CL_LOG_EXTERNAL_ERROR, errno == ENOENT
                                               ? "Either there is no configuration data or hxcfgd is unable to run.\n"
                                               : "Unable to open local cluster handle.\n");
    cdb_node_handle = cl_com_open_node(cdb_cluster_handle, nullptr, nullptr, nullptr);
    if (!cdb_node_handle)
        load_failed(CL_LOG_EXTERNAL_ERROR, "Unable to open local node handle.\n");

    cdb_database_path(cl_com_see_hm_version(cdb_node_handle), binary_cdb_file, sizeof binary_cdb_file);
    CDB_LOG(CL_LOG_ACTION, 1, "This node is part of a Hexmoor cluster.\n");

    void *image = nullptr;
    size_t len = 0;
    cf_file_attr attr{};
    if (cf_remote_file_to_mem(cdb_node_handle, binary_cdb_file, &image, &len, &attr, nullptr) != 0) {
        CDB_LOG(CL_LOG_ACTION, 0, "Configuration file load failed due to %s.\n", strerror(errno));
        hm_free(image);
        cld_exit(1);
    }
    if (image == nullptr || len == 0) {
        hm_free(image);
        load_failed(CL_LOG_ACTION, "Configuration file does not contain any information.\n");
    }
    // Kept before loading: the load clears the image's check field.
    loaded_image.assign(static_cast<uint8_t *>(image), static_cast<uint8_t *>(image) + len);
    int rc = cdb_db_flat_to_mem(image, len, binary_cdb_file, cl_com_see_node_name(cdb_node_handle), nullptr);
    hm_free(image);
    if (rc != 0)
        cld_exit(1);
}

void cdb_reload(void)
{
    if (loaded_image.empty())
        return;
    if (cdb.co)
        cdb_db_delete_db(&cdb, 1, nullptr);
    if (cdb_db_flat_to_mem(loaded_image.data(), loaded_image.size(), binary_cdb_file,
                           cl_com_see_node_name(cdb_node_handle), nullptr) != 0)
        cld_exit(1);
    loaded_image.clear();
    loaded_image.shrink_to_fit();
}

void cdb_setup(void)
{
    cdb_event_queue = cl_create_event_queue("cdb", cdb_event_handler, 2);
    CL_CASSERT(nullptr, CL_MOD_CDB, cdb_event_queue != nullptr);
    // Group messaging is set up by membership; without it there is no
    // remote service to bind.
    if (rcomm_version == 0)
        CDB_LOG(CL_LOG_ACTION, 1, "Group messaging is not set up: remote service %d not bound\n", CDB_REMOTE_SERVICE);
    else
        cdb_comm_setup(cdb_event_queue);
    // The reformation follows the cluster status that membership publishes
    // once group messaging runs.
    if (rcomm_version == 0)
        CDB_LOG(CL_LOG_ACTION, 1, "Configuration reformation waits for group messaging: no cluster status callback\n");
    else if (st_set_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", 15, nullptr, cdb_event_queue, 0) != 0)
        CL_CABORT(CL_MOD_CDB, "Failed to setup reconfiguration callback\n");
    cdb_reform_join_trans();
    cld_config_daemon_setup();
    cdb_proxy_init();
}

void cdb_remote_reply_handler(cl_event *event)
{
    auto *replies = static_cast<cl_comm_replies *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    if (replies && uint32_t(reinterpret_cast<uintptr_t>(replies->key)) == config_incarnation) {
        if (reform_data.state == CDB_REFORM_VERSION) {
            cdb_reform_version_done(replies);
            return;
        }
        if (reform_data.state == CDB_REFORM_INFLIGHT) {
            inflight_check_done(replies);
            return;
        }
        CL_CABORT(CL_MOD_CDB, "Invalid cluster reformation state\n");
    }
    // Replies of an older incarnation are dropped unread.
    cl_comm_free_replies(&replies);
}

void cdb_event_handler(cl_event *event)
{
    switch (cl_get_event_type(event)) {
    case CL_TIMER2_EVENT:
        timer_event(event);
        break;
    case CL_STATUS_EVENT: {
        auto *request = static_cast<st_request *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        cl_delete_event(event);
        cdb_reform(request);
        break;
    }
    case CL_REMOTE_MSG_EVENT:
        cdb_remote_msg_handler(event);
        break;
    case CL_REMOTE_REPLY_EVENT:
        cdb_remote_reply_handler(event);
        break;
    case CL_SYNC_EVENT:
        sync_event(event);
        break;
    default:
        CL_CABORT(CL_MOD_CDB, "Unknown event\n");
    }
}
