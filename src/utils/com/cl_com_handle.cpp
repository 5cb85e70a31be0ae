// Building, updating and releasing cluster and node handles, and the
// public operations on them (see cl_com_handle.h).
#include "utils/com/cl_com_handle.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"

namespace {

#define CNF CL_MOD_CNF


cl_com_handle *fail(int err)
{
    errno = err;
    return nullptr;
}

int fail_int(int err)
{
    errno = err;
    return -1;
}

bool is_cluster(const cl_com_handle *h)
{
    return h != nullptr && h->magic_number == CL_COM_CLUSTER_MAGIC;
}

bool is_node(const cl_com_handle *h)
{
    return h != nullptr && h->magic_number == CL_COM_NODE_MAGIC;
}

cl_com_handle *first_node(const cl_com_handle *clh)
{
    return reinterpret_cast<cl_com_handle *>(clh->nodes.first);
}

cl_com_handle *next_node(const cl_com_handle *nh)
{
    return reinterpret_cast<cl_com_handle *>(nh->link.next);
}

bool live(const cl_com_handle *nh)
{
    return !(nh->flags & EXPIRED);
}

bool pnode_expired(const cl_com_handle *nh)
{
    return (nh->pnode->flags & EXPIRED) != 0;
}

// Copies a name into a caller's buffer: ENOSPC with the first size bytes
// when it does not fit.
int copy_out(const char *name, char *buf, size_t size)
{
    size_t n = strlen(name);
    if (n < size) {
        memcpy(buf, name, n + 1);
        return 0;
    }
    memcpy(buf, name, size);
    return fail_int(ENOSPC);
}

const char *tname(uint32_t mask, int target)
{
    if (!TARGET_MASK_IS_SET(mask, target))
        return "";
    return target == CL_COM_OFFLINE_TARGET ? "offline" : "online";
}

void destroy_handle(cl_com_handle *h, cl_clogh *log)
{
    cl_com_p_hat_cleanup(h, log);
    h->magic_number = 0;
    hm_free(h->cluster_name);
    hm_free(h->perceived_cluster_name);
    hm_free(h);
}

// Drops one reference of a node handle; destroys it at 0.
int release_node(cl_com_handle *nh, cl_clogh *log)
{
    nh->pnode->refcount--;
    nh->refcount--;
    cl_clog(log, CL_LOG_TRACE, 6, CNF,
            "release_handle - For node %s, node handle reference count is now %d and pnode "
            "reference count is now %d\n",
            nh->pnode->name, nh->refcount, nh->pnode->refcount);
    if (nh->refcount > 0)
        return nh->refcount;
    cl_clog(log, CL_LOG_TRACE, 6, CNF, "release_handle - Destroyed node handle %p for node %s\n",
            (void *)nh, nh->pnode->name);
    destroy_handle(nh, log);
    return 0;
}

void default_search_cluster(const char *name, cl_clogh *log)
{
    if (cl_com_p_search_count != 0)
        return;
    if (name != nullptr) {
        char *names[1] = {const_cast<char *>(name)};
        cl_com_search(0, nullptr, 0, names, 1, log);
    } else {
        cl_com_search(sflag ? CL_COM_SEARCH_ALL : CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr,
                      0, log);
    }
}

void default_search_node(const char *name, cl_clogh *log)
{
    if (cl_com_p_search_count != 0)
        return;
    if (name != nullptr) {
        char *names[1] = {const_cast<char *>(name)};
        cl_com_search(0, names, 1, nullptr, 0, log);
    } else {
        cl_com_search(CL_COM_SEARCH_LOCAL_NODE, nullptr, 0, nullptr, 0, log);
    }
}

int is_flag_set(cl_com_handle *h, uint32_t bits)
{
    uint32_t flags;
    if (h == nullptr) {
        if (local_pnode == nullptr)
            return fail_int(ENODEV);
        flags = local_pnode->flags;
    } else if (is_node(h)) {
        if (h->flags & NEVER_BEEN_PROBED) {
            pnode *p = h->pnode;
            h->id_or_version = p->config_version;
            h->flags = p->flags;
            cl_com_p_copy_text(h->os_release, p->os_release, sizeof h->os_release);
            cl_com_p_copy_text(h->release_version, p->release_version, sizeof h->release_version);
        }
        flags = h->flags;
    } else if (is_cluster(h)) {
        flags = h->flags;
    } else {
        cl_clog(nullptr, CL_LOG_ACTION, 2, CNF, "Invalid cl_com handle magic number (%x).\n",
                h->magic_number);
        return fail_int(EINVAL);
    }
    return (flags & bits) != 0;
}

int locked_flag_test(cl_com_handle *h, uint32_t bits)
{
    ComLock lock;
    return is_flag_set(h, bits);
}

// Newest (sign 1) or oldest (sign -1) release among live node handles.
const char *pick_version(cl_com_handle *clh, int sign)
{
    const char *pick = nullptr;
    for (cl_com_handle *nh = first_node(clh); nh != nullptr; nh = next_node(nh)) {
        if (!live(nh) || !version_initialized(nh->release_version))
            continue;
        if (pick == nullptr || sign * version_compare(nh->release_version, pick) > 0)
            pick = nh->release_version;
    }
    return pick;
}

// A text field of the first live node handle of a cluster, or the node's.
template <typename F>
const char *see_text(cl_com_handle *h, F field)
{
    ComLock lock;
    if (is_node(h))
        return live(h) ? field(h) : nullptr;
    if (is_cluster(h)) {
        for (cl_com_handle *nh = first_node(h); nh != nullptr; nh = next_node(nh))
            if (live(nh))
                return field(nh);
        return nullptr;
    }
    errno = EINVAL;
    return nullptr;
}

} // namespace

// ---- building, updating, releasing

cl_com_handle *cl_com_p_build_node_handle(cl_com_handle *clh, struct pnode *p, cl_clogh *log)
{
    cl_com_handle *nh = static_cast<cl_com_handle *>(hm_alloc(sizeof(cl_com_handle)));
    HM_TRACK_ADD(nh, sizeof(cl_com_handle));
    nh->magic_number = CL_COM_NODE_MAGIC;
    nh->pnode = p;
    cl_list_init(&nh->attachments);
    cl_list_init(&nh->nodes);
    cl_com_p_update_node_handle(nh, log);
    p->refcount++;
    nh->refcount = 1;
    cl_clog(log, CL_LOG_ACTION, 5, CNF,
            "New node handle %p for %s%s%s, ref=%d pref=%d, flags=0x%x, ver=%d, boot_timestamp=%d\n",
            (void *)nh, p->name, clh ? " in cluster " : "",
            clh && clh->cluster_name ? clh->cluster_name : "", nh->refcount, p->refcount, nh->flags,
            (int)nh->id_or_version, (int)nh->boot_time);
    if (clh != nullptr) {
        cl_list_enqueue(&clh->nodes, nh);
        nh->parent = clh;
    }
    return nh;
}

void cl_com_p_update_node_handle(cl_com_handle *nh, cl_clogh *)
{
    pnode *p = nh->pnode;
    nh->flags = p->flags;
    nh->id_or_version = p->config_version;
    cl_com_p_copy_text(nh->os_release, p->os_release, sizeof nh->os_release);
    cl_com_p_copy_text(nh->release_version, p->release_version, sizeof nh->release_version);
    cl_com_p_copy_text(nh->patch, p->patch, sizeof nh->patch);
    cl_com_p_copy_text(nh->os_distro, p->os_distro, sizeof nh->os_distro);
    cl_com_p_copy_text(nh->distro_release, p->distro_release, sizeof nh->distro_release);
    cl_com_p_copy_text(nh->distro_desc, p->distro_desc, sizeof nh->distro_desc);
    cl_com_p_copy_text(nh->machine, p->machine, sizeof nh->machine);
    nh->boot_time = p->boot_time;
    nh->perceived_cluster_id = p->cluster_id;
    hm_free(nh->perceived_cluster_name);
    nh->perceived_cluster_name = p->cluster_name ? hm_strdup(p->cluster_name) : nullptr;
}

cl_com_handle *cl_com_p_build_cluster_handle(struct pnode *p, cl_clogh *log)
{
    cl_com_handle *clh = static_cast<cl_com_handle *>(hm_alloc(sizeof(cl_com_handle)));
    HM_TRACK_ADD(clh, sizeof(cl_com_handle));
    clh->magic_number = CL_COM_CLUSTER_MAGIC;
    clh->refcount = 1;
    cl_list_init(&clh->attachments);
    cl_list_init(&clh->nodes);
    bool unused = false;
    if (p != nullptr) {
        clh->cluster_name = hm_strdup(p->cluster_name ? p->cluster_name : "");
        clh->id_or_version = p->cluster_id;
        cl_clog(log, CL_LOG_TRACE, 6, CNF,
                "build_cluster_handle - Created cluster handle (%p) for cluster %s based on pnode %s.\n",
                (void *)clh, clh->cluster_name, p->name);
        unused = strcmp(clh->cluster_name, CL_COM_UNUSED_CLUSTER) == 0;
        if (unused) {
            for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next) {
                pnode *q = reinterpret_cast<pnode *>(n);
                if (q->cluster_name && strcmp(q->cluster_name, CL_COM_UNUSED_CLUSTER) == 0)
                    cl_com_p_build_node_handle(clh, q, log);
            }
        } else {
            cl_com_p_build_node_handle(clh, p, log);
            for (cl_list_node *n = p->siblings.first; n != nullptr; n = n->next)
                cl_com_p_build_node_handle(clh, reinterpret_cast<pnode_x *>(n)->sibling, log);
        }
    } else {
        cl_clog(log, CL_LOG_TRACE, 6, CNF, "build_cluster_handle - Created cluster handle (%p).\n",
                (void *)clh);
    }
    cl_com_p_update_cluster_handle(clh, log);
    if (!unused)
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "New cluster handle %p%s%s%s%s, id=%u, flags=0x%x\n",
                (void *)clh, clh->cluster_name ? " for cluster " : "",
                clh->cluster_name ? clh->cluster_name : "", p ? " from node " : "",
                p ? p->name : "", clh->id_or_version, clh->flags);
    return clh;
}

void cl_com_p_update_cluster_handle(cl_com_handle *clh, cl_clogh *log)
{
    const char *cname = clh->cluster_name ? clh->cluster_name : "";
    clh->allowed_targets = clh->checked_targets = clh->available_targets = 0;
    cl_com_handle *nh = first_node(clh);
    while (nh != nullptr && pnode_expired(nh)) {
        cl_clog(log, CL_LOG_TRACE, 6, CNF, "update_cluster_handle - Node %s is EXPIRED.\n",
                nh->pnode->name);
        nh = next_node(nh);
    }
    const char *ref_os = nh ? nh->pnode->os_release : nullptr;
    const char *ref_version = nh ? nh->pnode->release_version : nullptr;
    bool swiftel = true, dup_roles = true, vm = false, hm_ops = false;
    int running = 0, busy = 0, starting = 0, reforming = 0;
    for (; nh != nullptr; nh = next_node(nh)) {
        pnode *p = nh->pnode;
        if (p->flags & EXPIRED) {
            cl_clog(log, CL_LOG_TRACE, 6, CNF, "update_cluster_handle - Node %s is EXPIRED.\n",
                    p->name);
            continue;
        }
        swiftel = swiftel && (p->flags & IS_SWIFTEL);
        dup_roles = dup_roles && (p->flags & CL_COM_ALLOW_DUP_ROLES);
        vm = vm || (p->flags & CL_COM_IS_VM);
        cl_clog(log, CL_LOG_EVENT, 3, CNF, "Node %s: swiftel %d, dup roles %d, vm %d\n", p->name,
                (p->flags & IS_SWIFTEL) != 0, (p->flags & CL_COM_ALLOW_DUP_ROLES) != 0,
                (p->flags & CL_COM_IS_VM) != 0);
        if ((p->flags & IS_HM_OPS) && version_initialized(p->release_version) &&
            version_compare(p->release_version, "A.11.12") >= 0 &&
            strcmp(cname, CL_COM_UNUSED_CLUSTER) != 0)
            hm_ops = true;
        running += (p->flags & CLUSTER_RUNNING) != 0;
        busy += (p->flags & CLUSTER_BUSY) != 0;
        starting += (p->flags & CLUSTER_STARTING) != 0;
        reforming += (p->flags & CLUSTER_REFORMING) != 0;
        cl_clog(log, CL_LOG_ACTION, 5, CNF,
                "Node %s in cluster %s has valid: %s %s, checked: %s %s, available: %s %s, flags 0x%x\n",
                p->name, cname, tname(p->allowed_targets, 1), tname(p->allowed_targets, 2),
                tname(p->checked_targets, 1), tname(p->checked_targets, 2),
                tname(p->valid_targets, 1), tname(p->valid_targets, 2), p->flags);
        clh->allowed_targets |= p->allowed_targets;
        clh->checked_targets |= p->checked_targets;
        clh->available_targets |= p->valid_targets;
        if (version_compare(p->release_version, ref_version) != 0)
            clh->flags |= MULTIPLE_HM_RELEASES;
        if (strcmp(p->os_release, ref_os) != 0)
            clh->flags |= MULTIPLE_OS_RELEASES;
    }
    auto by_count = [&](uint32_t bit, int count) {
        if (count >= running)
            clh->flags |= bit;
        else
            clh->flags &= ~bit;
    };
    if (running > 0) {
        clh->flags |= CLUSTER_RUNNING;
        by_count(CLUSTER_BUSY, busy);
        by_count(CLUSTER_STARTING, starting);
        by_count(CLUSTER_REFORMING, reforming);
    } else {
        clh->flags &= ~(CLUSTER_RUNNING | CLUSTER_BUSY);
    }
    if (hm_ops)
        clh->flags |= IS_HM_OPS;
    auto set = [&](uint32_t bit, bool on) { clh->flags = on ? clh->flags | bit : clh->flags & ~bit; };
    set(IS_SWIFTEL, swiftel);
    set(CL_COM_ALLOW_DUP_ROLES, dup_roles);
    set(CL_COM_IS_VM, vm);
    cl_clog(log, CL_LOG_EVENT, 3, CNF, "Cluster %s: swiftel %d, dup roles %d, vm %d\n", cname,
            swiftel, dup_roles, vm);
    cl_clog(log, CL_LOG_ACTION, 5, CNF,
            "Cluster %s has valid: %s %s, checked: %s %s, available: %s %s, flags 0x%x\n", cname,
            tname(clh->allowed_targets, 1), tname(clh->allowed_targets, 2),
            tname(clh->checked_targets, 1), tname(clh->checked_targets, 2),
            tname(clh->available_targets, 1), tname(clh->available_targets, 2), clh->flags);
}

int cl_com_p_release_handle(cl_com_handle *h, cl_clogh *log)
{
    if (is_node(h))
        return release_node(h, log);
    if (!is_cluster(h))
        CL_CABORT(CNF, "Invalid handle magic number\n");
    const char *cname = h->cluster_name ? h->cluster_name : "";
    while (cl_com_handle *nh = static_cast<cl_com_handle *>(cl_list_dequeue(&h->nodes))) {
        nh->parent = nullptr;
        const char *node = nh->pnode->name;
        void *addr = nh;
        if (release_node(nh, log) > 0)
            cl_clog(log, CL_LOG_TRACE, 6, CNF,
                    "release_handle - Removed node handle %p for node %s from cluster handle %p for "
                    "cluster %s\n",
                    addr, node, (void *)h, cname);
        else
            cl_clog(log, CL_LOG_TRACE, 6, CNF,
                    "release_handle - Destroyed node handle %p for node %s in cluster handle %p for "
                    "cluster %s\n",
                    addr, node, (void *)h, cname);
    }
    cl_clog(log, CL_LOG_TRACE, 6, CNF, "Destroyed cluster handle %p for cluster %s\n", (void *)h,
            cname);
    destroy_handle(h, log);
    return 0;
}

cl_com_handle *cl_com_p_lookup_node_handle(cl_com_handle *clh, const char *node_name)
{
    for (cl_com_handle *nh = first_node(clh); nh != nullptr; nh = next_node(nh))
        if (strcmp(nh->pnode->name, node_name) == 0)
            return nh;
    return nullptr;
}

// ---- opening and closing

cl_com_handle *cl_com_open_cluster(const char *cluster_name, void *reserved, cl_clogh *log)
{
    if (!cl_com_p_initialized || reserved != nullptr)
        return fail(EINVAL);
    default_search_cluster(cluster_name, log);
    ComLock lock;
    pnode *p = cluster_name ? cl_com_p_find_best_pnode(cluster_name, log) : local_pnode;
    if (p != nullptr && p->probe_errno != 0)
        return fail(p->probe_errno);
    if (p == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "cl_com_open_cluster - No private nodes found.\n");
        return fail(ENOENT);
    }
    if (p->cluster_name == nullptr || p->cluster_name[0] == 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF,
                "cl_com_open_cluster - Can't build cluster handle from pnode with no cluster name.\n");
        return fail(ENOENT);
    }
    if (p->flags & EXPIRED) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF,
                "cl_com_open_cluster - Can't build cluster handle from expired pnode.\n");
        return fail(ENOENT);
    }
    if (cluster_name == nullptr && (p->flags & UNCONFIGURED)) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF,
                "cl_com_open_cluster - Only unconfigured cluster available, but looking for local "
                "cluster.\n");
        return fail(ENOENT);
    }
    return cl_com_p_build_cluster_handle(p, log);
}

// An empty cluster handle of that name and id (com_lock held).
static cl_com_handle *build_named_cluster_handle(const char *cluster_name, uint32_t cluster_id,
                                                 cl_clogh *log)
{
    cl_com_handle *clh = cl_com_p_build_cluster_handle(nullptr, log);
    clh->cluster_name = hm_strdup(cluster_name);
    clh->id_or_version = cluster_id;
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Created cluster %s with ID %d\n", cluster_name,
            (int)cluster_id);
    return clh;
}

cl_com_handle *cl_com_create_cluster(const char *cluster_name, uint32_t cluster_id, int reserved,
                                     cl_clogh *log)
{
    if (!cl_com_p_initialized || cluster_name == nullptr || cluster_name[0] == 0 || reserved != 0)
        return fail(EINVAL);
    ComLock lock;
    if (cl_com_p_find_best_pnode(cluster_name, log) != nullptr)
        return fail(EEXIST);
    return build_named_cluster_handle(cluster_name, cluster_id, log);
}

cl_com_handle *cl_com_create_temporary_cluster(const char *cluster_name, uint32_t cluster_id,
                                               cl_clogh *log)
{
    if (!cl_com_p_initialized || cluster_name == nullptr || cluster_name[0] == 0)
        return fail(EINVAL);
    ComLock lock;
    return build_named_cluster_handle(cluster_name, cluster_id, log);
}

int cl_com_close_cluster(cl_com_handle *clh)
{
    if (!is_cluster(clh))
        return fail_int(EINVAL);
    ComLock lock;
    cl_com_p_check_and_disconnect_handle(clh, nullptr);
    cl_com_p_release_handle(clh, nullptr);
    return 0;
}

int cl_com_close_node(cl_com_handle *nh)
{
    if (!is_node(nh))
        return fail_int(EINVAL);
    ComLock lock;
    cl_com_p_check_and_disconnect_handle(nh, nullptr);
    cl_com_p_release_handle(nh, nullptr);
    return 0;
}

cl_com_handle *cl_com_open_node(cl_com_handle *clh, const char *node_name, void *reserved,
                                cl_clogh *log)
{
    if (!cl_com_p_initialized || reserved != nullptr)
        return fail(EINVAL);
    if (clh != nullptr) {
        if (!is_cluster(clh))
            return fail(EINVAL);
        ComLock lock;
        cl_com_handle *nh = nullptr;
        if (node_name != nullptr) {
            nh = cl_com_p_lookup_node_handle(clh, node_name);
            if (nh != nullptr && nh->pnode->probe_errno != 0)
                return fail(nh->pnode->probe_errno);
        } else {
            if (local_pnode != nullptr && local_pnode->probe_errno == 0)
                nh = cl_com_p_lookup_node_handle(clh, local_pnode->name);
            for (cl_com_handle *n = first_node(clh); nh == nullptr && n != nullptr; n = next_node(n))
                if (n->pnode->probe_errno == 0)
                    nh = n;
        }
        if (nh == nullptr)
            return fail(ENOENT);
        nh->refcount++;
        nh->pnode->refcount++;
        return nh;
    }
    errno = 0;
    default_search_node(node_name, log);
    int search_errno = errno;
    ComLock lock;
    pnode *p = node_name ? cl_com_p_lookup_pnode(node_name) : local_pnode;
    if (p == nullptr) {
        if (node_name)
            cl_clog(log, CL_LOG_ACTION, 5, CNF,
                    "cl_com_open_node - Unable to find entry to open for specified node %s.\n",
                    node_name);
        else
            cl_clog(log, CL_LOG_ACTION, 5, CNF,
                    "cl_com_open_node - Unable to find entry to open for local node.\n");
        return fail(search_errno ? search_errno : ENOENT);
    }
    if (p->probe_errno != 0 && !cl_com_p_on_offline_target)
        return fail(p->probe_errno);
    return cl_com_p_build_node_handle(nullptr, p, log);
}

cl_com_handle *cl_com_open_node_cluster(cl_com_handle *nh, cl_clogh *log)
{
    if (!is_node(nh))
        return fail(EINVAL);
    const char *name;
    {
        ComLock lock;
        name = (nh->pnode->flags & EXPIRED) ? nullptr : nh->pnode->cluster_name;
    }
    if (nh->pnode->flags & EXPIRED)
        name = cl_com_find_node_cluster_name(nh->pnode->name);
    if (name == nullptr)
        return fail(ENOENT);
    std::string copy(name); // the pnode may change while the cluster is opened
    return cl_com_open_cluster(copy.c_str(), nullptr, log);
}

cl_com_handle *cl_com_open_online_node(cl_com_handle *clh, cl_clogh *log)
{
    cl_com_handle *nh = cl_com_open_node(clh, nullptr, nullptr, log);
    if (nh != nullptr) {
        if (cl_com_target_available(nh, CL_COM_ONLINE_TARGET))
            return nh;
        cl_com_close_node(nh);
    }
    char name[CL_COM_NAME_MAX] = "";
    for (;;) {
        if (cl_com_get_next_node_name(clh, name, sizeof name) != 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                    "Failed to get next node name due to error %s.\n", strerror(errno));
            return nullptr;
        }
        if (name[0] == 0)
            return nullptr;
        nh = cl_com_open_node(clh, name, nullptr, log);
        if (nh == nullptr)
            continue;
        if (cl_com_target_available(nh, CL_COM_ONLINE_TARGET))
            return nh;
        cl_com_close_node(nh);
    }
}

int cl_com_local_cluster_configured(void)
{
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, nullptr);
    if (clh == nullptr)
        return 0;
    cl_com_close_cluster(clh);
    return 1;
}

// ---- membership

cl_com_handle *cl_com_add_node(cl_com_handle *clh, const char *node_name, cl_clogh *log)
{
    if (!is_cluster(clh) || node_name == nullptr)
        return fail(EINVAL);
    ComLock lock;
    if (cl_com_p_lookup_node_handle(clh, node_name) != nullptr)
        return fail(EEXIST);
    pnode *p = cl_com_p_lookup_pnode(node_name);
    if (p == nullptr)
        return fail(EACCES);
    if (p->probe_errno != 0)
        return fail(p->probe_errno);
    cl_com_handle *nh = cl_com_p_build_node_handle(clh, p, log);
    nh->refcount++; // the caller's
    p->refcount++;
    cl_com_p_update_cluster_handle(clh, log);
    return nh;
}

int cl_com_remove_node(cl_com_handle *clh, const char *node_name, cl_clogh *log)
{
    if (!is_cluster(clh) || node_name == nullptr)
        return fail_int(EINVAL);
    ComLock lock;
    cl_com_handle *nh = cl_com_p_lookup_node_handle(clh, node_name);
    if (nh == nullptr)
        return fail_int(ENOENT);
    cl_list_remove(&clh->nodes, nh);
    nh->parent = nullptr;
    release_node(nh, log);
    return 0;
}

int cl_com_is_node_in_cluster(cl_com_handle *clh, const char *node_name)
{
    CL_CASSERT(nullptr, CNF, (cl_com_p_initialized && (NULL != clh) && (node_name != NULL)));
    CL_CASSERT(nullptr, CNF, clh->magic_number == CL_COM_CLUSTER_MAGIC);
    ComLock lock;
    cl_com_handle *nh = cl_com_p_lookup_node_handle(clh, node_name);
    return nh != nullptr && nh->pnode->probe_errno == 0;
}

int cl_com_get_number_of_nodes(cl_com_handle *clh)
{
    if (!is_cluster(clh))
        return fail_int(EINVAL);
    return clh->nodes.count;
}

int cl_com_get_next_node_name(cl_com_handle *clh, char *buf, size_t size)
{
    if (!is_cluster(clh) || buf == nullptr || size == 0)
        return fail_int(EINVAL);
    ComLock lock;
    cl_com_handle *nh;
    if (buf[0] == 0) {
        nh = first_node(clh);
    } else {
        cl_com_handle *cur = cl_com_p_lookup_node_handle(clh, buf);
        if (cur == nullptr)
            return fail_int(EINVAL);
        nh = next_node(cur);
    }
    return copy_out(nh ? nh->pnode->name : "", buf, size);
}

int cl_com_node_id_to_node_name(cl_com_handle *clh, uint32_t node_id, char *buf, size_t size)
{
    if (!is_cluster(clh) || node_id == 0 || buf == nullptr || size == 0)
        return fail_int(EINVAL);
    for (cl_com_handle *nh = first_node(clh); nh != nullptr; nh = next_node(nh))
        if (nh->pnode->node_id == node_id)
            return copy_out(nh->pnode->name, buf, size);
    return fail_int(ENOENT);
}

int cl_com_all_nodes_reachable(cl_com_handle *clh)
{
    char name[CL_COM_NAME_MAX] = "";
    for (;;) {
        if (cl_com_get_next_node_name(clh, name, sizeof name) != 0) {
            cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CNF,
                    "Failed to get next node name due to error %s.\n", strerror(errno));
            return 0;
        }
        if (name[0] == 0)
            return 1;
        cl_com_handle *nh = cl_com_open_node(clh, name, nullptr, nullptr);
        if (nh == nullptr) {
            if (errno != EACCES)
                cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CNF,
                        "Failed to get next node handle due to error %s.\n", strerror(errno));
            return 0;
        }
        int ok = cl_com_target_available(nh, CL_COM_OFFLINE_TARGET);
        cl_com_close_node(nh);
        if (!ok)
            return 0;
    }
}

int cl_com_has_remote_node(cl_com_handle *h)
{
    ComLock lock;
    if (is_node(h))
        return !cl_com_p_is_local_host(h->pnode->name);
    if (is_cluster(h))
        for (cl_com_handle *nh = first_node(h); nh != nullptr; nh = next_node(nh))
            if (!cl_com_p_is_local_host(nh->pnode->name))
                return 1;
    return 0;
}

// ---- names, ids, tests

int cl_com_is_cluster(cl_com_handle *h)
{
    return is_cluster(h);
}

int cl_com_is_node(cl_com_handle *h)
{
    return is_node(h) && h->pnode != nullptr;
}

int cl_com_get_cluster_name(cl_com_handle *clh, char *buf, size_t size)
{
    if (!is_cluster(clh) || buf == nullptr || size == 0)
        return fail_int(EINVAL);
    return copy_out(clh->cluster_name ? clh->cluster_name : "", buf, size);
}

int cl_com_get_node_name(cl_com_handle *nh, char *buf, size_t size)
{
    if (!is_node(nh) || buf == nullptr || size == 0)
        return fail_int(EINVAL);
    return copy_out(nh->pnode->name, buf, size);
}

int cl_com_is_expired_node(cl_com_handle *nh, const char *node_name)
{
    pnode *p = is_node(nh) ? nh->pnode : cl_com_p_lookup_pnode(node_name);
    if (p == nullptr)
        return -1;
    return (p->flags & EXPIRED) != 0;
}

int cl_com_is_local_node(cl_com_handle *h)
{
    return is_node(h) && (h->pnode->flags & LOCAL_NODE) != 0;
}

const char *cl_com_find_node_cluster_name(const char *node_name)
{
    ComLock lock;
    pnode *p = cl_com_p_lookup_pnode(node_name);
    if (p == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    if (!(p->flags & EXPIRED)) {
        if (p->cluster_id != 0) {
            cl_clog(nullptr, CL_LOG_TRACE, 6, CNF,
                    "cl_com_find_node_cluster_name - Returning cluster name %s for specified node %s.\n",
                    p->cluster_name ? p->cluster_name : "", node_name);
            return p->cluster_name;
        }
        cl_clog(nullptr, CL_LOG_TRACE, 6, CNF,
                "cl_com_find_node_cluster_name - Specified node %s is not in a cluster.  Returning.\n",
                node_name);
        return nullptr;
    }
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next) {
        pnode *q = reinterpret_cast<pnode *>(n);
        if ((q->flags & EXPIRED) || q->cluster_id == 0) {
            cl_clog(nullptr, CL_LOG_TRACE, 6, CNF,
                    "cl_com_find_node_cluster_name - private node %s not in cluster. Skipped.\n",
                    q->name);
            continue;
        }
        if (cl_com_p_lookup_pnode_x(q, node_name) != nullptr)
            return q->cluster_name;
    }
    return nullptr;
}

int cl_com_cluster_running(cl_com_handle *h) { return locked_flag_test(h, CLUSTER_RUNNING); }
int cl_com_cluster_busy(cl_com_handle *h) { return locked_flag_test(h, CLUSTER_BUSY); }
int cl_com_cluster_starting(cl_com_handle *h) { return locked_flag_test(h, CLUSTER_STARTING); }
int cl_com_cluster_reforming(cl_com_handle *h) { return locked_flag_test(h, CLUSTER_REFORMING); }
int cl_com_node_failed(cl_com_handle *h) { return locked_flag_test(h, CLUSTER_FAILED); }
int cl_com_node_disabled(cl_com_handle *h) { return locked_flag_test(h, CLUSTER_DISABLED); }
int cl_com_is_hm_ops(cl_com_handle *h) { return locked_flag_test(h, IS_HM_OPS); }
int cl_com_check_dup_roles_allowed(cl_com_handle *h) { return locked_flag_test(h, CL_COM_ALLOW_DUP_ROLES); }

int cl_com_is_swiftel_installed(cl_com_handle *h)
{
    int r = locked_flag_test(h, IS_SWIFTEL);
    cl_clog(nullptr, CL_LOG_EVENT, 5, CNF, "cl_com_is_swiftel_installed returning %d.\n", r);
    return r;
}

int cl_com_is_VM(cl_com_handle *h)
{
    int r = locked_flag_test(h, CL_COM_IS_VM);
    cl_clog(nullptr, CL_LOG_EVENT, 5, CNF, "cl_com_is_VM returning %d.\n", r);
    return r;
}

int cl_com_multiple_os_release(cl_com_handle *h)
{
    if (!is_cluster(h))
        return fail_int(EINVAL);
    return locked_flag_test(h, MULTIPLE_OS_RELEASES);
}

int cl_com_multiple_hm_release(cl_com_handle *h)
{
    if (!is_cluster(h))
        return fail_int(EINVAL);
    return locked_flag_test(h, MULTIPLE_HM_RELEASES);
}

int cl_com_inconsistent_configuration(void)
{
    return 0;
}

// ---- getters

const char *cl_com_see_cluster_name(cl_com_handle *h)
{
    if (is_cluster(h))
        return h->cluster_name;
    if (is_node(h))
        return h->pnode->cluster_name;
    errno = EINVAL;
    return nullptr;
}

uint32_t cl_com_see_cluster_id(cl_com_handle *h)
{
    if (is_cluster(h))
        return h->id_or_version;
    if (is_node(h)) {
        if (h->parent != nullptr)
            return h->parent->id_or_version;
        return (h->pnode->flags & EXPIRED) ? 0 : h->pnode->cluster_id;
    }
    errno = EINVAL;
    return 0;
}

uint32_t cl_com_see_perceived_cluster_id(cl_com_handle *h)
{
    if (!is_node(h)) {
        errno = EINVAL;
        return 0;
    }
    return (h->pnode->flags & EXPIRED) ? 0 : h->perceived_cluster_id;
}

uint32_t cl_com_see_cluster_config_version(cl_com_handle *h)
{
    ComLock lock;
    if (is_node(h))
        return live(h) ? h->id_or_version : 0;
    if (!is_cluster(h)) {
        errno = EINVAL;
        return 0;
    }
    uint32_t running_max = 0, all_max = 0;
    for (cl_com_handle *nh = first_node(h); nh != nullptr; nh = next_node(nh)) {
        if (!live(nh))
            continue;
        if ((nh->flags & CLUSTER_RUNNING) && nh->id_or_version > running_max)
            running_max = nh->id_or_version;
        if (nh->id_or_version > all_max)
            all_max = nh->id_or_version;
    }
    return running_max ? running_max : all_max;
}

const char *cl_com_see_os_release(cl_com_handle *h)
{
    return see_text(h, [](cl_com_handle *n) -> const char * { return n->os_release; });
}

const char *cl_com_see_os_distribution(cl_com_handle *h)
{
    return see_text(h, [](cl_com_handle *n) -> const char * { return n->os_distro; });
}

const char *cl_com_see_os_distro_release(cl_com_handle *h)
{
    return see_text(h, [](cl_com_handle *n) -> const char * { return n->distro_release; });
}

const char *cl_com_see_os_distro_description(cl_com_handle *h)
{
    return see_text(h, [](cl_com_handle *n) -> const char * { return n->distro_desc; });
}

const char *cl_com_see_hm_version(cl_com_handle *h)
{
    ComLock lock;
    if (is_node(h))
        return live(h) ? h->release_version : nullptr;
    if (is_cluster(h))
        return pick_version(h, 1);
    errno = EINVAL;
    return nullptr;
}

const char *cl_com_see_cluster_oldest_hm_version(cl_com_handle *h)
{
    ComLock lock;
    if (!is_cluster(h)) {
        errno = EINVAL;
        return nullptr;
    }
    const char *v = pick_version(h, -1);
    return v ? v : CL_COM_NO_VERSION;
}

const char *cl_com_see_oldest_hm_version(cl_com_handle *h)
{
    return is_cluster(h) ? cl_com_see_cluster_oldest_hm_version(h) : cl_com_see_hm_version(h);
}

const char *cl_com_see_hm_patch(cl_com_handle *h)
{
    ComLock lock;
    if (!is_node(h))
        return nullptr;
    return live(h) ? h->patch : nullptr;
}

const char *cl_com_see_node_architecture(cl_com_handle *h)
{
    ComLock lock;
    if (!is_node(h))
        return nullptr;
    if (!live(h)) {
        cl_clog(nullptr, CL_LOG_ACTION, 0, CNF, "Node is expired in config com\n");
        return nullptr;
    }
    return h->machine;
}

const char *cl_com_see_vm_type(cl_com_handle *h)
{
    return is_node(h) ? h->pnode->vm_type : nullptr;
}

uint32_t cl_com_see_node_boot_timestamp(cl_com_handle *h)
{
    ComLock lock;
    return is_node(h) && live(h) ? h->boot_time : 0;
}

uint32_t cl_com_see_incarnation(cl_com_handle *h)
{
    ComLock lock;
    if (is_node(h))
        return (h->pnode->flags & EXPIRED) ? 0 : h->pnode->incarnation;
    uint32_t max = 0;
    if (is_cluster(h))
        for (cl_com_handle *nh = first_node(h); nh != nullptr; nh = next_node(nh))
            if (live(nh) && nh->pnode->incarnation > max)
                max = nh->pnode->incarnation;
    return max;
}

uint32_t cl_com_see_node_id(cl_com_handle *h)
{
    return is_node(h) ? h->pnode->node_id : 0;
}

const char *cl_com_see_node_name(cl_com_handle *h)
{
    if (h == nullptr)
        return cl_com_p_local_hostname;
    if (!is_node(h)) {
        errno = EINVAL;
        return nullptr;
    }
    return h->pnode->name;
}

uint32_t cl_com_config_message_version(cl_com_handle *h)
{
    return is_node(h) ? h->pnode->cfg_msg_version : 0;
}
