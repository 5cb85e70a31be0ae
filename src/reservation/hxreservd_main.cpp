// hxreservd: the persistent-reservation daemon of a node (see
// reservation/hxreservd.h), started by hxcored with its channel on
// descriptor 3. No arguments.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdb/cl_config.h"
#include "cdb/cl_config_callback.h"
#include "config/model/cf_cluster.h"
#include "config/discovery/cf_discovery.h"
#include "sdbapi/cl_init.h"
#include "lcomm/cl_local.h"
#include "reservation/hxreservd.h"
#include "sdbapi/cl_sdb_client.h"
#include "utd/cl_utd2.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

#define RSV(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_RSV, __VA_ARGS__)

namespace {

const char *const kSdbUser = "sdb_callback";
const char *const kCdbUser = "cdb_callback";
const char *const kPkgsObject = "/pkgs";

cl_com_handle *node = nullptr;
// The online connection to hxcored; status and configuration callbacks
// both arrive on it, so it is watched once.
int online_fd = -1;
const char *online_user = nullptr; // the select user watching it

int load_cluster(cl **c)
{
    *c = nullptr;
    return cf_get_cluster(node, c, CF_GET_LOCAL_CONFIG, nullptr);
}

const hxreservd_env kEnv = {load_cluster, hxreservd_run_script};

void end_loop() { cl_utd2_agent_end_loop(); }
void send_shutdown_ack() { cl_utd2_agent_ack(CL_MOD_RSV, -1, "hxreservd_shutdown_ack"); }

void hxcored_msg_handler(int fd, void *)
{
    yo *m = cl_utd2_receive(fd, nullptr);
    if (m == nullptr) {
        RSV(CL_LOG_EXTERNAL_ERROR, 0, "Unexpected message from hxcored\n");
        end_loop();
        return;
    }
    const char *op = yo_is_map(m) ? yo_get_string(m, "op") : nullptr;
    if (op != nullptr && strcmp(op, "shutdown") == 0) {
        RSV(CL_LOG_ACTION, 1, "Recieved shutdown message from hxcored\n");
        send_shutdown_ack();
        end_loop();
    }
    yo_delete(&m);
}

void pkg_status_changed(cl_sdb_callback *cb)
{
    if (cb != nullptr && cb->type == HXRESERVD_PKG_STATUS_TYPE)
        hxreservd_pkg_status_handler(cb->name, cb->value, cb->value_length);
}

int cdb_callback(cl_config_handle *, cl_config_event *ev)
{
    if (cl_config_is_commit(ev))
        hxreservd_config_changed();
    return 0;
}

void deliver_callbacks(int fd, void *)
{
    if (!cl_local_has_conn(fd) || cl_local_cl_deliver_callbacks(fd, 0, nullptr) != 0) {
        RSV(CL_LOG_EXTERNAL_ERROR, 0, "The connection to hxcored for callbacks is gone.\n");
        cl_select_drop_read_fd(online_user, fd);
        online_fd = -1;
    }
}

// Watches the online connection once, under the first caller's user.
void watch_online(const char *user)
{
    cl_select_add_fd_user(user, deliver_callbacks, nullptr, nullptr);
    if (online_user != nullptr || online_fd < 0)
        return;
    online_user = user;
    cl_select_add_read_fd(user, online_fd, nullptr);
}

// The local client (which takes the process role of a local root client
// of hxcored), the node handle, the first record and the status callback.
// Without the client start the daemon runs on without status callbacks.
void hxreservd_sdb_init()
{
    bool client = cl_init_synchronous(CL_INIT_LOCAL_ONLINE_ROOT, HXRESERVD_NAME, nullptr) == 0;
    if (!client)
        RSV(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to cl_init(%d,%s)\n", errno, strerror(errno));
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    node = cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
    if (node == nullptr) {
        RSV(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to retrieve node handle(%d,%s) for local communication. \n",
            errno, strerror(errno));
        exit(1);
    }
    int fd = -1;
    if (cl_com_open_target(node, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, nullptr) != 0) {
        RSV(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to connect to hxcored(%d,%s)\n", errno, strerror(errno));
        cl_com_close_node(node);
        exit(1);
    }
    hxreservd_set_env(&kEnv);
    if (hxreservd_load_first() != 0) {
        RSV(CL_LOG_INTERNAL_ERROR, 0, "Failed to get cluster configuration\n");
        cl_com_close_target(node, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, nullptr);
        cl_com_close_node(node);
        exit(1);
    }
    // The connection stays open (this reference is kept) for the callbacks.
    online_fd = fd;
    if (!client)
        return;
    int rc = cl_sdb_set_callback(node, HXRESERVD_PKG_STATUS_TYPE, nullptr, pkg_status_changed, nullptr,
                                 HXRESERVD_CALLBACK_PRIORITY, HXRESERVD_NAME, nullptr, CL_SDB_CB_ALL_NAMES);
    if (rc != 0) {
        char text[64];
        cl_sdb_error_string(rc, text, sizeof text);
        RSV(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to register package callback(%d,%s)\n", rc, text);
        return;
    }
    watch_online(kSdbUser);
}

void hxreservd_cdb_init()
{
    cl_config_handle *config = nullptr;
    if (node == nullptr || cl_config_connect(node, &config, 1, nullptr, nullptr) != 0) {
        RSV(CL_LOG_EXTERNAL_ERROR, 0, "ERROR: Failed to connect to configuration database(%d,%s)\n", errno,
            strerror(errno));
        exit(1);
    }
    // Told of commits only and never waited for: a script running here
    // must not hold up the cluster's transactions.
    if (cl_config_create_callback(config, "HXRESERVD CDB Callback", kPkgsObject, 0, cdb_callback, nullptr,
                                  CDB_CALLBACK_NO_REPLY, nullptr) != 0) {
        RSV(CL_LOG_EXTERNAL_ERROR, 0, "Failed to create cdb callback for hxreservd object\n");
        exit(1);
    }
    watch_online(kCdbUser);
    cl_config_disconnect(&config, nullptr);
}

} // namespace

int main()
{
    cl_hmmalloc_init(nullptr);
    if (cl_daemon_enter_run_dir(HXRESERVD_NAME) != 0)
        exit(1);
    const cl_utd2_agent agent = {HXRESERVD_NAME, CL_MOD_RSV, "HXRESERVD_LOG_LEVEL", "HXRESERVD_LOG_FILE",
                                 "Initializing\n", hxcored_msg_handler, 0};
    cl_utd2_agent_start(&agent);
    hxreservd_sdb_init();
    hxreservd_cdb_init();
    RSV(CL_LOG_ACTION, 1, "Ready\n");
    cl_select_loop();
    sleep(1);
    RSV(CL_LOG_ACTION, 1, "Persistent Reservation assistant daemon halted.\n");
    hxreservd_reset();
    cl_close_pid_file();
    cl_hmmalloc_exit(nullptr);
    exit(0);
}
