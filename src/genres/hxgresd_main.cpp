// hxgresd: the generic-resource daemon of a node (see genres/hxgresd.h),
// started by hxcored with its channel on descriptor 3. No arguments.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdb/cl_config.h"
#include "cdb/cl_config_callback.h"
#include "cdb/cdb_object.h"
#include "cl_rba_uds/cl_rba_uds.h"
#include "genres/hxgres_client.h"
#include "genres/hxgresd.h"
#include "lcomm/cl_local.h"
#include "sdbapi/cl_sdb_client.h"
#include "lcomm/sdbapi_msg.h"
#include "utd/cl_utd2.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

#define GRS(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_RES, __VA_ARGS__)

namespace {

const char *const kCallbackUser = "cdb_callback";
const char *const kGenresObject = "/generic_resources";
constexpr int kClientThreshold = 100;
// A client that stalls in the middle of a request is dropped after this.
constexpr int kReadTimeoutSecs = 10;

cl_com_handle *node = nullptr;
cl_config_handle *config = nullptr;
int callback_fd = -1;

int sdb_create(const char *name)
{
    return cl_sdb_create_status(node, HXGRESD_STATUS_TYPE, name, 0, nullptr, 1);
}

int sdb_set(const char *name, uint32_t status, uint32_t value)
{
    uint32_t size = 0;
    void *pt = hxgresd_status_value(status, value, &size);
    if (pt == nullptr)
        return ENOMEM;
    int rc = cl_sdb_set_status(node, HXGRESD_STATUS_TYPE, name, size, pt, 0, nullptr, 1);
    hm_free(pt);
    if (rc == CL_SDB_E_SEND) {
        GRS(CL_LOG_ACTION, 0, "Unable to set status entry for resource %s (ret = %d)\n", name, rc);
        exit(1);
    }
    return rc;
}

int sdb_remove(const char *name)
{
    return cl_sdb_delete_status(node, HXGRESD_STATUS_TYPE, name, 0, nullptr);
}

int sdb_get(const char *name, uint32_t *status, uint32_t *value)
{
    uint32_t size = 0;
    void *v = nullptr;
    int rc = cl_sdb_get_status(node, HXGRESD_STATUS_TYPE, name, &size, &v);
    if (rc == 0 && hxgresd_read_status_value(v, size, status, value) != 0)
        rc = CL_SDB_E_VALUE;
    cl_sdb_free_data(&v);
    return rc;
}

const hxgresd_sdb_ops kSdb = {sdb_create, sdb_set, sdb_remove, sdb_get};

void end_loop() { cl_utd2_agent_end_loop(); }
void send_ack(const char *op) { cl_utd2_agent_ack(CL_MOD_RES, 2, op); }

void hxcored_msg_handler(int fd, void *)
{
    yo *m = cl_utd2_receive(fd, nullptr);
    yo *o = m != nullptr && yo_is_map(m) ? yo_map_get(m, "op") : nullptr;
    const char *op = o != nullptr && yo_is_string(o) ? yo_string_get(o) : nullptr;
    if (op != nullptr && strcmp(op, "init") == 0) {
        send_ack("init_ack");
    } else if (op != nullptr && strcmp(op, "shutdown") == 0) {
        send_ack("shutdown_ack");
        end_loop();
    } else if (op != nullptr && strcmp(op, "detached_shutdown") == 0) {
        // A failed write is logged with the resources it loses; hxcored is
        // told all the same, it must not wait for us.
        hxgresd_write_detach_file();
        send_ack("shutdown_ack");
        end_loop();
    } else if (op != nullptr && strcmp(op, "repopulate_status") == 0) {
        hxgresd_get_status_for_all_genres();
        send_ack("repopulate_ack");
    } else {
        GRS(CL_LOG_EXTERNAL_ERROR, 0, "Unexpected message from hxcored\n");
        end_loop();
    }
    yo_delete(&m);
}

void handle_client_req(int fd)
{
    void *data = nullptr;
    uint32_t len = 0;
    if (cl_rba_uds_read_request(fd, &data, &len) != 0)
        return;
    yo *reply = hxgresd_handle_request(data, len);
    cl_msg_free(&data);
    size_t n = 0;
    char *t = yo_serialize(reply, &n);
    if (t == nullptr || cl_msg_tcp_send(fd, t, n, nullptr) != 0)
        GRS(CL_LOG_EVENT, 0, "Unable to send the reply.\n");
    hm_free(t);
    yo_delete(&reply);
}

void apply_object(cl_config_object *obj)
{
    const char *v = obj != nullptr ? static_cast<const char *>(cl_config_get_value(obj)) : nullptr;
    int size = obj != nullptr ? cl_config_get_value_size(obj) : 0;
    if (v == nullptr || size <= 0) {
        GRS(CL_LOG_EXTERNAL_ERROR, 0, "The %s object has no value; ignored.\n", kGenresObject);
        return;
    }
    hxgresd_apply_config_text(v, size_t(size));
}

int cdb_callback(cl_config_handle *, cl_config_event *ev)
{
    GRS(CL_LOG_ACTION, 3, "Configuration callback, phase %s.\n", cl_config_is_commit(ev) ? "commit" : "other");
    if (!cl_config_is_commit(ev))
        return 0;
    cdb_conf_op *op = cl_config_first_operation(ev);
    cl_config_object *obj = nullptr;
    if (op == nullptr)
        return 0;
    if (cl_config_is_create(op, &obj) || cl_config_is_update(op, &obj))
        apply_object(obj);
    else if (cl_config_is_delete(op, &obj))
        hxgresd_config_deleted();
    return 0;
}

void handle_cdb_callback(int fd, void *)
{
    GRS(CL_LOG_ACTION, 4, "Configuration callbacks to deliver on fd %d.\n", fd);
    if (!cl_local_has_conn(fd) || cl_local_cl_deliver_callbacks(fd, 0, nullptr) != 0) {
        GRS(CL_LOG_ACTION, 1, "The connection to hxcored for configuration callbacks is gone.\n");
        cl_select_drop_read_fd(kCallbackUser, fd);
        callback_fd = -1;
    }
}

int hxgresd_srv_init()
{
    if (cl_rba_uds_init(HXGRESD_NAME, CL_RBA_UDS_ROOT_ONLY, handle_client_req, kClientThreshold) != 0)
        return -1;
    cl_rba_uds_set_read_timeout(kReadTimeoutSecs);
    int rc = cl_config_connect(node, &config, 1, nullptr, nullptr);
    if (rc != 0) {
        GRS(CL_LOG_EXTERNAL_ERROR, 0, "ERROR: Failed to connect to configuration database(%d,%s)\n", errno,
            strerror(errno));
        return -1;
    }
    if (cl_config_create_callback(config, "HXGRESD CDB Callback", kGenresObject, 0, cdb_callback, nullptr,
                                  CDB_CALLBACK_NO_REPLY, nullptr) != 0) {
        GRS(CL_LOG_EXTERNAL_ERROR, 0, "Failed to create cdb callback for generic_resources object\n");
        return -1;
    }
    if (cl_config_object_set *set = cl_config_lookup(config, kGenresObject, 0, nullptr)) {
        apply_object(cl_config_first_object(set));
        cl_config_destroy_object_set(set);
    }
    hxgresd_reattach_genres();
    if (cl_com_open_target(node, CL_COM_ONLINE_TARGET, 0, &callback_fd, nullptr, nullptr) != 0) {
        GRS(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to open target connection to hxcored(%d,%s)\n", errno,
            strerror(errno));
        return -1;
    }
    cl_select_add_fd_user(kCallbackUser, handle_cdb_callback, nullptr, nullptr);
    cl_select_add_read_fd(kCallbackUser, callback_fd, nullptr);
    return 0;
}

} // namespace

int main()
{
    cl_hmmalloc_init(nullptr);
    if (cl_daemon_enter_run_dir(HXGRESD_NAME) != 0)
        exit(1);
    const cl_utd2_agent agent = {HXGRESD_NAME, CL_MOD_RES, "HXGRESD_LOG_LEVEL", "HXGRESD_LOG_FILE", "Initializing\n",
                                 hxcored_msg_handler, 1};
    cl_utd2_agent_start(&agent);
    node = cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
    if (node == nullptr) {
        GRS(CL_LOG_INTERNAL_ERROR, 0, "ERROR: Failed to retrieve node handle(%d,%s) for local communication. \n",
            errno, strerror(errno));
        exit(1);
    }
    hxgresd_set_sdb_ops(&kSdb);
    if (hxgresd_srv_init() != 0)
        exit(1);
    GRS(CL_LOG_ACTION, 1, "Ready\n");
    cl_select_loop();
    hxgresd_free_list();
    cl_rba_uds_shutdown();
    sleep(1);
    GRS(CL_LOG_ACTION, 1, "Generic resource assistant daemon halted.\n");
    cl_close_pid_file();
    cl_hmmalloc_exit(nullptr);
    exit(0);
}
