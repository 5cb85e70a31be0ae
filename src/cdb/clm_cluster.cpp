// Membership summary (clm_cluster.h): read from "/cluster" and the
// "/nodes/*" objects through the cl_config_ client; stored records are
// big-endian and checked against their received sizes before any field is
// read.
#include "cdb/clm_cluster.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CNF, __VA_ARGS__)

namespace {

const int cluster_record_size = 256;
const int cluster_name_offset = 12;
const int node_id_offset = 0;
const int node_name_offset = 8;
const int ip_addr_offset = 4;
const int ip_mask_offset = 8;
const int ip_flags_offset = 16;
const uint32_t ip_flag_heartbeat = 1;

uint32_t be32_at(const void *value, int offset)
{
    uint32_t w;
    memcpy(&w, static_cast<const char *>(value) + offset, 4);
    return ntohl(w);
}

// Text at `offset` of a value of `size` bytes, ending at its NUL or at the
// end of the value.
char *text_at(const void *value, int size, int offset)
{
    if (size <= offset)
        return hm_strdup("");
    const char *s = static_cast<const char *>(value) + offset;
    return hm_strndup(s, strnlen(s, static_cast<size_t>(size - offset)));
}

void free_node(cl_list *nodes, clm_node *n)
{
    while (auto *a = static_cast<clm_address *>(cl_list_dequeue(&n->addresses))) {
        hm_free(a->text);
        hm_free(a);
    }
    hm_free(n->name);
    cl_list_remove(nodes, n);
    hm_free(n);
}

// Heartbeat addresses of the node at `path`. False when none can be read.
bool read_addresses(cl_config_handle *h, const char *path, clm_node *n, cl_clogh *log)
{
    std::string pattern = std::string(path) + "/networks/ip/address" + "/*";
    cl_config_object_set *set = cl_config_lookup(h, pattern.c_str(), 0, log);
    if (!set) {
        LOG(log, CL_LOG_ACTION, 0, "Unable to look up IP information for node %s (%s)\n", n->name,
            strerror(errno));
        return false;
    }
    for (cl_config_object *co = cl_config_first_object(set); co; co = cl_config_next_object(co)) {
        if (cl_config_get_value_size(co) < ip_flags_offset + 4)
            continue; // not an address record
        const void *v = cl_config_get_value(co);
        if (!(be32_at(v, ip_flags_offset) & ip_flag_heartbeat))
            continue;
        in_addr a;
        memcpy(&a.s_addr, static_cast<const char *>(v) + ip_addr_offset, 4);
        in_addr_t mask;
        memcpy(&mask, static_cast<const char *>(v) + ip_mask_offset, 4);
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        std::string text = std::string(dotted) + "/" + std::to_string(hm_netmask_to_prefix(mask));
        auto *addr = static_cast<clm_address *>(cl_list_add(&n->addresses, sizeof(clm_address)));
        addr->text = hm_strdup(text.c_str());
    }
    cl_config_destroy_object_set(set);
    return true;
}

int get_hm_cluster_info(cl_config_handle *h, clm_cluster *c, int flags, cl_clogh *log)
{
    char record[cluster_record_size];
    if (cl_config_lookup_and_copy(h, "/cluster", 0, record, sizeof record, log) != 0) {
        int err = errno;
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unable to look up cluster information in CDB: %s\n",
            strerror(err));
        errno = err;
        return -1;
    }
    c->id = be32_at(record, 0);
    c->name = text_at(record, sizeof record, cluster_name_offset);
    cl_config_object_set *set = cl_config_lookup(h, "/nodes/*", 0, log);
    if (!set) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Unable to look up node information in CDB: %s\n",
            strerror(errno));
        return -1;
    }
    for (cl_config_object *co = cl_config_first_object(set); co; co = cl_config_next_object(co)) {
        int size = cl_config_get_value_size(co);
        const void *v = cl_config_get_value(co);
        auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
        n->id = size >= node_id_offset + 4 ? be32_at(v, node_id_offset) : 0;
        n->name = text_at(v, size, node_name_offset);
        if ((flags & CLM_GET_IP_ADDRESSES) && !read_addresses(h, cl_config_get_name(co), n, log))
            free_node(&c->nodes, n);
    }
    cl_config_destroy_object_set(set);
    return 0;
}

// The offline client allows one connection per process: concurrent
// readers of the file take turns.
std::mutex local_file_mutex;

int local_file_summary(clm_cluster **out, int flags, cl_clogh *log)
{
    std::lock_guard<std::mutex> hold(local_file_mutex);
    cl_config_handle *h = nullptr;
    int rc = cl_config_connect_local(&h, nullptr, log);
    if (rc == 0)
        rc = clm_get_cluster_info(h, out, flags, log);
    int err = errno;
    if (h)
        cl_config_disconnect(&h, log);
    errno = err;
    return rc;
}

} // namespace

clm_local_summary_fn clm_local_summary_hook;

int clm_get_cluster_info(cl_config_handle *h, clm_cluster **out, int flags, cl_clogh *log)
{
    if (!out) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Invalid memory\n");
        return -1;
    }
    if (!h) {
        *out = nullptr;
        return clm_local_summary_hook ? clm_local_summary_hook(out, flags, log)
                                      : local_file_summary(out, flags, log);
    }
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    memset(c, 0, sizeof *c);
    if (get_hm_cluster_info(h, c, flags, log) != 0) {
        int err = errno;
        clm_free_cluster(&c);
        *out = nullptr;
        errno = err;
        return -1;
    }
    *out = c;
    return 0;
}

void clm_free_cluster(clm_cluster **c)
{
    if (!c || !*c)
        return;
    while (auto *n = cdb_first<clm_node>(&(*c)->nodes))
        free_node(&(*c)->nodes, n);
    hm_free((*c)->name);
    hm_free(*c);
    *c = nullptr;
}

clm_node *clm_find_node_by_name(clm_cluster *c, const char *name)
{
    if (!c || !name)
        return nullptr;
    for (auto *n = cdb_first<clm_node>(&c->nodes); n; n = n->next)
        if (strcmp(n->name, name) == 0)
            return n;
    return nullptr;
}

clm_node *clm_find_node_by_id(clm_cluster *c, uint32_t id)
{
    if (!c)
        return nullptr;
    for (auto *n = cdb_first<clm_node>(&c->nodes); n; n = n->next)
        if (n->id == id)
            return n;
    return nullptr;
}

uint32_t clm_find_node_id_by_name(clm_cluster *c, const char *name)
{
    clm_node *n = clm_find_node_by_name(c, name);
    return n ? n->id : 0;
}

const char *clm_find_node_name_by_id(clm_cluster *c, uint32_t id)
{
    clm_node *n = clm_find_node_by_id(c, id);
    return n ? n->name : nullptr;
}

int clm_connect_and_get_cluster_info(cl_com_handle *com, clm_cluster **out, int flags,
                                     cl_clogh *log)
{
    if (!out) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Invalid argument\n");
        return -1;
    }
    *out = nullptr;
    // A starting or busy cluster is read from the file instead of asking
    // its daemon (which may not answer yet).
    int online = 1;
    if (!cl_com_p_on_online_target &&
        (cl_com_cluster_starting(com) == 1 || cl_com_cluster_busy(com) == 1))
        online = 0;
    // The default name stays unexpanded ("$HMCONF/hxclconfig"): each node
    // that serves the file expands it with its own directories.
    cl_config_handle *h = nullptr;
    int rc = cl_config_connect(com, &h, online, nullptr, log);
    if (rc != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF,
                "Unable to connect to and load binary file from CDB.\n");
        return rc;
    }
    rc = clm_get_cluster_info(h, out, flags, log);
    int err = errno;
    cl_config_disconnect(&h, log);
    errno = err;
    return rc;
}
