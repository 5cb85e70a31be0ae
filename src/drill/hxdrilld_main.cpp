// hxdrilld: the disaster-recovery rehearsal daemon of a node (see
// drill/drill.h), started by hxcored with its channel on descriptor 3. No
// arguments.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdb/cl_config.h"
#include "cdb/cl_config_callback.h"
#include "cl_rba_uds/cl_rba_uds.h"
#include "config/model/cf_cluster.h"
#include "config/discovery/cf_discovery.h"
#include "drill/drill.h"
#include "sdbapi/cl_init.h"
#include "lcomm/cl_local.h"
#include "sdbapi/cl_sdb_client.h"
#include "utd/cl_utd2.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

#define DRL(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_DRL, __VA_ARGS__)

namespace {

const char *const kCallbackUser = "cdb_callback";
constexpr int kClientThreshold = 100;
constexpr int kPkgStatusType = 5;
constexpr int kCallbackPriority = 25;
// A client that stalls in the middle of a request is dropped after this.
constexpr int kReadTimeoutSecs = 10;
// The flag word of the change callback, told of commits without being
// waited for: the callback asks the same cluster daemon for the cluster
// record, which must not hold up (or, timing out, abort) the commit.
constexpr uint32_t kCallbackFlags = 1 | CDB_CALLBACK_NO_REPLY;

cl_com_handle *node = nullptr;
int online_fd = -1;
// The cluster record of start-up, for the per-user sockets.
cl *start_cluster = nullptr;

void end_loop() { cl_utd2_agent_end_loop(); }
void send_ack(const char *op) { cl_utd2_agent_ack(CL_MOD_DRL, 1, op); }

void hxcored_msg_handler(int fd, void *)
{
    yo *m = cl_utd2_receive(fd, nullptr);
    const char *op = m != nullptr ? drill::str(m, "op") : nullptr;
    if (op != nullptr && strcmp(op, "init") == 0) {
        send_ack("init_ack");
    } else if (op != nullptr && strcmp(op, "shutdown") == 0) {
        send_ack("shutdown_ack");
        end_loop();
    } else {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Unexpected message from hxcored\n");
        end_loop();
    }
    if (m != nullptr)
        yo_delete(&m);
}

void reply_with_result(int fd, yo *reply)
{
    size_t n = 0;
    char *t = yo_serialize(reply, &n);
    if (t == nullptr || cl_msg_tcp_send(fd, t, n, nullptr) != 0)
        DRL(CL_LOG_EVENT, 0, "Unable to send the reply.\n");
    hm_free(t);
}

void handle_client_req(int fd)
{
    void *data = nullptr;
    uint32_t len = 0;
    if (cl_rba_uds_read_request(fd, &data, &len) != 0)
        return;
    yo *reply = hxdrilld_handle_request(data, len);
    cl_msg_free(&data);
    reply_with_result(fd, reply);
    yo_delete(&reply);
}

int cdb_callback(cl_config_handle *, cl_config_event *ev)
{
    DRL(CL_LOG_ACTION, 3, "Received cdb callback :\n");
    if (!cl_config_is_commit(ev))
        return 0;
    cdb_conf_op *op = cl_config_first_operation(ev);
    cl_config_object *obj = nullptr;
    if (op == nullptr)
        return 0;
    if (cl_config_is_create(op, &obj) || cl_config_is_update(op, &obj)) {
        int size = obj != nullptr ? cl_config_get_value_size(obj) : 0;
        const void *v = obj != nullptr ? cl_config_get_value(obj) : nullptr;
        hxdrilld_rehearsal_changed(static_cast<const char *>(v), size > 0 ? size_t(size) : 0);
    } else if (cl_config_is_delete(op, &obj)) {
        hxdrilld_rehearsal_deleted();
    }
    return 0;
}

void pkg_status_changed(cl_sdb_callback *cb)
{
    if (cb != nullptr && cb->type == kPkgStatusType)
        hxdrilld_pkg_status_handler(cb->name, cb->value, cb->value_length);
}

void deliver_callbacks(int fd, void *)
{
    if (!cl_local_has_conn(fd) || cl_local_cl_deliver_callbacks(fd, 0, nullptr) != 0) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "The connection to hxcored for callbacks is gone.\n");
        cl_select_drop_read_fd(kCallbackUser, fd);
        online_fd = -1;
    }
}

void hxdrilld_cdb_init()
{
    if (cl_init_synchronous(CL_INIT_LOCAL_ONLINE_ROOT, HXDRILLD_NAME, nullptr) != 0)
        DRL(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to cl_init(%d,%s)\n", errno, strerror(errno));
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    node = cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
    if (node == nullptr) {
        DRL(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to retrieve node handle(%d,%s) for local communication. \n",
            errno, strerror(errno));
        exit(1);
    }
    if (cl_com_open_target(node, CL_COM_ONLINE_TARGET, 0, &online_fd, nullptr, nullptr) != 0) {
        DRL(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to connect to hxcored(%d,%s)\n", errno, strerror(errno));
        exit(1);
    }
    cl_config_handle *config = nullptr;
    if (cl_config_connect(node, &config, 1, nullptr, nullptr) != 0) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "ERROR: Failed to connect to configuration database(%d,%s)\n", errno,
            strerror(errno));
        exit(1);
    }
    if (cl_config_create_callback(config, "HXDRILLD CDB Callback", DRILL_OBJECT, 0, cdb_callback, nullptr,
                                  kCallbackFlags, nullptr) != 0) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Failed to create cdb callback for cluster config object\n");
        exit(1);
    }
    cl_config_disconnect(&config, nullptr);
    cl_select_add_fd_user(kCallbackUser, deliver_callbacks, nullptr, nullptr);
    cl_select_add_read_fd(kCallbackUser, online_fd, nullptr);
}

void hxdrilld_sdb_init()
{
    if (cf_get_cluster(node, &start_cluster, CF_GET_LOCAL_CONFIG, nullptr) != 0) {
        DRL(CL_LOG_INTERNAL_ERROR, 0, "Failed to get cluster configuration\n");
        cl_com_close_target(node, CL_COM_ONLINE_TARGET, online_fd, CL_COM_RELEASE_CLOSE, nullptr);
        cl_com_close_node(node);
        exit(1);
    }
    int rc = cl_sdb_set_callback(node, kPkgStatusType, nullptr, pkg_status_changed, nullptr, kCallbackPriority,
                                 HXDRILLD_NAME, nullptr, CL_SDB_CB_ALL_NAMES);
    if (rc != 0) {
        char text[64];
        cl_sdb_error_string(rc, text, sizeof text);
        DRL(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to register package callback(%d,%s)\n", rc, text);
    }
}

void hxdrilld_init()
{
    cl_config_handle *config = nullptr;
    if (cl_config_connect(node, &config, 1, nullptr, nullptr) != 0) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "ERROR: Failed to connect to configuration database(%d,%s)\n", errno,
            strerror(errno));
        exit(1);
    }
    cl_config_object_set *set = cl_config_lookup(config, DRILL_OBJECT, 0, nullptr);
    bool exists = set != nullptr && cl_config_first_object(set) != nullptr;
    if (set != nullptr)
        cl_config_destroy_object_set(set);
    cl_config_disconnect(&config, nullptr);
    if (exists && hxdrilld_take_back_record() == 0)
        DRL(CL_LOG_ACTION, 1, "The rehearsal record was taken back from its file.\n");
}

cl *start_cluster_source() { return start_cluster; }

void hxdrilld_srv_init()
{
    cl_rba_uds_set_cluster_source(start_cluster_source);
    if (cl_rba_uds_init(HXDRILLD_NAME, CL_RBA_UDS_PER_USER, handle_client_req, kClientThreshold) != 0) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start the socket server: %s\n", strerror(errno));
        exit(1);
    }
    cl_rba_uds_set_read_timeout(kReadTimeoutSecs);
    cl_rba_uds_set_cluster_source(nullptr);
    cf_destroy_cluster(&start_cluster);
}

void handle_sig_child(int)
{
    hxdrilld_sigchld_flag();
    cl_select_signal_wakeup();
}

void hxdrilld_fork_init()
{
    struct sigaction sa {};
    sa.sa_handler = handle_sig_child;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        CL_CABORT(CL_MOD_DRL, "Error registering signal handler\n");
    cl_select_add_pre_select_function(check_sig_child);
}

} // namespace

int main()
{
    cl_hmmalloc_init(nullptr);
    umask(022);
    if (cl_daemon_enter_run_dir(HXDRILLD_NAME) != 0)
        exit(1);
    const cl_utd2_agent agent = {HXDRILLD_NAME, CL_MOD_DRL, "HXDRILLD_LOG_LEVEL", "HXDRILLD_LOG_FILE",
                                 "DR Rehearsal assistant daemon initializing\n", hxcored_msg_handler, 1};
    cl_utd2_agent_start(&agent);
    hxdrilld_cdb_init();
    hxdrilld_sdb_init();
    hxdrilld_init();
    hxdrilld_srv_init();
    hxdrilld_fork_init();
    DRL(CL_LOG_ACTION, 1, "Ready\n");
    cl_select_loop();
    cl_rba_uds_shutdown();
    sleep(1);
    DRL(CL_LOG_ACTION, 0, "DR Rehearsal assistant daemon halted.\n");
    hxdrilld_set_record(nullptr);
    cl_close_pid_file();
    cl_hmmalloc_exit(nullptr);
    exit(0);
}
