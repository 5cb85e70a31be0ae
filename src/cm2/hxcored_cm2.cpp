// Membership binding of the cluster daemon: start-up, configuration,
// prepare check, root-disk monitor, start timer, links, change handling and
// the dispatcher of the queue "hxcored_cm2".
#include "cm2/hxcored_cm2.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <strings.h>

#include "cdb/cdb_object.h"
#include "cdb/cl_config.h"
#include "cdb/cl_config_callback.h"
#include "cdb/cdb_event.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_yo_view.h"
#include "daemon/hxcored.h"
#include "gmsg/gmsg.h"
#include "quorum/quorum.h"
#include "statdb/statdb.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/core/cl_var_buf.h"
#include "daemon/cld_kill.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_be.h"
#include "utils/linux/deadman.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/passthru.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

#define LOG(cat, lvl, ...) cl_clog(log, (cat), (lvl), CL_MOD_CLM, __VA_ARGS__)
#define ACT(lvl, ...) LOG(CL_LOG_ACTION, lvl, __VA_ARGS__)
#define EVT(lvl, ...) LOG(CL_LOG_EVENT, lvl, __VA_ARGS__)
#define FATAL(reason) CL_CABORT(CL_MOD_CLM, reason)

#define CLUSTER_CONFIG_OBJECT "/cluster_config"
#define CFS_PKG_OBJECT_NAME "/pkgs/HM-CFS-pkg"
#define CONFIG_CB_NAME "hxcored cm2"

std::vector<hxcored_cm2_node> hxcored_cm2_nodes;
cl_event_queue *hxcored_cm2_events;
std::string hxcored_cm2_cluster_name;
uint32_t hxcored_cm2_cluster_id;
uint32_t hxcored_cm2_member_timeout;
uint32_t hxcored_cm2_auto_start_timeout;
uint32_t hxcored_cm2_start_timeout;
const char *hxcored_cm2_start_timer_name = "auto start timeout";
std::vector<uint32_t> hxcored_cm2_initial_nodes;
int hxcored_cm2_started;
int start_from_running_cluster;
int node_shutting_down;
int rd_monitor_prepare;
int incarnation_validated;
int num_active_members;
hxcored_cm2_quorum_config *quorum_config;
cl_cm2_membership_event *current_membership;
std::vector<cl_cm2_membership_event *> pending_memberships;

namespace {

uint32_t cm_version;
int callbacks_deleted = 1;
bool cluster_name_known;
std::string current_membership_buf;
bool membership_logged;
cl_chain *shutdown_chain;
cl_chain_link *shutdown_link;
cl_event_queue *cm_version_events;

// ---- default services

void d_set_members(uint32_t inc, const uint32_t *ids, uint32_t n) { cl_gmsg_set_members(inc, ids, n, nullptr); }
int d_send_request(const uint32_t *ids, uint32_t n, int want, const void *data, uint32_t len, cl_event_queue *q)
{
    return cl_gmsg_send_request(GMSG_PORT_CM2, ids, n, CL_GMSG_SEND_INCLUDE_LOCAL,
                                want ? CL_GMSG_WANT_REPLIES : CL_GMSG_NO_REPLIES, 0, data, len, want ? q : nullptr,
                                nullptr, nullptr);
}
int d_send_reply(const gmsg_request *req, const void *data, uint32_t len)
{
    return cl_gmsg_send_reply(req, data, len, nullptr);
}
int d_reset(void) { return cl_cm2_reset(nullptr); }
void d_set_incarnation(uint32_t inc) { cl_cm2_set_incarnation(inc, nullptr); }
void d_start_shutdown(void) { cl_cm2_start_shutdown(nullptr); }
uint32_t d_initial_incarnation(uint32_t id) { return cl_cm2_get_initial_incarnation(id, nullptr); }
void d_mutex_clear(int enable)
{
    if (enable)
        cl_quorum_enable_mutex_clear(nullptr);
    else
        cl_quorum_disable_mutex_clear(nullptr);
}
int d_unconfigure(yo *proposed) { return cl_quorum_unconfigure(proposed, nullptr); }
void d_exit(int status) { cld_exit(status); }
void d_timer_start(const char *name, uint32_t usec) { cl_timer2_start_e(name, usec, hxcored_cm2_events, nullptr); }
void d_timer_stop(const char *name) { cl_timer2_stop(name); }

hxcored_cm2_env env_in_force;
bool env_set;

const hxcored_cm2_env &env()
{
    if (!env_set) {
        env_in_force = hxcored_cm2_default_env;
        env_set = true;
    }
    return env_in_force;
}

} // namespace

const hxcored_cm2_env hxcored_cm2_default_env = {
    d_set_members,
    d_send_request,
    d_send_reply,
    d_reset,
    d_set_incarnation,
    d_start_shutdown,
    d_initial_incarnation,
    d_mutex_clear,
    d_unconfigure,
    cl_kepd_query_root_disk_monitor,
    cl_kepd_enable_root_disk_monitor,
    cl_kepd_update_root_disk_monitor,
    cl_kepd_disable_root_disk_monitor,
    cl_record_daemon_start,
    cld_shutdown_services,
    d_exit,
    d_timer_start,
    d_timer_stop,
};

void hxcored_cm2_set_env(const hxcored_cm2_env *e)
{
    env_in_force = e ? *e : hxcored_cm2_default_env;
    env_set = true;
}

namespace {

hxcored_cm2_node *find_node(uint32_t id)
{
    for (auto &n : hxcored_cm2_nodes)
        if (n.id == id)
            return &n;
    return nullptr;
}

bool parse_u32(const char *text, uint32_t *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
    *out = uint32_t(v);
    return true;
}

uint32_t seconds_to_usec(const char *text)
{
    if (text == nullptr)
        return 0;
    double s = atof(text);
    if (!(s > 0))
        return 0;
    double us = std::floor(s * 1000000.0 + 0.5);
    return us >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(us);
}

// The member map of id within map's "members", or none.
yo *member_map(yo *map, uint32_t id)
{
    yo *members = yo_map_get(map, "members");
    if (members == nullptr || !yo_is_list(members))
        return nullptr;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(members)); e; e = cl_list2_next(e)) {
        yo *m = static_cast<yo *>(cl_list2_element_get_data(e));
        uint32_t mid = 0;
        if (yo_is_map(m) && parse_u32(yo_get_string(m, "id"), &mid) && mid == id)
            return m;
    }
    return nullptr;
}

} // namespace

// ---- platform switches ------------------------------------------------------

void cl_cm2_set_long_lived_node(void) { long_lived_node = 1; }
void cl_cm2_set_smart_quorum_test_flag(void) { smart_quorum_testing_in_progress = 1; }

void hxcored_cm2_test_switches(const char *local_name, cl_clogh *log)
{
    const char *v = get_platform_var("SBTEST_LONG_LIVED_NODES");
    if (v != nullptr && *v != '\0') {
        // The switch weakens node resets: say so where the operator sees it.
        ACT(0, "SBTEST_LONG_LIVED_NODES is set (%s): nodes named there are not reset as usual\n", v);
        std::string all(v);
        size_t pos = 0;
        while (pos <= all.size()) {
            size_t us = all.find('_', pos);
            std::string name = all.substr(pos, us == std::string::npos ? std::string::npos : us - pos);
            ACT(0, "Found  long lived node %s.\n", name.c_str());
            if (local_name != nullptr && name == local_name) {
                cl_cm2_set_long_lived_node();
                ACT(0, "Setting this node as long lived node.\n");
                break;
            }
            if (us == std::string::npos)
                break;
            pos = us + 1;
        }
    }
    v = get_platform_var("SMART_QUORUM_TESTING");
    if (v != nullptr && *v != '\0') {
        ACT(0, "SMART_QUORUM_TESTING is set (%s): quorum resets are weakened for testing\n", v);
        if (strcasecmp(v, "true") == 0)
            cl_cm2_set_smart_quorum_test_flag();
    }
}

// ---- configuration ------------------------------------------------------------

namespace {

void quorum_config_delete(cl_clogh *log)
{
    if (quorum_config == nullptr)
        return;
    for (const auto &a : quorum_config->addresses) {
        st_delete(0, ST_QUORUM_SERVER, a.c_str());
        ACT(1, "No longer monitoring status for quorum server at %s\n", a.c_str());
    }
    for (const auto &d : quorum_config->devices) {
        uint32_t type = !d.vg ? ST_LOCK_LUN : d.order == 1 ? ST_LOCK_DISK1 : ST_LOCK_DISK2;
        st_delete(0, type, d.name.c_str());
        ACT(1, "No longer monitoring status for disk %s\n", d.name.c_str());
    }
    delete quorum_config;
    quorum_config = nullptr;
}

// Builds the quorum device bookkeeping from map and creates the entries.
void load_quorum_config_with_sdb_create(yo *map, uint32_t local_id, cl_clogh *log)
{
    if (quorum_config != nullptr)
        return;
    auto *qc = new hxcored_cm2_quorum_config;
    const char *method = yo_get_string(map, "quorum_method");
    qc->method = method ? method : "";
    if (qc->method == "server") {
        const char *s = yo_get_string(map, "quorum_server");
        qc->server = s ? s : "";
        yo *addrs = yo_map_get(map, "quorum_ip_addresses");
        if (addrs && yo_is_list(addrs))
            for (cl_list2_element *e = cl_list2_first(yo_get_list(addrs)); e; e = cl_list2_next(e)) {
                yo *a = static_cast<yo *>(cl_list2_element_get_data(e));
                if (yo_is_string(a) && yo_string_get(a))
                    qc->addresses.push_back(yo_string_get(a));
            }
    } else if (qc->method == "lvm" || qc->method == "lun") {
        yo *me = member_map(map, local_id);
        yo *paths = me ? yo_map_get(me, "quorum_disk_paths") : nullptr;
        if (paths && yo_is_list(paths))
            for (cl_list2_element *e = cl_list2_first(yo_get_list(paths)); e; e = cl_list2_next(e)) {
                yo *p = static_cast<yo *>(cl_list2_element_get_data(e));
                const char *name = yo_is_map(p) ? yo_get_string(p, "name") : nullptr;
                if (name == nullptr)
                    continue;
                hxcored_cm2_lock_device d{name, 0, yo_map_get(p, "vg_name") != nullptr};
                if (d.vg) {
                    const char *o = yo_get_string(p, "order");
                    d.order = o ? uint32_t(atoi(o)) : 0;
                }
                qc->devices.push_back(d);
            }
    }
    quorum_config = qc;
    for (const auto &a : qc->addresses) {
        int ret = st_create(0, ST_QUORUM_SERVER, a.c_str());
        CL_CASSERT(log, CL_MOD_CLM, 0 == ret || EEXIST == ret);
        ACT(1, "Monitoring status for quorum server at %s\n", a.c_str());
    }
    for (const auto &d : qc->devices) {
        uint32_t type = !d.vg ? ST_LOCK_LUN : d.order == 1 ? ST_LOCK_DISK1 : ST_LOCK_DISK2;
        int ret = st_create(0, type, d.name.c_str());
        CL_CASSERT(log, CL_MOD_CLM, 0 == ret || EEXIST == ret);
        ACT(1, "Monitoring status for disk %s\n", d.name.c_str());
    }
}

void configure_members(yo *map)
{
    std::vector<hxcored_cm2_node> fresh;
    yo *members = yo_map_get(map, "members");
    if (members && yo_is_list(members))
        for (cl_list2_element *e = cl_list2_first(yo_get_list(members)); e; e = cl_list2_next(e)) {
            yo *m = static_cast<yo *>(cl_list2_element_get_data(e));
            const char *name = yo_is_map(m) ? yo_get_string(m, "name") : nullptr;
            uint32_t id = 0;
            if (name == nullptr || !parse_u32(yo_get_string(m, "id"), &id) || id == 0)
                continue; // membership refuses such a map; nothing to publish for it
            hxcored_cm2_node n{id, name, 0, 0};
            for (const auto &old : hxcored_cm2_nodes)
                if (old.name == n.name) {
                    n.shutdown_state = old.shutdown_state;
                    n.initial_incarnation = old.initial_incarnation;
                }
            fresh.push_back(n);
        }
    hxcored_cm2_nodes = std::move(fresh);
}

} // namespace

void hxcored_cm2_load_map(yo *map, uint32_t local_id, cl_clogh *log)
{
    load_quorum_config_with_sdb_create(map, local_id, log);
    configure_members(map);
    const char *name = yo_get_string(map, "cluster_name");
    hxcored_cm2_cluster_name = name ? name : "";
    uint32_t id = 0;
    hxcored_cm2_cluster_id = parse_u32(yo_get_string(map, "cluster_id"), &id) ? id : 0;
    hxcored_cm2_auto_start_timeout = seconds_to_usec(yo_get_string(map, "autostart_timeout"));
    hxcored_cm2_member_timeout = seconds_to_usec(yo_get_string(map, "member_timeout"));
}

int cl_root_disk_monitor_configure(yo *map, uint32_t local_id, cl_clogh *)
{
    const char *rdm = yo_get_string(map, "root_disk_monitor");
    if (rdm == nullptr)
        return 0;
    enum { NOTHING, DISABLE, ENABLE, UPDATE, FAILURE } op = NOTHING;
    if (strcmp(rdm, "false") == 0)
        op = DISABLE;
    yo *excl = yo_map_get(map, "root_disk_monitor_exclude_nodes");
    if (op == NOTHING && excl != nullptr) {
        yo *me = member_map(map, local_id);
        const char *my_name = me ? yo_get_string(me, "name") : nullptr;
        if (my_name && yo_is_list(excl))
            for (cl_list2_element *e = cl_list2_first(yo_get_list(excl)); e; e = cl_list2_next(e)) {
                yo *s = static_cast<yo *>(cl_list2_element_get_data(e));
                if (yo_is_string(s) && yo_string_get(s) && strcmp(yo_string_get(s), my_name) == 0)
                    op = DISABLE;
            }
    }
    uint32_t interval = 0;
    if (op == NOTHING) {
        const char *iv = yo_get_string(map, "root_disk_monitor_interval");
        double us = (iv ? atof(iv) : 0.0) * 1000000.0;
        interval = us > 0 && us < 4294967295.0 ? uint32_t(us) : 0;
        kepd_root_disk_status st{};
        if (env().rd_query(&st) != 0)
            op = FAILURE;
        else if (st.monitoring && uint64_t(st.interval) * 1000000u == interval)
            op = NOTHING;
        else if (st.monitoring)
            op = UPDATE;
        else
            op = ENABLE;
    }
    switch (op) {
    case NOTHING:
        return 0;
    case DISABLE:
        return env().rd_disable();
    case ENABLE:
        return env().rd_enable(interval / 1000000);
    case UPDATE:
        return env().rd_update(interval / 1000000);
    default:
        return 1;
    }
}

namespace {

void configure(cl_clogh *log)
{
    if (cl_cm2_is_shutdown_completed())
        return;
    cl_config_handle *h = nullptr;
    yo *cluster = nullptr;
    if (cl_config_connect(nullptr, &h, 1, nullptr, log) == 0 && h != nullptr) {
        cluster = cf_get_cluster_yo(h, log);
        cl_config_object_set *cfs = cl_config_lookup(h, CFS_PKG_OBJECT_NAME, 0, nullptr);
        if (cfs != nullptr && cluster != nullptr) {
            ACT(2, "Setting CFS configured in map\n");
            yo_map_set(cluster, "cfs_configured", yo_string_create("true"));
        }
        if (cfs)
            cl_config_destroy_object_set(cfs);
        cl_config_disconnect(&h, log);
    }
    if (cluster == nullptr) {
        // The stored map is outside input: at start the daemon cannot run
        // without it; later the configuration in force stays.
        LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to read the cluster configuration from the configuration database\n");
        if (!cluster_name_known)
            env().exit_process(1);
        return;
    }
    uint32_t local_id = bc_local_node_id;
    // The stored map is read as outside input too: a map membership cannot
    // run on ends the start with a line; later the configuration in force
    // stays.
    yo *members = yo_map_get(cluster, "members");
    if (members == nullptr || !yo_is_list(members) || member_map(cluster, local_id) == nullptr ||
        seconds_to_usec(yo_get_string(cluster, "member_timeout")) == 0 ||
        cl_quorum_check_config(cluster, local_id, log) != 0) {
        LOG(CL_LOG_INTERNAL_ERROR, 0,
            "The stored cluster configuration cannot be used by membership (members, member timeout or quorum)\n");
        yo_delete(&cluster);
        if (!cluster_name_known)
            env().exit_process(1);
        return;
    }
    hxcored_cm2_load_map(cluster, local_id, log);
    if (quorum_config && quorum_config->method == "server") {
        double t = double(int32_t(cl_cm2_get_quorum_acquisition(cluster, log))) / 1000000.0;
        yo_set_double(cluster, "quorum_timeout", t);
    }
    cl_gmsg_configure(cluster, local_id, log);
    int qrc = cl_quorum_configure(cluster, local_id, log);
    int crc = cl_cm2_configure(cluster, local_id, log);
    if (!cluster_name_known && (qrc == EINVAL || qrc == ENODEV || crc != 0)) {
        LOG(CL_LOG_INTERNAL_ERROR, 0, "The stored cluster configuration cannot be used by membership\n");
        yo_delete(&cluster);
        env().exit_process(1);
        return;
    }
    // Ratios that leave the survivors of a lost member no room for a
    // software reset before their own deadline would have one member's loss
    // reset the whole cluster: the start is refused with one line.
    char room[512];
    if (crc == 0 && cm2_check_reset_room(room, sizeof room) != 0) {
        LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s", room);
        if (!cluster_name_known) {
            yo_delete(&cluster);
            env().exit_process(1);
            return;
        }
    }
    if (!rd_monitor_prepare)
        cl_root_disk_monitor_configure(cluster, local_id, log);
    ACT(2, "hxcored_cm2 found: auto_start_timeout %u, member_timeout %u, hang threshhold %u usec\n",
        hxcored_cm2_auto_start_timeout, hxcored_cm2_member_timeout, cl_cm2_get_amt_value());
    cl_timer2_set_hang_threshhold(cl_cm2_get_amt_value());
    const char *oqc = yo_get_string(cluster, "online_quorum_changes");
    if (cluster_name_known && oqc && strcmp(oqc, "true") == 0) {
        ACT(0, "Online config - Successfully modified quorum configuration\n");
        if (cl_cm2_is_cluster_stable() && num_active_members > 1)
            env().quorum_mutex_clear(1);
    }
    cluster_name_known = true;
    yo_delete(&cluster);
}

} // namespace

int prepare_configure(yo *proposed, cl_clogh *log)
{
    // A proposed map is outside input: what cannot be used is refused.
    const char *oqc = yo_get_string(proposed, "online_quorum_changes");
    if (oqc == nullptr) {
        ACT(0, "Configuration change denied: the proposed cluster configuration has no online_quorum_changes\n");
        return 1;
    }
    if (strcmp(oqc, "true") != 0) {
        ACT(3, "Quorum modification is set to FALSE\n");
    } else {
        ACT(1, "Modifying quorum configuration\n");
        if (quorum_config != nullptr)
            for (const auto &d : quorum_config->devices)
                if (quorum_config->method == "lvm" && d.vg && d.order != 1 && d.order != 2) {
                    ACT(0, "Configuration change denied: lock disk %s has order %u\n", d.name.c_str(), d.order);
                    return 1;
                }
        if (env().quorum_unconfigure(proposed) != 0) {
            ACT(0, "Configuration change denied: quorum is in use\n");
            return 1;
        }
        quorum_config_delete(log);
    }
    rd_monitor_prepare = 1;
    if (cl_root_disk_monitor_configure(proposed, bc_local_node_id, log) != 0) {
        ACT(0, "Configuration change denied: Root Disk Monitor operation failed.\n");
        return 1;
    }
    return 0;
}

namespace {

// 0 accepts the change, 16 refuses it.
int prepare_config_handler(cl_config_event *ev, cl_clogh *log)
{
    for (cdb_conf_op *op = cl_config_first_operation(ev); op; op = cl_config_next_operation(op)) {
        cl_config_object *obj = nullptr;
        cl_config_get_object1(op, &obj);
        const char *name = obj ? cl_config_get_name(obj) : nullptr;
        if (name != nullptr && strcmp(name, CLUSTER_CONFIG_OBJECT) == 0) {
            cl_config_object *upd = nullptr;
            if (!cl_config_is_update(op, &upd) || upd == nullptr) {
                ACT(0, "Configuration change denied: %s may only be updated\n", CLUSTER_CONFIG_OBJECT);
                return 16;
            }
            const char *text = static_cast<const char *>(cl_config_get_value(upd));
            int size = cl_config_get_value_size(upd);
            yo *map = text && size > 0 ? yo_unserialize(text, size_t(size)) : nullptr;
            if (map == nullptr || !yo_is_map(map)) {
                ACT(0, "Configuration change denied: the proposed cluster configuration cannot be read\n");
                yo_delete(&map);
                return 16;
            }
            if (cl_quorum_check_config(map, bc_local_node_id, log) != 0) {
                ACT(0, "Configuration change denied: the proposed quorum configuration is refused\n");
                yo_delete(&map);
                return 16;
            }
            int r = prepare_configure(map, log);
            yo_delete(&map);
            if (r != 0)
                return 16;
        } else if (name == nullptr || strcmp(name, CFS_PKG_OBJECT_NAME) != 0) {
            ACT(0, "Configuration change of %s ignored by membership\n", name ? name : "(none)");
        }
    }
    return 0;
}

} // namespace

void hxcored_cm2_config_event(cl_config_event *ev, cl_clogh *log)
{
    int result = 0;
    if (cl_config_is_prepare(ev)) {
        if (!node_shutting_down)
            result = prepare_config_handler(ev, log);
    } else if (cl_config_is_commit(ev) || cl_config_is_rollback(ev)) {
        configure(log);
    }
    ev->result = result;
    cdb_db_event_done(ev);
}

// ---- start ----------------------------------------------------------------------

void initialize_for_start(char **names, int count, cl_clogh *log)
{
    ACT(2, "%d nodes passed in for cm2 start\n", count);
    hxcored_cm2_initial_nodes.clear();
    if (count > 0) {
        for (int i = 0; i < count; i++) {
            const hxcored_cm2_node *found = nullptr;
            for (const auto &n : hxcored_cm2_nodes)
                if (n.name == names[i])
                    found = &n;
            if (found == nullptr) {
                LOG(CL_LOG_INTERNAL_ERROR, 0, "Configuration problem: node %s is not in the cluster configuration file\n",
                    names[i]);
                env().exit_process(1);
                return;
            }
            hxcored_cm2_initial_nodes.push_back(found->id);
        }
        uint32_t sum = cl_cm2_get_quiescence_timeout(nullptr, log) + hxcored_cm2_member_timeout;
        hxcored_cm2_start_timeout = sum > 60000000u ? sum : 60000000u;
        hxcored_cm2_start_timer_name = "manual start timeout";
    } else {
        for (const auto &n : hxcored_cm2_nodes)
            hxcored_cm2_initial_nodes.push_back(n.id);
        hxcored_cm2_start_timeout = hxcored_cm2_auto_start_timeout;
        hxcored_cm2_start_timer_name = "auto start timeout";
    }
    CL_CASSERT(log, CL_MOD_CLM, !hxcored_cm2_initial_nodes.empty());
    ACT(2, "%s: %u microseconds\n", hxcored_cm2_start_timer_name, hxcored_cm2_start_timeout);
}

namespace {

// Status entries are checked against the configured nodes; inside the
// daemon the summary comes from the in-memory database.
int daemon_node_summary(clm_cluster **out, int flags, cl_clogh *log)
{
    cl_config_handle *h = nullptr;
    int rc = cl_config_connect(nullptr, &h, 1, nullptr, log);
    if (rc != 0 || h == nullptr)
        return rc != 0 ? rc : -1;
    rc = clm_get_cluster_info(h, out, flags, log);
    cl_config_disconnect(&h, log);
    return rc;
}

void cm2_kill(uint32_t node_id, int reason, const char *text) { cld_kill(node_id, reason, text); }
void cm2_failfast(const char *text) { cld_kill_failfast(text); }

} // namespace

void hxcored_cm2_init(char **nodes, int count, int safety_time, int configure_flag, cl_clogh *log)
{
    ACT(2, "hxcored_cm2_init: %d nodes, safety_time %d\n", count, safety_time);
    initalize_cm2_ratios_from_env(log);
    hxcored_cm2_test_switches(bc_local_node_name, log);
    hxcored_cm2_events = cl_create_event_queue("hxcored_cm2", hxcored_cm2_event_handler, CL_EVENT_QUEUE_HI_PRIORITY);
    CL_CASSERT(log, CL_MOD_CLM, hxcored_cm2_events != nullptr);
    hxcored_cm2_nodes.clear();
    pending_memberships.clear();

    cl_gmsg_init(log);
    cl_quorum_init(log);
    cl_cm2_init(log);
    static const cm2_kill_hooks kh = {cm2_kill, cm2_failfast};
    cm2_set_kill_hooks(&kh);

    cl_gmsg_bind(GMSG_PORT_CM2, "hxcored cm2", hxcored_cm2_events, hxcored_cm2_events, log);
    cl_gmsg_state_subscribe(hxcored_cm2_events, nullptr, log);
    cl_quorum_subscribe(hxcored_cm2_events, nullptr, log);
    cl_cm2_subscribe(hxcored_cm2_events, nullptr, log);

    if (configure_flag)
        configure(log);
    initialize_for_start(nodes, count, log);
    create_and_init_status(log);
    cld_kill_init();
    if (!start_from_running_cluster)
        cl_check_daemon_start_record();

    cl_config_handle *h = nullptr;
    int ret = cl_config_connect(nullptr, &h, 1, nullptr, log);
    CL_CASSERT(log, CL_MOD_CLM, ret == 0);
    ret = cld_hooks.config_create_callback_e(h, CONFIG_CB_NAME, CLUSTER_CONFIG_OBJECT, 0, 1, nullptr,
                                             hxcored_cm2_events, log);
    CL_CASSERT(log, CL_MOD_CLM, ret == 0);
    ret = cld_hooks.config_create_callback_e(h, CONFIG_CB_NAME, CFS_PKG_OBJECT_NAME, 0, 1, nullptr,
                                             hxcored_cm2_events, log);
    CL_CASSERT(log, CL_MOD_CLM, ret == 0);
    callbacks_deleted = 0;
    cl_config_disconnect(&h, log);

    if (safety_time) {
        ACT(1, "Leaving safety time on\n");
    } else {
        ACT(1, "Turning off safety time\n");
        cl_kepd_set_safety_off();
    }
}

void hxcored_cm2_start(cl_chain *chain, cl_chain_link *link, void *)
{
    cl_clogh *log = nullptr;
    cl_set_log_to_kernel(1);
    cl_timer2_hang_subscribe(hxcored_cm2_events);
    ACT(2, "Starting %s timer: %u microseconds\n", hxcored_cm2_start_timer_name, hxcored_cm2_start_timeout);
    env().timer_start(hxcored_cm2_start_timer_name, hxcored_cm2_start_timeout);
    cl_list2 *ids = cl_list2_create();
    for (uint32_t id : hxcored_cm2_initial_nodes)
        cl_list2_element_create(ids, CL_QUORUM_ID_PTR(id));
    cl_quorum_start(ids, log);
    cl_list2_delete(&ids);
    cl_cm2_start(log);
    hxcored_cm2_started = 1;
    hxcored_cm2_initial_nodes.clear();
    if (chain)
        cl_chain_link_done(chain, link);
}

void hxcored_cm2_shutdown(cl_chain *chain, cl_chain_link *link, void *)
{
    cl_clogh *log = nullptr;
    shutdown_chain = chain;
    shutdown_link = link;
    // Both callbacks go before the queue may be deleted, so that no change
    // event reaches a freed queue.
    cl_config_handle *h = nullptr;
    int busy = 0;
    if (cl_config_connect(nullptr, &h, 1, nullptr, log) == 0 && h != nullptr) {
        for (const char *path : {CLUSTER_CONFIG_OBJECT, CFS_PKG_OBJECT_NAME}) {
            int ret = cld_hooks.config_delete_callback_e(h, path, 0, 0, nullptr, hxcored_cm2_events, log);
            CL_CASSERT(log, CL_MOD_CLM, 0 == ret || EBUSY == ret || ENOENT == ret);
            if (ret == EBUSY)
                busy = 1;
        }
        cl_config_disconnect(&h, log);
    }
    callbacks_deleted = busy ? 0 : 1;
    cl_record_daemon_stop();
    if (current_membership)
        current_membership->state = CL_CM2_REFORMING;
    hxcored_cm2_node *me = find_node(bc_local_node_id);
    CL_CASSERT(log, CL_MOD_CLM, NULL != me);
    me->shutdown_state = CM2_NODE_HALTING;
    node_shutting_down = 1;
    set_cm_status(current_membership, log);
    if (send_shutdown(log) != 1)
        env().cm2_start_shutdown();
}

namespace {

void delete_queue(const char *, void *)
{
    if (hxcored_cm2_events != nullptr)
        cl_delete_event_queue(hxcored_cm2_events);
    hxcored_cm2_events = nullptr;
}

void finish_shutdown(cl_clogh *log)
{
    cl_gmsg_state_unsubscribe(hxcored_cm2_events, nullptr, log);
    cl_quorum_unsubscribe(hxcored_cm2_events, nullptr, log);
    cl_cm2_unsubscribe(hxcored_cm2_events, nullptr);
    cl_timer2_hang_unsubscribe(hxcored_cm2_events);
    cl_quorum_shutdown(log);
    cl_gmsg_unbind(GMSG_PORT_CM2, log);
    env().timer_stop(hxcored_cm2_start_timer_name);
    // Only with both configuration callbacks gone may the queue go; this
    // runs inside its own handler, so it goes from the next timer check.
    if (callbacks_deleted)
        cl_timer2_start("hxcored_cm2 queue", 0, delete_queue, nullptr);
    hxcored_cm2_nodes.clear();
    hxcored_cm2_cluster_name.clear();
    cld_complete_link(shutdown_chain, shutdown_link);
}

} // namespace

int hxcored_cm2_reform(void)
{
    if (!hxcored_cm2_started)
        return 0;
    return env().cm2_reset();
}

// ---- change handling -----------------------------------------------------------

void new_membership(cl_cm2_membership_event *m, cl_clogh *log)
{
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    cl_cm2_membership_event_to_string(m, &vb);
    std::string text = vb.buf ? vb.buf : "";
    cl_free_var_buf(&vb);
    if (!membership_logged || text != current_membership_buf) {
        current_membership_buf = text;
        membership_logged = true;
        ACT(0, "Membership: %s\n", text.c_str());
    }
    switch (m->state) {
    case CL_CM2_FORMED: {
        pending_memberships.push_back(m);
        std::vector<uint32_t> ids;
        for (cl_list2_element *e = cl_list2_first(m->active_member_ids); e; e = cl_list2_next(e))
            ids.push_back(CL_QUORUM_ID(cl_list2_element_get_data(e)));
        env().gmsg_set_members(m->incarnation, ids.data(), uint32_t(ids.size()));
        num_active_members = int(ids.size());
        if (num_active_members >= 2)
            env().quorum_mutex_clear(1);
        break;
    }
    case CL_CM2_REFORMING:
        set_cm_status(m, log);
        cl_cm2_delete_membership_event(m);
        env().quorum_mutex_clear(0);
        break;
    case CL_CM2_HALTED:
        cl_cm2_delete_membership_event(m);
        finish_shutdown(log);
        break;
    default:
        FATAL("Wrong Cluster Membership Protocol state");
    }
}

uint32_t get_sdb_incarnation(cl_clogh *log)
{
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    uint32_t inc = 0;
    if (st_get_status(0, CM2_STATUS_TYPE, CLUSTER_STATUS_NAME, &size, &value, &hsize, &history) == 0 && value) {
        void *g = pt_check_received(value, size) == 0 ? pt_get_global(value) : nullptr;
        if (g && pt_get_global_size(value) >= CS_GLOBAL_SIZE)
            inc = hm_get_be32(static_cast<uint8_t *>(g) + CS_G_INCARNATION);
    }
    st_free_status(&value, &history);
    ACT(3, "Found incarnation %u\n", inc);
    return inc;
}

int is_incarnation_validated(uint32_t incarnation, cl_clogh *log)
{
    if (!incarnation_validated) {
        if (get_sdb_incarnation(log) < incarnation)
            incarnation_validated = 1;
        return incarnation_validated;
    }
    CL_CASSERT(log, CL_MOD_CLM, incarnation > get_sdb_incarnation(log));
    return 1;
}

void log_membership_change(const cl_cm2_membership_event *m, cl_clogh *log)
{
    std::string members, leavers;
    char buf[512];
    for (const auto &n : hxcored_cm2_nodes)
        if (n.id == m->coordinator) {
            CL_CASSERT(log, CL_MOD_CLM, 1 == cl_cm2_is_member_active(m, n.id));
            snprintf(buf, sizeof buf, " %s(id=%d)", n.name.c_str(), int(n.id));
            members += buf;
        }
    for (const auto &n : hxcored_cm2_nodes) {
        if (n.id == m->coordinator)
            continue;
        if (cl_cm2_is_member_active(m, n.id)) {
            snprintf(buf, sizeof buf, ", %s(id=%d)", n.name.c_str(), int(n.id));
            members += buf;
        } else if (n.initial_incarnation != 0) {
            snprintf(buf, sizeof buf, " %s(id=%d),", n.name.c_str(), int(n.id));
            leavers += buf;
            ACT(3, "Node %s shutdown state is %d\n", n.name.c_str(), int(n.shutdown_state));
            if (n.shutdown_state != CM2_NODE_HALTING)
                LOG(CL_LOG_EXTERNAL_ERROR, 2, "Detected failure event for node %s\n", n.name.c_str());
        }
    }
    if (!leavers.empty())
        ACT(0, "The following node(s)%s left the cluster.\n", leavers.c_str());
    ACT(0, "%d nodes have formed a new cluster, sequence #%d\n", cl_list2_size(m->active_member_ids),
        int(m->incarnation));
    ACT(0, "The new active cluster membership is:%s\n", members.c_str());
}

void gmsg_ready(uint32_t incarnation, cl_clogh *log)
{
    env().timer_stop(hxcored_cm2_start_timer_name);
    for (;;) {
        size_t i = 0;
        while (i < pending_memberships.size() && pending_memberships[i]->incarnation > incarnation)
            i++;
        if (i == pending_memberships.size())
            return;
        cl_cm2_membership_event *m = pending_memberships[i];
        pending_memberships.erase(pending_memberships.begin() + long(i));
        if (m->incarnation < incarnation) {
            cl_cm2_delete_membership_event(m);
            continue;
        }
        if (current_membership == nullptr && !start_from_running_cluster)
            env().record_daemon_start();
        if (is_incarnation_validated(m->incarnation, log)) {
            log_membership_change(m, log);
            set_cluster_status(m, log);
            set_cm_status(m, log);
        } else {
            env().cm2_set_incarnation(get_sdb_incarnation(log) + 1);
        }
        if (current_membership)
            cl_cm2_delete_membership_event(current_membership);
        current_membership = m;
    }
}

void gmsg_error(uint32_t, cl_clogh *) { env().cm2_reset(); }

namespace {

const char *active_ids(const cl_cm2_membership_event *m, std::vector<uint32_t> *ids)
{
    for (cl_list2_element *e = cl_list2_first(m->active_member_ids); e; e = cl_list2_next(e))
        ids->push_back(CL_QUORUM_ID(cl_list2_element_get_data(e)));
    return nullptr;
}

void encode_msg(uint32_t type, uint8_t out[HXCORED_CM2_MSG_LEN])
{
    hm_put_be32(out, 1);
    hm_put_be32(out + 4, 1);
    hm_put_be32(out + 8, type);
    hm_put_be32(out + 12, 0);
}

} // namespace

int send_shutdown(cl_clogh *log)
{
    if (current_membership == nullptr || cl_list2_size(current_membership->active_member_ids) <= 1)
        return 2;
    ACT(3, "Broadcasting shutdown message\n");
    std::vector<uint32_t> ids;
    active_ids(current_membership, &ids);
    uint8_t msg[HXCORED_CM2_MSG_LEN];
    encode_msg(HXCORED_CM2_MSG_SHUTDOWN, msg);
    if (env().gmsg_send_request(ids.data(), uint32_t(ids.size()), 1, msg, sizeof msg, hxcored_cm2_events) != 0) {
        int err = errno;
        ACT(0, "Failed to send shutdown message: %s\n", cl_strerror(err));
        return 2;
    }
    return 1;
}

void send_root_disk_health(cl_clogh *log, int healthy)
{
    if (current_membership == nullptr || cl_list2_size(current_membership->active_member_ids) <= 1)
        return;
    ACT(3, "Broadcasting root disk health status\n");
    if (healthy)
        return;
    std::vector<uint32_t> ids;
    active_ids(current_membership, &ids);
    uint8_t msg[HXCORED_CM2_MSG_LEN];
    encode_msg(HXCORED_CM2_MSG_ROOT_DISK, msg);
    if (env().gmsg_send_request(ids.data(), uint32_t(ids.size()), 0, msg, sizeof msg, nullptr) != 0) {
        int err = errno;
        ACT(0, "Failed to send message: %s\n", cl_strerror(err));
    }
}

void hxcored_cm2_node_message(gmsg_request *req, cl_clogh *log)
{
    hxcored_cm2_node *n = find_node(req->sender);
    if (n == nullptr) {
        ACT(3, "Message from unknown node %u\n", req->sender);
    } else if (req->data == nullptr || req->data_length < HXCORED_CM2_MSG_LEN) {
        ACT(0, "Dropping a membership node message of %u bytes from node %u\n", req->data_length, req->sender);
    } else {
        uint32_t type = hm_get_be32(static_cast<uint8_t *>(req->data) + 8);
        if (type == HXCORED_CM2_MSG_SHUTDOWN) {
            n->shutdown_state = CM2_NODE_HALTING;
            ACT(3, "Node %s is halting\n", n->name.c_str());
            uint8_t msg[HXCORED_CM2_MSG_LEN];
            encode_msg(HXCORED_CM2_MSG_SHUTDOWN_ACK, msg);
            if (env().gmsg_send_reply(req, msg, sizeof msg) != 0) {
                int err = errno;
                ACT(3, "Failed to send shutdown ack: %s\n", cl_strerror(err));
            }
        } else if (type == HXCORED_CM2_MSG_ROOT_DISK) {
            ACT(0, "ERROR: Root Disk failure detected for node %s\n", n->name.c_str());
        } else {
            ACT(3, "Unknown message %u from node %u\n", type, req->sender);
        }
    }
    cl_gmsg_delete_request(&req);
}

void handle_timer_event(const char *name, uint32_t lateness, cl_clogh *log)
{
    if (name != nullptr && strcmp(name, hxcored_cm2_start_timer_name) == 0) {
        if (strcmp(hxcored_cm2_start_timer_name, "auto start timeout") == 0)
            EVT(0, "Cluster formation failed. Reason: Ran out of time for automatically joining a cluster. Unable to "
                   "contact all nodes in the cluster, thus it is not possible to join the cluster at this time. If "
                   "the cluster is not running, use the hxclusterup command to start it. If the cluster is running "
                   "on other nodes, verify this node's ability to send messages to the other nodes, then re-issue "
                   "the hxnodeup command.\n");
        else
            EVT(0, "Cluster formation failed Reason: Ran out of time for manually starting the cluster.\n");
        env().shutdown_services();
        return;
    }
    if (!hxcored_cm2_started)
        return;
    if (lateness > cl_cm2_get_amt_value())
        EVT(0,
            "Warning: hxcored was unable to run for the last %.1f seconds.  Consult the Managing Hexmoor manual for "
            "guidance on setting MEMBER_TIMEOUT, and information on hxcored.",
            double(lateness) / 1e6);
    if (lateness > cl_cm2_get_health_timeout())
        EVT(0, "This node is at risk of being evicted from the running cluster.  Increase MEMBER_TIMEOUT.\n");
}

void hxcored_cm2_quorum_event(const cl_quorum_event *q, cl_clogh *log)
{
    if (q->state != CL_QUORUM_UNUSABLE && q->state != CL_QUORUM_USABLE && q->state != CL_QUORUM_FAILED)
        return;
    if (q->source == nullptr) {
        ACT(2, "Quorum request interrupted by online configuration\n");
    } else if (strcmp(q->source, "server") == 0) {
        set_qs_status(q, log);
    } else if (strcmp(q->source, "lun") == 0 || strcmp(q->source, "lvm") == 0) {
        set_dl_status(q, log);
    } else {
        FATAL("Unexpected quorum method");
    }
}

void hxcored_cm2_event_handler(cl_event *event)
{
    cl_clogh *log = nullptr;
    switch (cl_get_event_type(event)) {
    case CL_TIMER2_EVENT: {
        auto *t = static_cast<cl_timer2_event *>(cl_get_event(event));
        handle_timer_event(t->name, t->lateness, log);
        break;
    }
    case CL_GMSG_STATE_EVENT: {
        auto *s = static_cast<gmsg_state *>(cl_get_event(event));
        static const char *const names[] = {"UNUSED", "IN_PROGRESS", "READY", "ERROR"};
        if (s->transport_state < 0 || s->transport_state > 3)
            FATAL("Unexpected transport state");
        ACT(2, "rcomm state for %u is %d (%s)\n", s->incarnation, s->transport_state, names[s->transport_state]);
        if (s->transport_state == GMSG_TRANSPORT_READY)
            gmsg_ready(s->incarnation, log);
        else if (s->transport_state == GMSG_TRANSPORT_ERROR)
            gmsg_error(s->incarnation, log);
        break;
    }
    case CL_GMSG_REQUEST_EVENT: {
        auto *req = static_cast<gmsg_request *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        hxcored_cm2_node_message(req, log);
        break;
    }
    case CL_GMSG_REPLY_EVENT:
        env().cm2_start_shutdown();
        break;
    case CL_CM_EVENT: {
        auto *m = static_cast<cl_cm2_membership_event *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        new_membership(m, log);
        break;
    }
    case CL_CONFIG_EVENT: {
        auto *ev = static_cast<cl_config_event *>(cl_get_event(event));
        hxcored_cm2_config_event(ev, log);
        break;
    }
    case CL_QUORUM_EVENT:
        hxcored_cm2_quorum_event(static_cast<cl_quorum_event *>(cl_get_event(event)), log);
        break;
    default:
        FATAL("Unexpected event type");
    }
    cl_delete_event(event);
}

uint32_t hxcored_cm2_env_initial_incarnation(uint32_t id) { return env().cm2_initial_incarnation(id); }

void hxcored_cm2_reset_for_test(void)
{
    for (auto *m : pending_memberships)
        cl_cm2_delete_membership_event(m);
    pending_memberships.clear();
    if (current_membership)
        cl_cm2_delete_membership_event(current_membership);
    current_membership = nullptr;
    delete quorum_config;
    quorum_config = nullptr;
    hxcored_cm2_nodes.clear();
    hxcored_cm2_initial_nodes.clear();
    hxcored_cm2_cluster_name.clear();
    hxcored_cm2_cluster_id = hxcored_cm2_member_timeout = hxcored_cm2_auto_start_timeout = 0;
    hxcored_cm2_start_timeout = 0;
    hxcored_cm2_start_timer_name = "auto start timeout";
    hxcored_cm2_started = start_from_running_cluster = node_shutting_down = rd_monitor_prepare = 0;
    incarnation_validated = num_active_members = 0;
    current_membership_buf.clear();
    membership_logged = false;
    cluster_name_known = false;
    long_lived_node = smart_quorum_testing_in_progress = 0;
}

// ---- the daemon's entry points -------------------------------------------------

namespace {

void check_version()
{
    if (cm_version != CL_CM2)
        CL_CABORT(CL_MOD_CLM, "Bad Cluster Membership Protocol version\n");
}

void version_event_handler(cl_event *event)
{
    int type = cl_get_event_type(event);
    if (type != CL_MODULE_VERSION_EVENT && type != 8)
        CL_CABORT(CL_MOD_CLM, "Unexpected Cluster Membership Protocol version event");
    cl_delete_event(event);
}

} // namespace

void cl_cm_init(int, char **nodes, int node_count, int safety_time, int)
{
    cl_clogh *log = nullptr;
    cm_version_events = cl_create_event_queue("cm version events", version_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    clm_local_summary_hook = daemon_node_summary;
    cl_config_handle *h = nullptr;
    yo *cluster = nullptr;
    if (cl_config_connect(nullptr, &h, 1, nullptr, log) == 0 && h != nullptr) {
        cluster = cf_get_cluster_yo(h, log);
        cl_config_disconnect(&h, log);
    }
    if (cluster == nullptr || yo_map_get(cluster, "member_timeout") == nullptr) {
        yo_delete(&cluster);
        LOG(CL_LOG_INTERNAL_ERROR, 0, "Cluster not in Membership Protocol version 2 \n");
        env().exit_process(1);
        return;
    }
    yo_delete(&cluster);
    cm_version = CL_CM2;
    cl_comm_set_version(int(cm_version));
    ACT(1, "cm version is now %u\n", cm_version);
    cl_comm_init(int(cm_version), 0);
    check_version();
    ACT(1, "Initializing with cm v2\n");
    hxcored_cm2_init(nodes, node_count, safety_time, 1, nullptr);
}

uint32_t cl_cm_version(void)
{
    CL_CASSERT(NULL, CL_MOD_CLM, cm_version != 0);
    return cm_version;
}

void cl_cm_start(cl_chain *chain, cl_chain_link *link, void *data)
{
    cl_clogh *log = nullptr;
    check_version();
    // The cluster agrees the version of the membership's remote messages
    // like any module's; a change of the agreed version only reaches the
    // queue (nothing in the protocol depends on it yet), so it asks for no
    // reformation.
    cld_hooks.module_version_set_supported(CM_RCOMM_MODULE_ID, nullptr);
    cld_hooks.module_version_reg_callback(CM_RCOMM_MODULE_ID, cm_version_events);
    ACT(1, "Starting with cm v2\n");
    hxcored_cm2_start(chain, link, data);
}

void cl_cm_shutdown(cl_chain *chain, cl_chain_link *link, void *data)
{
    check_version();
    hxcored_cm2_shutdown(chain, link, data);
}

int cl_initiate_cluster_reformation(void)
{
    check_version();
    return hxcored_cm2_reform();
}
