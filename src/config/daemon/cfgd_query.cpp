// The cluster status query (CL_QUERY_REQ, op 2): every node search asks
// each node for its host names, release, platform, boot time and the
// cluster its configuration database names. The reply is built once and
// kept; a query is answered from it unless it is missing, older than a
// minute, the database file changed since it was built, or the local
// cluster daemon came up or went away. While the cluster runs, a status
// callback on the cluster status entry rebuilds the reply at each change
// of the cluster (notifications on the "ONLINE QUERY" descriptor). Repeated
// probes of one search (same probe identifier by datagram) are answered
// at most twice.
//
// The local cluster daemon is asked on the loop, so every look at it
// (search, status reads, callback) is bounded by one shared wait budget
// (CFGD_HXCORED_WAIT_MS): one that accepts on its socket but never answers
// delays the other sessions by that budget at most, and is then left
// alone for CFGD_HXCORED_QUIET_S while queries get the cached reply.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "lcomm/cl_local.h"
#include "sdbapi/cl_sdb_client.h"
#include "config/daemon/cfgd.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_select_loop.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/hm_version.h"
#include "utils/core/passthru.h"
#include "utils/core/platform_vars.h"

#define QLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

struct client_probe {
    std::string id;
    int count;
};

// What tells a changed database file: a write renames a new file over it
// (a new inode), and two writes within one second differ in nanoseconds.
struct file_stamp {
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
    uint64_t size = 0;
    bool operator==(const file_stamp &o) const { return ino == o.ino && mtime_ns == o.mtime_ns && size == o.size; }
};

struct query_state {
    std::vector<uint8_t> response_msg; // empty: none
    int renew_cache = 0;
    int lost_hxcored_connection = 0;
    int sdb_callback_setup = 0;
    cl_com_handle *node_handle = nullptr;
    int online_fd = -1;
    time_t last_check_time = 0;
    file_stamp current_file{};
    std::string vm_hyp_type;
    std::deque<client_probe> client_probes;
    time_t hxcored_quiet_until = 0; // the daemon let its wait budget run out
    bool reply_running = false;     // the cached reply shows the local cluster running
};
query_state q;

// While the daemon is left alone after running out its budget.
bool hxcored_quiet(time_t now) { return q.hxcored_quiet_until != 0 && now < q.hxcored_quiet_until; }

uint32_t round4(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t(3)); }

std::string config_filename()
{
    char buf[4096];
    if (get_bconfig_filename(buf) != 0)
        return std::string();
    return buf;
}

file_stamp stat_config_file()
{
    struct stat st;
    std::string f = config_filename();
    if (f.empty() || stat(f.c_str(), &st) != 0)
        return {};
    return {uint64_t(st.st_ino), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, uint64_t(st.st_size)};
}

client_probe *have_client_probe(const std::string &id)
{
    for (client_probe &p : q.client_probes)
        if (p.id == id)
            return &p;
    return nullptr;
}

void remember_client_probe(const std::string &id)
{
    while (q.client_probes.size() >= CFGD_QUERY_PROBES_MAX)
        q.client_probes.pop_front();
    q.client_probes.push_back(client_probe{id, 1});
}

int is_VM()
{
    const char *v = getenv("HM_VIRTUAL_NODE_TYPE");
    static const char *const known[] = {"qvirt", "vmware", "kvm", "rhev", "hyper-v"};
    if (v != nullptr && *v != '\0')
        for (const char *k : known)
            if (strcmp(v, k) == 0) {
                q.vm_hyp_type = v;
                return 1;
            }
    return 0;
}

uint32_t node_independent_bits()
{
    uint32_t bits = CFGD_QF_DUPLICATE_ROLES; // hxdlm_check answers 0 here
    if (is_VM()) {
        QLOG(CL_LOG_EVENT, 3, "Turning on VM flag for this node\n");
        bits |= CFGD_QF_VM;
        static const struct {
            const char *type;
            uint32_t bit;
        } hyp[] = {{"vmware", 0x800}, {"kvm", 0x1000}, {"rhev", 0x2000}, {"hyper-v", 0x4000}};
        for (const auto &h : hyp)
            if (q.vm_hyp_type == h.type)
                bits |= h.bit;
    } else {
        QLOG(CL_LOG_EVENT, 3, "Not turning up VM flag for this node\n");
    }
    return bits;
}

// Writes text (with its NUL) at *at, its offset and length into the
// header words off_word and len_word, and moves *at past its rounded size.
void put_text(std::vector<uint8_t> &r, uint32_t *at, uint32_t off_word, uint32_t len_word,
              const std::string &text)
{
    memcpy(r.data() + *at, text.c_str(), text.size() + 1);
    hm_put_be32(r.data() + off_word, *at);
    hm_put_be32(r.data() + len_word, static_cast<uint32_t>(text.size() + 1));
    *at += round4(text.size() + 1);
}

void put_fixed(std::vector<uint8_t> &r, uint32_t off, uint32_t size, const char *text)
{
    size_t n = strnlen(text, size - 1);
    memcpy(r.data() + off, text, n);
}

// Searches the local node (the search asks the local cluster daemon, not
// this daemon) and opens its node handle; null with errno on failure.
cl_com_handle *open_local_node()
{
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    return cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
}

// One status entry of type 3 read through the node handle: its result,
// the value in *out.
int read_status(const char *name, std::vector<uint8_t> *out)
{
    uint32_t size = 0;
    void *value = nullptr;
    int rc = cl_sdb_get_status(q.node_handle, CL_COM_STATUS_ENTRY_TYPE, name, &size, &value);
    if (rc == 0 && value != nullptr)
        out->assign(static_cast<uint8_t *>(value), static_cast<uint8_t *>(value) + size);
    else if (rc == 0)
        rc = CFGD_SDB_NO_ENTRY;
    cl_sdb_free_data(&value);
    return rc;
}

// The incarnation word of the cluster status entry, 0 when it cannot be
// read or is not a whole container with its global part.
uint32_t read_incarnation()
{
    std::vector<uint8_t> v;
    if (read_status(CL_COM_STATUS_ENTRY_NAME, &v) != 0 || pt_check_received(v.data(), v.size()) != 0)
        return 0;
    if (pt_get_global_size(v.data()) < CL_COM_CS_INCARNATION + 4)
        return 0;
    const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(v.data()));
    return g != nullptr ? hm_get_be32(g + CL_COM_CS_INCARNATION) : 0;
}

int can_talk_to_hxcored()
{
    std::vector<uint8_t> v;
    return q.node_handle != nullptr && read_status(CL_COM_STATUS_ENTRY_NAME, &v) == 0;
}

void cleanup_connection()
{
    q.renew_cache = 1;
}

void sdbapi_cluster_callback(cl_sdb_callback *)
{
    if (cfgd.pflag)
        cfgd_udp_idle_timer_stop();
    QLOG(CL_LOG_ACTION, 3, "Local cluster status changed\n");
    cfgd_hxcored_waits bounded;
    build_response_msgs();
    if (cfgd.pflag)
        cfgd_udp_idle_timer_start(15);
}

void handle_online_read(int fd, void *)
{
    if (!cl_local_has_conn(fd) || cl_local_cl_deliver_callbacks(fd, 0, nullptr) != 0) {
        cleanup_online_callback();
        q.lost_hxcored_connection = 1;
    }
}

void handle_online_error(int, void *)
{
    QLOG(CL_LOG_ACTION, 4, "Online fd error\n");
    cleanup_online_callback();
    q.lost_hxcored_connection = 1;
}

// While the local cluster runs: the connection to its daemon, the status
// callback on it and the lost-connection function. Failures are logged;
// the reply is sent all the same and later queries check again.
void setup_online_callback()
{
    int fd = -1;
    if (cl_com_open_target(q.node_handle, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, nullptr) != 0) {
        QLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to open connection to hxcored: %s\n",
             strerror(errno));
        return;
    }
    q.online_fd = fd;
    int rc = cl_sdb_set_callback(q.node_handle, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME,
                                 sdbapi_cluster_callback, nullptr, 0, "hxcfgd", nullptr, 0);
    if (rc != 0) {
        QLOG(CL_LOG_EVENT, 1, "Failed to register callback for cluster status changes: %d\n", rc);
        cl_com_close_target(q.node_handle, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, nullptr);
        q.online_fd = -1;
        return;
    }
    if (cl_local_cl_port_bind(fd, cleanup_connection, nullptr) != 0) {
        QLOG(CL_LOG_EVENT, 1, "Failed to bind to sdb port %d\n", fd);
        cl_sdb_delete_callback_local_only(q.node_handle, CL_COM_STATUS_ENTRY_TYPE,
                                          CL_COM_STATUS_ENTRY_NAME, sdbapi_cluster_callback, 0, 0);
        cl_com_close_target(q.node_handle, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, nullptr);
        q.online_fd = -1;
        return;
    }
    if (cl_select_add_read_fd(CFGD_ONLINE_USER, fd, nullptr) != 0) {
        cleanup_online_callback();
        return;
    }
    q.sdb_callback_setup = 1;
    QLOG(CL_LOG_ACTION, 4, "Setup sdb callback\n");
}

} // namespace

cfgd_hxcored_waits::cfgd_hxcored_waits() : outer_(!active_)
{
    if (!outer_)
        return;
    active_ = true;
    struct timeval limit = {CFGD_HXCORED_WAIT_MS / 1000, (CFGD_HXCORED_WAIT_MS % 1000) * 1000};
    cl_local_cl_cap_waits(&limit);
}

cfgd_hxcored_waits::~cfgd_hxcored_waits()
{
    if (!outer_)
        return;
    int e = errno;
    bool silent = cl_local_cl_cap_reached() != 0;
    cl_local_cl_cap_waits(nullptr);
    active_ = false;
    if (silent) {
        if (q.hxcored_quiet_until == 0)
            QLOG(CL_LOG_EVENT, 0,
                 "The local cluster daemon did not answer within %d ms; it is reported busy "
                 "and asked again in %d seconds\n",
                 CFGD_HXCORED_WAIT_MS, CFGD_HXCORED_QUIET_S);
        q.hxcored_quiet_until = time(nullptr) + CFGD_HXCORED_QUIET_S;
    } else {
        q.hxcored_quiet_until = 0;
    }
    errno = e;
}

bool cfgd_hxcored_waits::active_ = false;

void (*cfgd_query_read_hook)(void) = nullptr;

time_t get_boot_timestamp(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        QLOG(CL_LOG_EXTERNAL_ERROR, 0, "unable to get sysinfo\n");
        return -1;
    }
    QLOG(CL_LOG_EXTERNAL_ERROR, 3, "sysinfo uptime_secs = %lu\n", (unsigned long)si.uptime);
    time_t boot = tv.tv_sec - si.uptime;
    QLOG(CL_LOG_EXTERNAL_ERROR, 3, "system boot time in secs = %d\n", (int)boot);
    return boot;
}

uint32_t get_local_unstatus_flags(int cluster_running, int status_error)
{
    if (cluster_running) {
        if (status_error == CFGD_SDB_NO_ENTRY) {
            QLOG(CL_LOG_ACTION, 3, "local unstatus - DAEMON_STARTING | DAEMON_UP\n");
            return CFGD_QF_STARTING | CFGD_QF_UP;
        }
        QLOG(CL_LOG_ACTION, 3, "local unstatus - DAEMON_BUSY | DAEMON_UP\n");
        return CFGD_QF_BUSY | CFGD_QF_UP;
    }
    QLOG(CL_LOG_ACTION, 3, "local unstatus - DAEMON_DOWN\n");
    return CFGD_QF_DOWN;
}

int build_response_msgs(void)
{
    hm_sec_priv_clear_cache();
    q.response_msg.clear();
    // The file as it is before it is read: a commit that lands while the
    // reply is built changes the stamp, so the next query builds it again
    // (a stamp taken after reading would hold the older reply for a minute).
    const file_stamp read_file = stat_config_file();

    char arch[40] = {0}, dist[40] = {0}, rel[40] = {0}, desc[256] = {0};
    get_node_architecture(arch, sizeof arch - 1);
    get_os_distribution(dist, sizeof dist, rel, sizeof rel, desc, sizeof desc);
    QLOG(CL_LOG_ACTION, 3, "Node architecture is %s ; OS distribution is %s (%s) with release %s\n",
         arch, dist, desc, rel);
    time_t boot = get_boot_timestamp();

    const std::string full = cl_auth_get_local_full_name();
    const std::string release = cfgd_release_text();
    const std::string texts[] = {full, release, arch, dist, rel, desc, std::string()};
    uint32_t length = CFGD_QUERY_FIXED;
    for (const std::string &t : texts)
        length += round4(t.size() + 1);

    const int cluster_running = q.node_handle != nullptr && cl_com_cluster_running(q.node_handle);
    q.reply_running = cluster_running != 0;

    clm_cluster *summary = nullptr;
    uint32_t version = 0;
    cl_config_handle *h = nullptr;
    std::string file = config_filename();
    int rc = cl_config_connect_local(&h, file.empty() ? nullptr : file.c_str(), nullptr);
    if (rc != 0 || h == nullptr) {
        QLOG(CL_LOG_ACTION, 2, "Unable to connect: %s\n", strerror(rc > 0 ? rc : errno));
        if (h != nullptr)
            cl_config_disconnect(&h, nullptr);
    } else {
        version = cl_config_version(h, nullptr);
        if (version == 0) {
            int e = errno ? errno : EIO;
            QLOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to lookup CDB version: %s\n", strerror(e));
            cl_config_disconnect(&h, nullptr);
            return e;
        }
        if (clm_get_cluster_info(h, &summary, 0, nullptr) != 0 || summary == nullptr) {
            int e = errno ? errno : EIO;
            QLOG(CL_LOG_INTERNAL_ERROR, 0, "Unable retrieve cluster information: %s\n",
                 strerror(e));
            cl_config_disconnect(&h, nullptr);
            return e;
        }
        for (clm_node *n = reinterpret_cast<clm_node *>(summary->nodes.first); n; n = n->next)
            length += CFGD_QUERY_ENTRY + round4(strlen(n->name) + 1);
        cl_config_disconnect(&h, nullptr);
        if (cfgd_query_read_hook != nullptr)
            cfgd_query_read_hook();
    }

    std::vector<uint8_t> r(length, 0);
    uint8_t *p = r.data();
    hm_put_be32(p + 0, CFGD_QUERY_VERSION);
    hm_put_be32(p + 4, CL_QUERY_ACK);
    hm_put_be32(p + 24, 5);
    hm_put_be32(p + 28, CFGD_QUERY_VERSION);
    const char *local = cl_auth_get_local_hostname();
    put_fixed(r, 84, 40, local);
    utsname u;
    if (uname(&u) == 0) {
        char os[40];
        snprintf(os, sizeof os, "Linux %.33s", u.release);
        put_fixed(r, 124, 40, os);
    } else {
        QLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to obtain OS revision number: %s\n",
             strerror(errno));
    }
    float f = htonf(version_to_float(cfgd_release_text()));
    memcpy(p + 164, &f, 4);
    uint32_t at = CFGD_QUERY_FIXED;
    put_text(r, &at, 176, 180, full);
    put_text(r, &at, 188, 192, release);
    put_text(r, &at, 196, 200, arch);
    put_text(r, &at, 204, 208, dist);
    put_text(r, &at, 212, 216, rel);
    put_text(r, &at, 220, 224, desc);
    hm_put_be32(p + 228, static_cast<uint32_t>(boot));
    put_text(r, &at, 232, 236, std::string());

    // The cluster's incarnation and the per-node states, while it runs.
    std::vector<uint8_t> cm;
    int status_error = CFGD_SDB_NO_ENTRY;
    if (cluster_running) {
        hm_put_be32(p + 184, read_incarnation());
        status_error = read_status(CFGD_CM_STATUS_NAME, &cm);
        if (status_error != 0)
            cm.clear();
    }
    const bool have_cm = !cm.empty();

    const uint32_t bits = node_independent_bits();
    uint32_t local_flags = 0;
    const char *cluster_name = "UNUSED";
    if (summary != nullptr) {
        cluster_name = summary->name ? summary->name : "";
        hm_put_be32(p + 32, summary->id);
        hm_put_be32(p + 36, version);
        put_fixed(r, 44, 40, cluster_name);
        std::string names;
        bool found = false;
        uint32_t local_id = 0;
        if (summary->nodes.first != nullptr)
            hm_put_be32(p + 172, at);
        for (clm_node *n = reinterpret_cast<clm_node *>(summary->nodes.first); n; n = n->next) {
            uint32_t entry = at;
            uint32_t name_len = static_cast<uint32_t>(strlen(n->name) + 1);
            uint32_t flags = 0;
            int status_errno = EINVAL;
            if (have_cm) {
                errno = 0;
                flags = get_node_status_flags(cm.data(), static_cast<uint32_t>(cm.size()), n->id,
                                              CFGD_QUERY_VERSION);
                status_errno = errno;
            }
            const bool is_local = strcmp(n->name, local) == 0;
            // This node's daemon evidently answers when its status was read.
            if (is_local && (flags & CFGD_QF_DOWN))
                flags = CFGD_QF_RECONFIGURING | CFGD_QF_UP;
            if (flags == 0)
                QLOG(CL_LOG_ACTION, 2, "Failed to get status for node %s: %s\n", n->name,
                     strerror(status_errno ? status_errno : EINVAL));
            else
                flags |= bits;
            if (is_local) {
                found = true;
                local_id = n->id;
                if (!have_cm)
                    flags = get_local_unstatus_flags(cluster_running, status_error) | bits;
                local_flags = flags;
            }
            at += CFGD_QUERY_ENTRY;
            hm_put_be32(p + entry + 4, at);
            hm_put_be32(p + entry + 8, name_len);
            hm_put_be32(p + entry + 12, n->id);
            hm_put_be32(p + entry + 16, flags);
            memcpy(p + at, n->name, name_len);
            at += round4(name_len);
            hm_put_be32(p + entry, n->next ? at : 0);
            if (!names.empty())
                names += ' ';
            names += n->name;
        }
        if (found) {
            hm_put_be32(p + 168, local_id);
            hm_put_be32(p + 40, local_flags);
        } else {
            QLOG(CL_LOG_EXTERNAL_ERROR, 0,
                 "Local node %s claims to be in cluster %s, but %s cluster configuration does "
                 "not include node %s. It contains node(s): %s\n",
                 local, cluster_name, cluster_name, local, names.c_str());
            QLOG(CL_LOG_EXTERNAL_ERROR, 0,
                 "This node's claimed configuration will be ignored by Hexmoor commands and "
                 "other configuration clients\n");
        }
    } else {
        put_fixed(r, 44, 40, "UNUSED");
        local_flags = (cluster_running ? (CFGD_QF_BUSY | CFGD_QF_UP)
                                       : get_local_unstatus_flags(0, status_error)) |
                      bits;
        hm_put_be32(p + 40, local_flags);
    }
    QLOG(CL_LOG_ACTION, 3, "Local node %s (%s,%s) is %s in cluster %s (%d,%d) as node %d\n", local,
         reinterpret_cast<const char *>(p + 124), cfgd_release_text(),
         (local_flags & CFGD_QF_BUSY)  ? "busy"
         : (local_flags & CFGD_QF_UP) ? "running"
                                      : "not running",
         cluster_name, (int)hm_get_be32(p + 32), (int)version, (int)hm_get_be32(p + 168));
    clm_free_cluster(&summary);
    q.response_msg.swap(r);
    q.current_file = read_file;
    return 0;
}

uint32_t get_node_status_flags(const void *value, uint32_t len, uint32_t node_id,
                               uint32_t version)
{
    (void)version; // every reply this daemon builds is of version 33
    void *pt = const_cast<void *>(value);
    if (value == nullptr || pt_check_received(pt, len) != 0) {
        errno = EINVAL;
        return 0;
    }
    const uint32_t size = pt_get_item_size(pt);
    if (size < CFGD_CM_ITEM_STATE + 4) {
        errno = EIO;
        return 0;
    }
    for (uint32_t i = 0; i < pt_get_num_items(pt); i++) {
        const uint8_t *it = static_cast<const uint8_t *>(pt_get_item(pt, i));
        if (it == nullptr)
            break;
        uint32_t kind = hm_get_be32(it);
        if (kind != CFGD_CM_ITEM_KIND) {
            QLOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid status type (%d != %d)\n", (int)kind,
                 CFGD_CM_ITEM_KIND);
            errno = EIO;
            return 0;
        }
        if (hm_get_be32(it + CFGD_CM_ITEM_NODE_ID) != node_id)
            continue;
        switch (uint32_t state = hm_get_be32(it + CFGD_CM_ITEM_STATE)) {
        case 1: return CFGD_QF_STARTING | CFGD_QF_UP;
        case 2: return CFGD_QF_FAILED | CFGD_QF_DOWN;
        case 3: return CFGD_QF_DISABLED | CFGD_QF_DOWN;
        case 4: return CFGD_QF_RECONFIGURING | CFGD_QF_UP;
        case 5: return CFGD_QF_UP;
        case 6: return CFGD_QF_DOWN;
        default:
            QLOG(CL_LOG_INTERNAL_ERROR, 0, "Illegal cluster status: %d\n", (int)state);
            errno = EIO;
            return 0;
        }
    }
    errno = ENOENT;
    return 0;
}

void cfgd_query_online_init(void)
{
    cl_select_add_high_priority_fd_user(CFGD_ONLINE_USER, handle_online_read, nullptr,
                                        handle_online_error);
}

int cfgd_query_callback_setup(void) { return q.sdb_callback_setup; }

void cleanup_online_callback(void)
{
    cfgd_hxcored_waits bounded;
    if (q.online_fd != -1) {
        cl_select_drop_read_fd(CFGD_ONLINE_USER, q.online_fd);
        if (q.node_handle != nullptr)
            cl_com_close_target(q.node_handle, CL_COM_ONLINE_TARGET, q.online_fd,
                                CL_COM_RELEASE_CLOSE, nullptr);
        q.online_fd = -1;
    }
    if (q.node_handle != nullptr) {
        if (q.sdb_callback_setup) {
            cl_sdb_delete_callback(q.node_handle, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME,
                                   sdbapi_cluster_callback, 0, -1, 0);
            q.sdb_callback_setup = 0;
            q.current_file = {};
        }
        cl_com_close_node(q.node_handle);
        q.node_handle = nullptr;
        QLOG(CL_LOG_EVENT, 2, "Removed callback from hxcored\n");
    }
}

const std::vector<uint8_t> *cfgd_query_current_reply(int *error)
{
    time_t now = time(nullptr);
    if (!q.response_msg.empty() && hxcored_quiet(now))
        return &q.response_msg;
    cfgd_hxcored_waits bounded;
    const file_stamp file = stat_config_file();
    if (q.response_msg.empty()) {
        QLOG(CL_LOG_ACTION, 3, "Getting initial configuration information\n");
        q.renew_cache = 1;
    } else if (q.lost_hxcored_connection) {
        QLOG(CL_LOG_ACTION, 3, "Reseting cluster state due to connection loss\n");
        q.lost_hxcored_connection = 0;
        q.renew_cache = 1;
    } else if (cfgd.query_max_age_s == 0 || now > q.last_check_time + cfgd.query_max_age_s) {
        QLOG(CL_LOG_ACTION, 3, "Renewing configuration information\n");
        q.renew_cache = 1;
    } else if (!(file == q.current_file)) {
        QLOG(CL_LOG_ACTION, 3, "Configuration file has been modified\n");
        q.renew_cache = 1;
    } else if (!q.sdb_callback_setup) {
        cl_com_handle *h = open_local_node();
        if (h == nullptr) {
            int e = errno ? errno : ENOENT;
            QLOG(CL_LOG_ACTION, 3, "Unable to open the local node: %s\n", strerror(e));
            *error = e;
            return nullptr;
        }
        if (cl_com_target_available(h, CL_COM_ONLINE_TARGET)) {
            QLOG(CL_LOG_ACTION, 3, "Cluster has recently started\n");
            q.renew_cache = 1;
        } else if (q.reply_running) {
            // The reply was built while the cluster daemon still answered,
            // but no callback could be set up on it (it was ending, or
            // silent): without this, the node would be shown running
            // until the reply's life ran out.
            QLOG(CL_LOG_ACTION, 3, "The hxcored has just gone down\n");
            q.renew_cache = 1;
        }
        cl_com_close_node(h);
    } else if (!can_talk_to_hxcored()) {
        QLOG(CL_LOG_ACTION, 3, "The hxcored has just gone down\n");
        q.renew_cache = 1;
    }
    if (q.renew_cache) {
        q.renew_cache = 0;
        cleanup_online_callback();
        q.node_handle = open_local_node();
        if (q.node_handle == nullptr) {
            int e = errno ? errno : ENOENT;
            QLOG(CL_LOG_ACTION, 3, "Unable to open the local node: %s\n", strerror(e));
            *error = e;
            return nullptr;
        }
        int rc = build_response_msgs();
        if (rc != 0) {
            cl_com_close_node(q.node_handle);
            q.node_handle = nullptr;
            *error = rc;
            return nullptr;
        }
        if (cl_com_cluster_running(q.node_handle) && !q.sdb_callback_setup)
            setup_online_callback();
        q.last_check_time = now;
        if (!q.sdb_callback_setup) {
            cl_com_close_node(q.node_handle);
            q.node_handle = nullptr;
        }
    }
    return &q.response_msg;
}

void cl_query(cl_session *s, void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t version = 0;
    cl_req_u32(&r, 0, &version);
    std::string probe;
    bool by_datagram = s->type == CL_SESSION_IP_DGRAM;
    if (by_datagram && version >= 8) {
        uint16_t off = 0;
        const char *text;
        uint32_t n;
        if (cl_req_u16(&r, 48, &off) && off != 0 && cl_req_cstr(&r, off, &text, &n))
            probe.assign(text, n);
    }
    if (!probe.empty()) {
        client_probe *known = have_client_probe(probe);
        if (known != nullptr) {
            if (known->count >= 2) {
                QLOG(CL_LOG_ACTION, 3, "Dropping duplicate query request %s %s\n", s->hostname,
                     probe.c_str());
                return;
            }
            known->count++;
            QLOG(CL_LOG_ACTION, 3, "Allowing first duplicate query request %s %s\n",
                 s->hostname, probe.c_str());
        }
    }

    int rc = 0;
    const std::vector<uint8_t> *reply = cfgd_query_current_reply(&rc);
    if (reply == nullptr) {
        if (cl_cproto_generic_ack(s, CL_QUERY_REQ, rc) != 0)
            cfgd_reply_failed(s, "cl_session_send");
        return;
    }
    if (cl_session_send(s, reply->data(), static_cast<uint32_t>(reply->size())) !=
        0) {
        QLOG(CL_LOG_EXTERNAL_ERROR, 0, "cl_session_send: %s", strerror(errno));
        if (!by_datagram)
            cfgd_reply_failed(s, "cl_session_send");
        return;
    }
    if (!probe.empty() && have_client_probe(probe) == nullptr)
        remember_client_probe(probe);
}

void cfgd_query_reset(void)
{
    cleanup_online_callback();
    q = query_state();
}
