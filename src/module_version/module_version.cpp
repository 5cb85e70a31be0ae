// Module versions: declarations, the coordinator's query and decision, the
// transaction that stores the configured versions, and the follow step.
#include "module_version/module_version.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "auto_trans/auto_trans.h"
#include "cdb/cdb_callback.h"
#include "cdb/cdb_tree.h"
#include "cdb/cl_config.h"
#include "cdb/cld_config_daemon.h"
#include "cm2/hxcored_cm2.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "statdb/statdb.h"
#include "sync/cl_sync.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_map.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_version.h"
#include "utils/core/passthru.h"

module_version_hooks_t module_version_hooks;
uint32_t module_version_retry_usec = MODULE_VERSION_RETRY_USEC;

#define MDV(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_MDV, __VA_ARGS__)

namespace {

constexpr const char *RETRY_TIMER = "module version retry timer";

struct module_data {
    std::string path;
    std::string supported;
    std::string configured;
    int nodeless_clients = 0;
    std::vector<cl_event_queue *> queues;
    module_version_trans_fn trans_callback = nullptr;
};

struct query_entry {
    std::string path;
    std::string lowest = MODULE_VERSION_UNKNOWN;
    std::string configured;
    uint32_t nodes = 0;
};

struct pending_changes {
    int state = 0;
    int coordinator = 0;
    std::vector<std::pair<std::string, std::string>> changes;
};

std::vector<module_data> module_version_list;
pending_changes pending_config_changes;
cl_event_queue *module_version_event_queue;
bool retry_timer_running;

std::string path_of(const char *id)
{
    if (strcmp(id, MODULE_VERSION_SECURITY_ID) == 0)
        return id;
    return std::string("/module_versions/") + id;
}

module_data *find_module(const std::string &path)
{
    for (auto &m : module_version_list)
        if (m.path == path)
            return &m;
    return nullptr;
}

// ---- the daemon's own services, where no hook replaces them

// The committed value in the node's database (in-daemon lookup).
int daemon_db_get(const char *path, std::string *value)
{
    cl_config_object_set *set = cl_config_lookup(nullptr, path, 0, nullptr);
    if (set == nullptr)
        return errno != 0 ? errno : ENOENT;
    cl_config_object *co = cl_config_first_object(set);
    int size = co != nullptr ? cl_config_get_value_size(co) : 0;
    const void *v = co != nullptr ? cl_config_get_value(co) : nullptr;
    value->assign(v != nullptr && size > 0 ? static_cast<const char *>(v) : "", v != nullptr && size > 0 ? size : 0);
    cl_config_destroy_object_set(set);
    return 0;
}

int daemon_db_watch(const char *name, const char *pattern, cl_event_queue *queue)
{
    return cl_config_create_callback_e(nullptr, name, pattern, CDB_LOOKUP_SUBTREE, 1, nullptr, queue, nullptr);
}

int daemon_trans_begin(cl_event_queue *queue)
{
    return auto_trans_begin_trans_e(queue) == 0 ? 0 : (errno != 0 ? errno : -1);
}

// Updates the object when the database has it, else creates it.
int daemon_trans_set(void *trans, const char *path, const char *value)
{
    auto *h = static_cast<cl_config_handle *>(trans);
    cl_config_object_set *found = cl_config_lookup(h, path, 0, nullptr);
    int size = int(strlen(value)) + 1;
    int rc;
    if (found != nullptr) {
        cl_config_object *co = cl_config_first_object(found);
        cl_config_set_value(co, value, size);
        rc = cl_config_update(h, co, nullptr);
        cl_config_destroy_object_set(found);
    } else {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path);
        cl_config_set_value(co, value, size);
        rc = cl_config_create(h, co, nullptr);
        cl_config_destroy_object(co);
    }
    return rc == 0 ? 0 : (errno != 0 ? errno : -1);
}

int daemon_trans_commit(void *, cl_event_queue *)
{
    auto_trans_commit_trans_e();
    return 0;
}

int db_get(const char *path, std::string *value)
{
    return module_version_hooks.db_get != nullptr ? module_version_hooks.db_get(path, value)
                                                  : daemon_db_get(path, value);
}

std::string read_configured(const std::string &path)
{
    std::string v;
    if (db_get(path.c_str(), &v) != 0)
        return MODULE_VERSION_UNKNOWN;
    return v.c_str(); // up to the stored NUL
}

std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void start_retry_timer()
{
    pending_config_changes.state = 3;
    retry_timer_running = true;
    cl_timer2_start_e(RETRY_TIMER, module_version_retry_usec, module_version_event_queue, nullptr);
}

void stop_retry_timer()
{
    if (retry_timer_running)
        cl_timer2_stop_with_flush(module_version_event_queue, RETRY_TIMER);
    retry_timer_running = false;
}

// ---- the module transaction

void begin_transaction()
{
    MDV(CL_LOG_ACTION, 3, "Beginning module version transaction\n");
    pending_config_changes.state = 1;
    int rc = module_version_hooks.trans_begin != nullptr ? module_version_hooks.trans_begin(module_version_event_queue)
                                                         : daemon_trans_begin(module_version_event_queue);
    if (rc != 0) {
        MDV(CL_LOG_ACTION, 3, "Unable to begin the module version transaction; retrying.\n");
        start_retry_timer();
    }
}

// A transaction that did not happen: the coordinator tries again after
// the retry delay, another node forgets the changes.
void transaction_failed(const char *retry_line)
{
    pending_config_changes.state = 0;
    if (pending_config_changes.coordinator) {
        MDV(CL_LOG_ACTION, 3, "%s", retry_line);
        start_retry_timer();
    } else {
        pending_config_changes.changes.clear();
    }
}

void begin_reply(int result, void *trans)
{
    MDV(CL_LOG_ACTION, 3, "Received AUTO_TRANS_BEGIN_REPLY event.\n");
    if (result != 0) {
        MDV(CL_LOG_ACTION, 3, "Result = %d\n", result);
        transaction_failed("Retrying transaction.\n");
        return;
    }
    MDV(CL_LOG_ACTION, 3, "Committing module version transaction\n");
    for (const auto &c : pending_config_changes.changes) {
        MDV(CL_LOG_ACTION, 2, "Setting configured version for module %s to %s\n", c.first.c_str(), c.second.c_str());
        int rc = module_version_hooks.trans_set != nullptr
                     ? module_version_hooks.trans_set(trans, c.first.c_str(), c.second.c_str())
                     : daemon_trans_set(trans, c.first.c_str(), c.second.c_str());
        CL_CASSERT(NULL, CL_MOD_MDV, rc == 0);
        module_data *m = find_module(c.first);
        if (m != nullptr && m->trans_callback != nullptr) {
            MDV(CL_LOG_ACTION, 2, "Making trans callback for module %s\n", c.first.c_str());
            m->trans_callback(trans, c.second.c_str());
        }
    }
    // A commit refused at once is a failed commit.
    int rc = module_version_hooks.trans_commit != nullptr
                 ? module_version_hooks.trans_commit(trans, module_version_event_queue)
                 : daemon_trans_commit(trans, module_version_event_queue);
    if (rc != 0)
        transaction_failed("module version commit was not successful.  Retrying.\n");
}

void commit_reply(int result)
{
    pending_config_changes.state = 0;
    if (pending_config_changes.coordinator && result != 0) {
        transaction_failed("module version commit was not successful.  Retrying.\n");
        return;
    }
    if (pending_config_changes.coordinator)
        MDV(CL_LOG_ACTION, 3, "Completed module version transaction successfully.\n");
    else
        MDV(CL_LOG_ACTION, 3, "module version no longer coordinator.\n");
    pending_config_changes.changes.clear();
}

void add_change(const std::string &path, const std::string &version)
{
    if (pending_config_changes.state == 0)
        begin_transaction();
    for (auto &c : pending_config_changes.changes) {
        if (c.first == path) {
            c.second = version;
            return;
        }
    }
    pending_config_changes.changes.push_back({path, version});
}

// ---- the cluster status

void status_step(st_request *r)
{
    void *v = r->value;
    bool readable = v != nullptr && pt_check_received(v, r->value_size) == 0 &&
                    pt_get_global_size(v) >= CL_SYNC_CS_COORDINATOR + 4 && pt_get_item_size(v) >= CL_COM_CS_STATUS + 4;
    if (!readable) {
        MDV(CL_LOG_INTERNAL_ERROR, 0, "Ignoring a cluster status that cannot be read\n");
        st_done(r);
        return;
    }
    for (uint32_t i = 0; i < pt_get_num_items(v); i++) {
        auto *it = static_cast<const uint8_t *>(pt_get_item(v, i));
        if (it != nullptr && hm_get_be32(it + CL_COM_CS_STATUS) != 1) {
            MDV(CL_LOG_ACTION, 2, "One of the nodes is down.\n");
            st_done(r);
            return;
        }
    }
    MDV(CL_LOG_ACTION, 2, "All of the nodes are up.\n");
    auto *g = static_cast<const uint8_t *>(pt_get_global(v));
    pending_config_changes.coordinator = hm_get_be32(g + CL_SYNC_CS_COORDINATOR) == bc_local_node_id;
    st_done(r);
    if (pending_config_changes.state == 1)
        return;
    if (pending_config_changes.state == 3) {
        stop_retry_timer();
        pending_config_changes.changes.clear();
        pending_config_changes.state = 0;
    }
    if (!pending_config_changes.coordinator)
        return;
    std::vector<uint8_t> q = module_version_build_query();
    int rc = module_version_hooks.comm_query_all != nullptr
                 ? module_version_hooks.comm_query_all(q.data(), uint32_t(q.size()), module_version_event_queue)
                 : cl_comm_send_e(0, MODULE_VERSION_REMOTE_PORT, nullptr, 0, q.data(), uint32_t(q.size()), 0,
                                  CL_COMM_INCLUDE_LOCAL | 0x02, nullptr, module_version_event_queue);
    if (rc != 0)
        MDV(CL_LOG_ACTION, 1, "Unable to send the module version query (%d)\n", rc);
}

// ---- a query from a peer

int send_reply(const cl_comm_msg_t *m, const std::vector<uint8_t> &data)
{
    if (module_version_hooks.comm_reply != nullptr)
        return module_version_hooks.comm_reply(m, data.data(), uint32_t(data.size()));
    return cl_comm_reply(m, data.data(), uint32_t(data.size()));
}

void answer_query(cl_comm_msg_t *m)
{
    const auto *d = static_cast<const uint8_t *>(m->data);
    std::vector<uint8_t> reply;
    if (d == nullptr || m->data_length < 12) {
        MDV(CL_LOG_EXTERNAL_ERROR, 0, "Module version request of %u bytes from node %u is too short.\n",
            m->data_length, m->node_id);
        reply = module_version_build_error_reply();
    } else {
        uint32_t type = hm_get_be32(d), version = hm_get_be32(d + 4), min_version = hm_get_be32(d + 8);
        if (version != 2 && min_version >= 3) {
            MDV(CL_LOG_ACTION, 1, "Incorrect message version (%d) from our module version peer.\n", int(version));
            reply = module_version_build_error_reply();
        } else if (type == MODULE_VERSION_QUERY_REQ) {
            reply = version == 2 || min_version == 2 ? module_version_build_reply() : module_version_build_old_reply();
        } else {
            MDV(CL_LOG_EXTERNAL_ERROR, 0, "Unknown message type (%d) from our module peer.\n", int(type));
            reply = module_version_build_error_reply();
        }
    }
    int rc = send_reply(m, reply);
    if (rc != 0)
        MDV(CL_LOG_ACTION, 2, "Unable to reply to the module version query of node %u (%d)\n", m->node_id, rc);
    cl_comm_free(&m, 1);
}

// ---- the coordinator's decision

void node_check(std::vector<query_entry> &list, const std::string &path, const std::string &version)
{
    auto e = std::find_if(list.begin(), list.end(), [&](const query_entry &q) { return q.path == path; });
    if (e == list.end()) {
        MDV(CL_LOG_ACTION, 2, "Skipping unknown module %s.\n", path.c_str());
        return;
    }
    if (version == MODULE_VERSION_UNKNOWN) {
        MDV(CL_LOG_ACTION, 2, "Skipping Unknown version for module %s.\n", path.c_str());
        return;
    }
    e->nodes++;
    MDV(CL_LOG_ACTION, 3, "Checking version %s against lowest version for module %s.\n", version.c_str(),
        path.c_str());
    if (e->lowest == MODULE_VERSION_UNKNOWN || version_compare(version.c_str(), e->lowest.c_str()) < 0) {
        e->lowest = version;
        MDV(CL_LOG_ACTION, 1, "Lowest module verion for module %s is now %s.\n", path.c_str(), version.c_str());
    }
}

// One reply into the list: false when it cannot be used (the round ends).
bool read_reply(std::vector<query_entry> &list, const cl_comm_msg_t &r)
{
    const auto *d = static_cast<const uint8_t *>(r.data);
    if (d == nullptr || r.data_length < 8) {
        MDV(CL_LOG_EXTERNAL_ERROR, 0, "Module version reply of %u bytes from node %u is too short.\n", r.data_length,
            r.node_id);
        return false;
    }
    uint32_t type = hm_get_be32(d), version = hm_get_be32(d + 4);
    if (version > 1) {
        if (type != MODULE_VERSION_QUERY_REP)
            return true;
        if (r.data_length < MODULE_VERSION_REPLY_HEADER) {
            MDV(CL_LOG_EXTERNAL_ERROR, 0, "Module version reply of %u bytes from node %u is too short.\n",
                r.data_length, r.node_id);
            return false;
        }
        uint32_t off = hm_get_be32(d + 12), len = hm_get_be32(d + 16);
        if (off > r.data_length || len > r.data_length - off) {
            MDV(CL_LOG_EXTERNAL_ERROR, 0, "Module version reply from node %u reaches beyond its %u bytes.\n",
                r.node_id, r.data_length);
            return false;
        }
        // The reader goes to a NUL: only the received bytes, terminated here.
        std::string text(reinterpret_cast<const char *>(d + off), len);
        cl_map *map = cl_map_unserialize(text.c_str(), text.size());
        if (map == nullptr)
            return false;
        uint32_t n = cl_map_get_uint_value(map, "num_modules");
        for (uint32_t i = 0; i < n && i < 1024; i++) {
            char key_id[48], key_version[48];
            snprintf(key_id, sizeof key_id, "module[%u].module_id", i);
            snprintf(key_version, sizeof key_version, "module[%u].module_version", i);
            const char *id = cl_map_get_value(map, key_id);
            const char *ver = cl_map_get_value(map, key_version);
            if (id != nullptr && ver != nullptr)
                node_check(list, id, ver);
        }
        cl_map_delete(&map);
        return true;
    }
    // An older node: no list, only its security version at byte 16.
    for (auto &e : list) {
        if (e.path != MODULE_VERSION_SECURITY_ID) {
            e.nodes++;
            e.lowest = MODULE_VERSION_LOWEST;
        }
    }
    std::string security;
    if (r.data_length > 16)
        security.assign(reinterpret_cast<const char *>(d + 16), strnlen(reinterpret_cast<const char *>(d + 16),
                                                                        r.data_length - 16));
    node_check(list, MODULE_VERSION_SECURITY_ID, security);
    return true;
}

void decision_step(cl_comm_replies *replies)
{
    if (replies->status != 0) {
        MDV(CL_LOG_ACTION, 2, "Module version query failed (%d); no decision.\n", int(replies->status));
        return;
    }
    std::vector<query_entry> list;
    for (const auto &m : module_version_list)
        list.push_back({m.path, MODULE_VERSION_UNKNOWN, m.configured, 0});
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &r = replies->replies[i];
        if (r.status != 0) {
            MDV(CL_LOG_ACTION, 2, "Node %u answered the module version query with %d; no decision.\n", r.node_id,
                int(r.status));
            return;
        }
        if (!read_reply(list, r))
            return;
    }
    for (auto &e : list) {
        if (e.nodes != replies->num_replies) {
            MDV(CL_LOG_ACTION, 3,
                "check_configured_module_version - Module %s only found on %d of %d nodes.  Using default lowest "
                "version.\n",
                e.path.c_str(), int(e.nodes), int(replies->num_replies));
            e.lowest = MODULE_VERSION_LOWEST;
        }
        MDV(CL_LOG_ACTION, 3, "Checking configured version %s against lowest version %s for module %s.\n",
            e.configured.c_str(), e.lowest.c_str(), e.path.c_str());
        if (e.lowest != e.configured)
            add_change(e.path, e.lowest);
    }
}

// ---- a change of the stored versions

void free_version_event(void *p) { delete static_cast<module_version_event_data *>(p); }

void follow_step()
{
    bool reform = false;
    for (auto &m : module_version_list) {
        std::string now = read_configured(m.path);
        if (now == m.configured)
            continue;
        MDV(CL_LOG_ACTION, 1, "Configured version of module %s changed from %s to %s.\n", m.path.c_str(),
            m.configured.c_str(), now.c_str());
        m.configured = now;
        if (m.nodeless_clients > 0)
            reform = true;
        for (cl_event_queue *q : m.queues) {
            auto *data = new module_version_event_data{};
            snprintf(data->module_id, sizeof data->module_id, "%s", last_component(m.path).c_str());
            snprintf(data->version, sizeof data->version, "%s", now.c_str());
            cl_enqueue_event(q, cl_create_event(CL_MODULE_VERSION_EVENT, data, free_version_event));
        }
    }
    if (reform) {
        MDV(CL_LOG_ACTION, 1, "Module versions changed: asking for a cluster reformation.\n");
        if (module_version_hooks.initiate_reformation != nullptr)
            module_version_hooks.initiate_reformation();
        else
            cl_initiate_cluster_reformation();
    }
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> w, size_t size)
{
    std::vector<uint8_t> out(size, 0);
    size_t i = 0;
    for (uint32_t v : w)
        hm_put_be32(out.data() + 4 * i++, v);
    return out;
}

} // namespace

// ---- codecs

std::vector<uint8_t> module_version_build_query(void)
{
    return words({MODULE_VERSION_QUERY_REQ, 2, 1, 2, 0}, MODULE_VERSION_QUERY_LEN);
}

std::vector<uint8_t> module_version_build_reply(void)
{
    cl_map *map = cl_map_create();
    CL_CASSERT(NULL, CL_MOD_MDV, map != NULL);
    cl_map_set_uint_value(map, "num_modules", uint32_t(module_version_list.size()));
    for (size_t i = 0; i < module_version_list.size(); i++) {
        char key[48];
        snprintf(key, sizeof key, "module[%zu].module_id", i);
        cl_map_set_value(map, key, module_version_list[i].path.c_str());
        snprintf(key, sizeof key, "module[%zu].module_version", i);
        cl_map_set_value(map, key, module_version_list[i].supported.c_str());
    }
    size_t len = 0;
    char *text = cl_map_serialize(map, &len);
    cl_map_delete(&map);
    CL_CASSERT(NULL, CL_MOD_MDV, text != NULL);
    // The length counts the final NUL.
    size_t data_len = strlen(text) + 1;
    std::vector<uint8_t> out =
        words({MODULE_VERSION_QUERY_REP, 2, 2, MODULE_VERSION_REPLY_HEADER, uint32_t(data_len)},
              MODULE_VERSION_REPLY_HEADER + data_len);
    memcpy(out.data() + MODULE_VERSION_REPLY_HEADER, text, data_len);
    free(text);
    (void)len;
    return out;
}

std::vector<uint8_t> module_version_build_old_reply(void)
{
    std::vector<uint8_t> out = words({1, 1, 1, 0}, MODULE_VERSION_OLD_REPLY_LEN);
    memcpy(out.data() + 16, MODULE_VERSION_SECURITY_DEFAULT, sizeof MODULE_VERSION_SECURITY_DEFAULT);
    return out;
}

std::vector<uint8_t> module_version_build_error_reply(void)
{
    return words({1}, MODULE_VERSION_OLD_REPLY_LEN);
}

// ---- declarations and clients

void module_version_set_supported(const char *module_id, const char *version)
{
    std::string v;
    if (version != nullptr) {
        v = version;
    } else {
        // The built-in table (shared with the database's version objects).
        const module_version_row *row = nullptr;
        for (const module_version_row *r = module_version_map; r->module != nullptr; r++)
            if (strcmp(r->module, module_id) == 0)
                row = r;
        if (row == nullptr)
            cl_cassfail(NULL, CL_MOD_MDV, "module_version_map[i].module_id != NULL", HM_FILE, __LINE__);
        v = row->version;
    }
    std::string path = path_of(module_id);
    if (module_data *m = find_module(path)) {
        m->supported = v;
        MDV(CL_LOG_ACTION, 1, "Update module %s with version %s in local list.\n", path.c_str(), v.c_str());
        return;
    }
    module_data m;
    m.path = path;
    m.supported = v;
    m.configured = read_configured(path);
    MDV(CL_LOG_ACTION, 1, "Configured version for new local module %s is %s.\n", path.c_str(), m.configured.c_str());
    module_version_list.push_back(m);
    MDV(CL_LOG_ACTION, 1, "Added new module %s with version %s to local list.\n", path.c_str(), v.c_str());
}

const char *module_version_get_configured(const char *module_id)
{
    module_data *m = find_module(path_of(module_id));
    return m != nullptr ? m->configured.c_str() : nullptr;
}

void module_version_reg_callback(const char *module_id, cl_event_queue *queue)
{
    module_data *m = find_module(path_of(module_id));
    if (m == nullptr)
        return;
    if (queue == nullptr)
        m->nodeless_clients++;
    else if (std::find(m->queues.begin(), m->queues.end(), queue) == m->queues.end())
        m->queues.push_back(queue);
}

void module_version_unreg_callback(const char *module_id, cl_event_queue *queue)
{
    module_data *m = find_module(path_of(module_id));
    if (m == nullptr)
        return;
    if (queue == nullptr) {
        if (m->nodeless_clients > 0)
            m->nodeless_clients--;
    } else {
        m->queues.erase(std::remove(m->queues.begin(), m->queues.end(), queue), m->queues.end());
    }
}

void module_version_reg_trans_callback(const char *module_id, module_version_trans_fn fn)
{
    module_data *module_data = find_module(path_of(module_id));
    CL_CASSERT(NULL, CL_MOD_MDV, NULL != module_data);
    CL_CASSERT(NULL, CL_MOD_MDV, NULL == module_data->trans_callback);
    module_data->trans_callback = fn;
    MDV(CL_LOG_ACTION, 2, "Added trans callback %p for module %s\n", reinterpret_cast<void *>(fn),
        module_data->path.c_str());
}

void module_version_unreg_trans_callback(const char *module_id)
{
    module_data *m = find_module(path_of(module_id));
    if (m == nullptr)
        return;
    m->trans_callback = nullptr;
    MDV(CL_LOG_ACTION, 2, "Deleted trans callback for module %s\n", m->path.c_str());
}

// ---- start, events, end

int module_version_init(void)
{
    const auto &h = module_version_hooks;
    pending_config_changes = pending_changes{};
    module_version_list.clear();
    retry_timer_running = false;
    module_version_event_queue =
        cl_create_event_queue("Module Version Module", module_version_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    CL_CASSERT(NULL, CL_MOD_MDV, module_version_event_queue != NULL);
    int rc = h.comm_bind != nullptr ? h.comm_bind(module_version_event_queue)
                                    : cl_comm_bind_e(0, MODULE_VERSION_REMOTE_PORT, module_version_event_queue);
    if (rc != 0)
        CL_CABORT(CL_MOD_MDV, "Unable to bind to remote communication services.\n");
    rc = h.status_watch != nullptr ? h.status_watch(module_version_event_queue)
                                   : st_set_callback_e(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME, 20,
                                                       nullptr, module_version_event_queue, 0);
    if (rc != 0)
        CL_CABORT(CL_MOD_MDV, "Failed to setup reformation callback\n");
    auto watch = h.db_watch != nullptr ? h.db_watch : daemon_db_watch;
    if (watch("Module Version CDB Callback", "/module_versions", module_version_event_queue) != 0 ||
        watch("Security Version CDB Callback", "/cluster/security", module_version_event_queue) != 0)
        CL_CABORT(CL_MOD_MDV, "Failed to setup configuration object callback\n");
    return 0;
}

void module_version_shutdown(void)
{
    if (module_version_event_queue != nullptr) {
        stop_retry_timer();
        if (module_version_hooks.status_watch == nullptr)
            st_delete_callback_e(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME, module_version_event_queue, 0);
        if (module_version_hooks.db_watch == nullptr)
            for (const char *pattern : {"/module_versions", "/cluster/security"})
                cl_config_delete_callback_e(nullptr, pattern, CDB_LOOKUP_SUBTREE, CDB_CALLBACK_PATH_DELETE_WHEN_IDLE,
                                            nullptr, module_version_event_queue, nullptr);
        cl_delete_event_queue(module_version_event_queue);
        module_version_event_queue = nullptr;
    }
    module_version_list.clear();
    pending_config_changes = pending_changes{};
}

cl_event_queue *module_version_queue(void) { return module_version_event_queue; }

int module_version_trans_state(void) { return pending_config_changes.state; }

std::vector<std::pair<std::string, std::string>> module_version_pending(void) { return pending_config_changes.changes; }

void module_version_event_handler(cl_event *event)
{
    switch (cl_get_event_type(event)) {
    case CL_TIMER2_EVENT:
        retry_timer_running = false;
        begin_transaction();
        break;
    case CL_STATUS_EVENT: {
        auto *r = static_cast<st_request *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        status_step(r);
        break;
    }
    case CL_REMOTE_MSG_EVENT: {
        auto *m = static_cast<cl_comm_msg_t *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        answer_query(m);
        break;
    }
    case CL_REMOTE_REPLY_EVENT:
        decision_step(static_cast<cl_comm_replies *>(cl_get_event(event)));
        break;
    case CL_CONFIG_EVENT:
        follow_step();
        break;
    case CL_AUTO_TRANS_EVENT: {
        const void *r = cl_get_event(event);
        if (r != nullptr && auto_trans_event_get_type(r) == AUTO_TRANS_BEGIN_REPLY)
            begin_reply(auto_trans_event_get_result(r), auto_trans_event_get_trans_info(r));
        else if (r != nullptr && auto_trans_event_get_type(r) == AUTO_TRANS_COMMIT_REPLY)
            commit_reply(auto_trans_event_get_result(r));
        break;
    }
    default:
        MDV(CL_LOG_ACTION, 0, "failed, unexpected event, %s %d\n", __FILE__, __LINE__);
        break;
    }
    cl_delete_event(event);
}
