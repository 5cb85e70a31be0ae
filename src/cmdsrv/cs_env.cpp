// The command server's outward calls in the daemon: remote communication,
// timers, the configuration and status databases, the safety timer and the
// shutdown chain.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cdb/cdb_object.h"
#include "cdb/cl_config.h"
#include "cm2/cm2.h"
#include "cmdsrv/cs_private.h"
#include "config/model/cdb_direct.h"
#include "config/model/cf_globals.h"
#include "daemon/hxcored.h"
#include "gmsg/gmsg.h"
#include "lcomm/sdbapi_msg.h"
#include "statdb/statdb.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/deadman.h"
#include "utils/core/passthru.h"

namespace {

int send(uint32_t port, uint32_t node, const void *data, uint32_t length, uint32_t flags, void *key)
{
    return cl_comm_send_e(1, port, &node, 1, data, length, 0, flags, key, cs_queue());
}

void timer_start(const char *name, int32_t index, uint32_t secs, void *key)
{
    cl_timer2_start_indexed_secs_e(name, index, secs, cs_queue(), key);
}

void timer_stop(const char *name, int32_t index)
{
    cl_timer2_stop_indexed_with_flush(cs_queue(), name, index);
}

int privilege(const char *user, const char *host, const char *pkg)
{
    return cdb_get_rolebased_privilege(nullptr, user, host, pkg, CDB_ACP_TARGET_PACKAGE, nullptr);
}

int hostname(char *buf, size_t size)
{
    return hm_gethostname(buf, size) == 0 ? 0 : errno;
}

int cluster_status(void **value, uint32_t *size);
void free_status(void **value);

// Items of the cluster status value: node id at 16, node name at 25 (40
// bytes, NUL-padded).
constexpr uint32_t ITEM_NODE_ID = 16, ITEM_NODE_NAME = 25, ITEM_NAME_LEN = 40;

// The configured nodes as membership lists them in this node's cluster
// status entry (one item per configured node): the daemon's own copy of
// the configuration, read without a database connection.
int node_id(const char *name, uint32_t *id)
{
    *id = 0;
    void *value = nullptr;
    uint32_t size = 0;
    if (cluster_status(&value, &size) != 0 || value == nullptr)
        return EIO;
    if (pt_check_received(value, size) == 0 && pt_get_item_size(value) >= ITEM_NODE_NAME + ITEM_NAME_LEN) {
        uint32_t n = pt_get_num_items(value);
        for (uint32_t i = 0; i < n && *id == 0; i++) {
            const char *item = static_cast<const char *>(pt_get_item(value, i));
            if (item != nullptr && strnlen(item + ITEM_NODE_NAME, ITEM_NAME_LEN) < ITEM_NAME_LEN &&
                strcmp(item + ITEM_NODE_NAME, name) == 0)
                *id = hm_get_be32(item + ITEM_NODE_ID);
        }
    }
    free_status(&value);
    return *id != 0 ? 0 : ENOENT;
}

int package_id(const char *name, uint32_t *id)
{
    std::string path = std::string("/pkgs/") + name;
    cl_config_object_set *set = cl_config_lookup(nullptr, path.c_str(), 0, nullptr);
    if (set == nullptr)
        return ENOENT;
    cl_config_object *co = cl_config_first_object(set);
    const void *v = co != nullptr ? cl_config_get_value(co) : nullptr;
    *id = v != nullptr && cl_config_get_value_size(co) >= 4 ? hm_get_be32(v) : 0;
    cl_config_destroy_object_set(set);
    return *id != 0 ? 0 : ENOENT;
}

int get_status(uint32_t node, uint32_t type, const char *name, void **value, uint32_t *size)
{
    void *history = nullptr;
    uint32_t history_size = 0;
    int rc = st_get_status(node, type, name, size, value, &history_size, &history);
    st_free_status(nullptr, &history);
    return rc;
}

int cluster_status(void **value, uint32_t *size)
{
    return get_status(0, ST_CLUSTER, CLUSTER_STATUS_NAME, value, size);
}

void free_status(void **value)
{
    st_free_status(value, nullptr);
}

int status_callback_set(void *key)
{
    return st_set_callback_e(0, ST_CLUSTER, CLUSTER_STATUS_NAME, 0, key, cs_queue(), 0);
}

void status_callback_delete(void)
{
    st_delete_callback_e(0, ST_CLUSTER, CLUSTER_STATUS_NAME, cs_queue(), 0);
}

int safety_on(void) { return cl_safety_time_on(); }
int safety_off(void) { return cl_safety_time_off(); }
int set_reboot(void) { return cl_kepd_set_node_reboot(); }
int set_panic(void) { return cl_kepd_set_node_panic(); }

void (*shutdown_done)(int status) = nullptr;

void shutdown_complete(int status, cld_shutdown_flags *)
{
    if (shutdown_done != nullptr)
        shutdown_done(status);
}

void shutdown(void (*complete)(int status), int force, int detach)
{
    shutdown_done = complete;
    cld_shutdown(shutdown_complete, force, detach);
}

void link_done(cl_chain *chain, cl_chain_link *link)
{
    cl_chain_link_done(chain, link);
}

uint32_t local_node_id(void) { return bc_local_node_id; }

} // namespace

const cs_env cs_default_env = {
    send,         cl_comm_reply, timer_start,         timer_stop,            privilege, hostname,
    node_id,      package_id,    cluster_status,      free_status,           get_status, status_callback_set,
    status_callback_delete,      st_done,             safety_on,             safety_off, set_reboot,
    set_panic,    shutdown,      link_done,           local_node_id,
};
