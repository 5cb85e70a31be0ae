// Cluster records from the configuration database and the node search:
// cf_get_cluster (the stored configuration completed by the node-access
// handles), cf_find_nodes / cf_setup_cl (one record per cluster a search
// saw, for the discovery command), the synchronisation of a record with a
// handle that both share, and the node refresh the configuration writers
// run before they delete a node from a running cluster.
//
// Costs: a synchronisation is linear in the handle's nodes times the
// record's (name lookups); sort_lists is a bubble pass until stable, which
// keeps equal names in order and is cheap for the few records and at most
// 64 nodes a process holds.
#include "cmdutils/cf_get_cluster.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_create_cl.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_qsip.h"
#include "config/model/cf_store.h"
#include "config/model/cf_cluster_handle.h"
#include "cmdutils/cf_status.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

// The node states come from a fresh search of the cached record's cluster.
int (*cf_pre_del_refresh_func)(cl* cached, cl_clogh* log) = cf_refresh_cached_nodes;

namespace {

template <size_t N>
void put_text(char (&field)[N], const char *text)
{
    if (text != nullptr)
        snprintf(field, N, "%s", text);
}

// Logs text as an External error and, with zoption, a command error.
void report(cl_clogh *log, int category, const char *text)
{
    cl_clog(log, category, 0, CNF, "%s", text);
    cf_cmd_misc_errorf("%s", text);
}

int fail(cl **c, int err)
{
    if (c != nullptr && *c != nullptr)
        cf_destroy_cluster(c);
    errno = err;
    return -1;
}

} // namespace

void sync_node_with_com(cf_node *n, cl_com_handle *nh, cl_clogh *log)
{
    n->flags &= ~(CF_NODE_EXPIRED | CF_NODE_NO_CLUSTER | CF_NODE_CLUSTER_RUNNING | CF_NODE_LOCAL);
    const char *name = n->node.node_name;
    if (cl_com_is_expired_node(nh, name) == 1) {
        n->flags |= CF_NODE_EXPIRED;
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "Node %s is an expired node, setting unreachable flag\n", name);
        // What the node said on an earlier probe is no longer known; its
        // distribution texts describe the machine and stay.
        n->os_release[0] = '\0';
        n->distribution[0] = '\0';
        n->arch[0] = '\0';
        version_clear(n->hm_version);
        n->hm_patch[0] = '\0';
        n->cluster_config_version = 0;
        n->cluster_id = 0;
        n->cluster_name[0] = '\0';
        n->config_message_version = 0;
        n->boot_time = 0;
    } else {
        if (cl_com_is_local_node(nh) == 1)
            n->flags |= CF_NODE_LOCAL;
        put_text(n->os_release, cl_com_see_os_release(nh));
        put_text(n->distribution, cl_com_see_os_distribution(nh));
        put_text(n->distribution_release, cl_com_see_os_distro_release(nh));
        put_text(n->distribution_description, cl_com_see_os_distro_description(nh));
        put_text(n->arch, cl_com_see_node_architecture(nh));
        const char *rel = cl_com_see_hm_version(nh);
        if (rel != nullptr && version_is_valid(rel, CL_COM_NAME_MAX))
            version_copy(n->hm_version, rel);
        const char *patch = cl_com_see_hm_patch(nh);
        snprintf(n->hm_patch, sizeof n->hm_patch, "%s", patch != nullptr ? patch : "");
        n->cluster_config_version = cl_com_see_cluster_config_version(nh);
        n->cluster_id = cl_com_see_cluster_id(nh);
        put_text(n->cluster_name, cl_com_see_cluster_name(nh));
        n->config_message_version = cl_com_config_message_version(nh);
        n->boot_time = time_t(cl_com_see_node_boot_timestamp(nh));
        n->flags |= cl_com_cluster_running(nh) == 1 ? CF_NODE_CLUSTER_RUNNING : CF_NODE_NO_CLUSTER;
        if (cl_com_is_hm_ops(nh) == 1) {
            n->flags |= CF_NODE_DOVRAK;
            cl_clog(log, CL_LOG_EVENT, 3, CNF, "sync_node: setting HMOPS flag for c_cl from config_com \n");
        } else {
            n->flags &= ~CF_NODE_DOVRAK;
            cl_clog(log, CL_LOG_EVENT, 3, CNF, "sync_node: clearing HMOPS flag for c_cl from config_com \n");
        }
        if (cl_com_is_VM(nh) == 1) {
            n->flags |= CF_NODE_VM;
            put_text(n->virtualization, cl_com_see_vm_type(nh));
            cl_clog(log, CL_LOG_EVENT, 3, CNF, "sync_node: setting CF_NODE_VM flag for c_cl from config_com \n");
        } else {
            n->flags &= ~CF_NODE_VM;
            n->virtualization[0] = '\0';
            cl_clog(log, CL_LOG_EVENT, 3, CNF, "sync_node: clearing CF_NODE_VM flag for c_cl from config_com \n");
        }
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node %s: os %s hm %s cmv %d ccv %d id %x fl %x\n", name, n->os_release,
            n->hm_version, int(n->config_message_version), int(n->cluster_config_version), n->cluster_id,
            n->flags);
}

int sync_add_nodeds(cl *c, uint32_t node_id, const char *node_name, cl_clogh *)
{
    for (cf_qs *qs : cf_each<cf_qs>(c->qs))
        cf_add_qsip_nodes(qs, node_id, node_name);
    return 0;
}

int sync_cl_with_com(cl *c, cl_com_handle *clh, cl_clogh *log)
{
    if (c == nullptr || cl_com_is_cluster(clh) != 1) {
        errno = EINVAL;
        return -1;
    }
    const char *hname = cl_com_see_cluster_name(clh);
    if (hname == nullptr)
        hname = "";
    if (strcmp(c->cluster.cluster_name, hname) != 0 && strcmp(hname, CF_TEMPORARY_CLUSTER) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Trying to synchronize two different clusters: %s %s\n",
                c->cluster.cluster_name, hname);
        cf_cmd_misc_errorf("Trying to synchronize two different clusters: %s %s\n", c->cluster.cluster_name, hname);
        errno = EINVAL;
        return -1;
    }
    uint32_t hid = cl_com_see_cluster_id(clh);
    if (ntohl(c->cluster.cluster_id) != hid) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Trying to synchronize two different clusters: %d %d\n",
                int(ntohl(c->cluster.cluster_id)), int(hid));
        cf_cmd_misc_errorf("Trying to synchronize two different clusters: %d %d\n", int(ntohl(c->cluster.cluster_id)),
                           int(hid));
        errno = EINVAL;
        return -1;
    }
    if (cl_com_is_swiftel_installed(clh) == 1) {
        c->flags |= CF_SWIFTEL_INSTALLED;
        cl_clog(log, CL_LOG_EVENT, 3, CNF, "In sync TURNING up FF flag for c_cl from config_com\n");
    } else {
        c->flags &= ~CF_SWIFTEL_INSTALLED;
    }
    if (cl_com_is_VM(clh) == 1) {
        c->flags |= CF_CL_VM;
        cl_clog(log, CL_LOG_EVENT, 3, CNF, "In sync TURNING up VM flag for c_cl from config_com\n");
    } else {
        c->flags &= ~CF_CL_VM;
    }
    c->cluster.config_version = htonl(cl_com_see_cluster_config_version(clh));
    put_text(c->os_release, cl_com_see_os_release(clh));
    const char *rel = cl_com_see_hm_version(clh);
    if (rel != nullptr && version_is_valid(rel, CL_COM_NAME_MAX))
        version_copy(c->hm_version, rel);

    bool unused = strcmp(c->cluster.cluster_name, CF_UNUSED_CLUSTER) == 0;
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(clh, name, sizeof name) == 0 && name[0] != '\0') {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "sync_cl_with_com - Node %s is in cluster %s\n", name, hname);
        cl_com_handle *nh = cl_com_open_node(clh, name, nullptr, log);
        if (nh == nullptr) {
            // Held but not openable (the search stored an error for it):
            // the removal below takes it out of the record.
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "sync_cl_with_com - Unable to open node %s: %s\n", name,
                    strerror(errno));
            continue;
        }
        cf_node *n = cf_lookup_node_by_name(c, name);
        if (n == nullptr) {
            uint32_t id = cl_com_see_node_id(nh);
            if (id == 0) {
                uint32_t highest = 0;
                for (cf_node *o : cf_each<cf_node>(c->nodes))
                    if (ntohl(o->node.node_id) > highest)
                        highest = ntohl(o->node.node_id);
                id = highest + 1;
            }
            if (unused && id != 0) {
                cl_clog(log, CL_LOG_ACTION, 3, CNF, "node %s node_id set to 0\n", name);
                id = 0;
            }
            n = cf_append<cf_node>(c->nodes);
            n->node.node_id = htonl(id);
            put_text(n->node.node_name, name);
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "sync_cl_with_com - Added node %s to %s\n", name,
                    c->cluster.cluster_name);
            sync_add_nodeds(c, id, name, log);
        }
        sync_node_with_com(n, nh, log);
        if (n->flags & CF_NODE_EXPIRED)
            c->flags |= CF_CL_UNKNOWN;
        cl_com_close_node(nh);
    }
    for (bool removed = true; removed;) {
        removed = false;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            cl_com_handle *nh = cl_com_open_node(clh, n->node.node_name, nullptr, log);
            if (nh != nullptr) {
                cl_com_close_node(nh);
                continue;
            }
            std::string gone = n->node.node_name;
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "sync_cl_with_com - deleted node %s\n", gone.c_str());
            cf_destroy_node(&c, gone.c_str(), log);
            removed = true;
            break;
        }
    }
    return 0;
}

int cf_get_cluster(cl_com_handle *h, cl **cp, int flags, cl_clogh *log)
{
    if (cp == nullptr || *cp != nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Invalid cl passed to cf_get_cluster()\n");
        errno = EINVAL;
        return -1;
    }
    bool local_only = (flags & CF_GET_LOCAL_ONLY) != 0;
    if ((uint32_t(flags) & CF_GET_RESERVED_BITS) != 0 || ((flags & CF_GET_STATUS) && local_only)) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Invalid flags passed to cf_get_cluster(): 0x%x\n",
                unsigned(flags));
        errno = EINVAL;
        return -1;
    }
    if (!local_only && cl_com_is_cluster(h) != 1) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Invalid cluster handle passed to cf_get_cluster()\n");
        errno = EINVAL;
        return -1;
    }
    if (local_only && (h == nullptr || cl_com_is_cluster(h) == 1)) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Invalid node handle passed to cf_get_cluster()\n");
        errno = EINVAL;
        return -1;
    }
    cl *c = cf_create_cl_from_cdb(h, flags, log);
    if (c == nullptr)
        return -1;
    if (local_only) {
        const char *name = cl_com_see_node_name(h);
        cf_node *n = name != nullptr ? cf_lookup_node_by_name(c, name) : nullptr;
        if (n == nullptr) {
            report(log, CL_LOG_EVENT, "Node is no longer configured in a cluster.\n");
            return fail(&c, ENOENT);
        }
        sync_node_with_com(n, h, log);
    } else if (sync_cl_with_com(c, h, log) != 0) {
        return fail(&c, errno);
    }
    if (flags & CF_GET_STATUS) {
        int rc = cf_load_status(h, c, uint32_t(flags), log);
        if (rc != 0)
            return fail(&c, rc > 0 ? rc : (errno != 0 ? errno : EIO));
    }
    if (!(flags & CF_GET_NO_MEMBER_TIMEOUT) &&
        (c->cluster_config == nullptr || yo_map_get(c->cluster_config, "member_timeout") == nullptr)) {
        report(log, CL_LOG_EXTERNAL_ERROR,
               "ERROR: Configuration database doesn't have updated cluster configuration information.\n");
        report(log, CL_LOG_EVENT, "Make sure Hexmoor is installed with out any error.\n");
        return fail(&c, ENODATA);
    }
    if (flags & CF_GET_CACHE) {
        cf_private_cache_sequence++;
        if (cf_private_cache_cl(&cdb_cache, c, cf_private_cache_sequence, log) != 0)
            return fail(&c, errno != 0 ? errno : ENOMEM);
    }
    *cp = c;
    return 0;
}

int cf_setup_cl(const char *cluster_name, void *, cl_clogh *log)
{
    cf_private_cache_sequence++;
    bool found = false;
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_cluster_name(name, sizeof name) == 0 && name[0] != '\0') {
        if (cluster_name == nullptr || strcmp(cluster_name, name) == 0)
            found = true;
        cl_com_handle *clh = cl_com_open_cluster(name, nullptr, log);
        if (clh == nullptr) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "cf_setup_cl: unable to open cluster %s: %s\n", name,
                    strerror(errno));
            continue;
        }
        uint32_t id = cl_com_see_cluster_id(clh);
        const char *hname = cl_com_see_cluster_name(clh);
        cl *c = cf_lookup_cl(id);
        if (c != nullptr && strcmp(c->cluster.cluster_name, hname != nullptr ? hname : "") != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Found two clusters with the same ID but different names: %s and %s\n",
                    c->cluster.cluster_name, hname != nullptr ? hname : "");
            cf_cmd_misc_errorf("Found two clusters with the same ID but different names: %s and %s\n",
                               c->cluster.cluster_name, hname != nullptr ? hname : "");
            cl_com_close_cluster(clh);
            errno = EXDEV;
            return -1;
        }
        if (c == nullptr) {
            c = cf_append<cl>(cls);
            c->cluster.cluster_id = htonl(id);
            put_text(c->cluster.cluster_name, hname);
            c->cluster.membership_version = htonl(4);
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Added cluster %s at %d\n", c->cluster.cluster_name, int(id));
        }
        int rc = sync_cl_with_com(c, clh, log);
        int e = errno;
        cl_com_close_cluster(clh);
        if (rc != 0 || cf_private_cache_cl(&cdb_cache, c, cf_private_cache_sequence, log) != 0) {
            errno = rc != 0 ? e : (errno != 0 ? errno : ENOMEM);
            return -1;
        }
    }
    if (cls.count > 0)
        sort_lists(log);
    if (!found) {
        cl_clog(log, CL_LOG_EVENT, 3, CNF, "cf_setup_cl: cluster name %s was not found\n",
                cluster_name != nullptr ? cluster_name : "(any)");
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int cf_find_nodes(const char *cluster_name, void *unused, cl_clogh *log)
{
    if (cluster_name != nullptr) {
        char *names[] = {const_cast<char *>(cluster_name)};
        cl_com_search(0, nullptr, 0, names, 1, log);
    } else {
        cl_com_search(CL_COM_SEARCH_ALL, nullptr, 0, nullptr, 0, log);
    }
    return cf_setup_cl(cluster_name, unused, log);
}

namespace {

// One bubble pass over a list: swaps an element with its successor when it
// compares greater. true when something moved.
template <class T, class Key>
bool bubble(cl_list &l, Key key)
{
    bool moved = false;
    cl_list_node *e = l.first;
    while (e != nullptr && e->next != nullptr) {
        cl_list_node *next = e->next;
        if (strcmp(key(reinterpret_cast<T *>(e)), key(reinterpret_cast<T *>(next))) > 0) {
            cl_list_remove(&l, e);
            cl_list_insert(&l, next, e);
            moved = true;
            // e now follows next: compare it with its new successor.
            continue;
        }
        e = next;
    }
    return moved;
}

} // namespace

void sort_lists(cl_clogh *)
{
    while (bubble<cl>(cls, [](cl *c) { return c->cluster.cluster_name; })) {
    }
    for (cl *c : cf_each<cl>(cls))
        while (bubble<cf_node>(c->nodes, [](cf_node *n) { return n->node.node_name; })) {
        }
}

int cf_refresh_cached_nodes(cl *cached, cl_clogh *log)
{
    if (cached == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char *names[] = {cached->cluster.cluster_name};
    cl_com_search(0, nullptr, 0, names, 1, log);
    cl_com_handle *clh = cl_com_open_cluster(cached->cluster.cluster_name, nullptr, log);
    if (clh == nullptr)
        return -1;
    // Node by node: the cached copy keeps nodes the handle no longer holds
    // (they are the ones a command may be removing), marked unreachable.
    for (cf_node *n : cf_each<cf_node>(cached->nodes)) {
        cl_com_handle *nh = cl_com_open_node(clh, n->node.node_name, nullptr, log);
        if (nh == nullptr) {
            n->flags = (n->flags & ~(CF_NODE_NO_CLUSTER | CF_NODE_CLUSTER_RUNNING | CF_NODE_LOCAL)) | CF_NODE_EXPIRED;
            continue;
        }
        sync_node_with_com(n, nh, log);
        cl_com_close_node(nh);
    }
    cl_com_close_cluster(clh);
    return 0;
}
