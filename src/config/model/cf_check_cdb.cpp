#include "config/model/cf_callout.h"
#include "config/model/cf_check_cdb.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cdb/cl_config.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_file_remote.h"
#include "utils/com/cf_lock.h"
#include "config/model/cf_lookup.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"

namespace {

// The database file as every node's daemon resolves it for itself.
const char kCdbFile[] = "$HMCONF/hxclconfig";

bool release_known(const char *r)
{
    return r != nullptr && r[0] != '\0';
}

bool before_min_release(const char *r)
{
    return !release_known(r) || version_compare(r, CF_CDB_MIN_RELEASE) < 0;
}

// Closes a node handle; a failure is logged with the phase's text.
bool close_node(cl_com_handle *&nh, const char *text, cl_clogh *log)
{
    if (nh == nullptr)
        return true;
    int rc = cl_com_close_node(nh);
    nh = nullptr;
    if (rc != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, text, strerror(errno));
        return false;
    }
    return true;
}

// Walks the node names of a cluster handle; false at the end or on a
// failure (then *failed is set and the text logged).
bool next_name(cl_com_handle *clh, char *name, size_t size, bool *failed, cl_clogh *log)
{
    if (cl_com_get_next_node_name(clh, name, size) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to get next node name due to error %s.\n",
                strerror(errno));
        *failed = true;
        return false;
    }
    return name[0] != '\0';
}

// Builds a record of only that node and empties its configuration.
void delete_old_configuration(cl *c, const char *node_name, cl_clogh *log)
{
    auto *pc = static_cast<cl *>(hm_alloc(sizeof(cl)));
    memcpy(pc->cluster.cluster_name, c->cluster.cluster_name, sizeof pc->cluster.cluster_name);
    pc->cluster.cluster_id = c->cluster.cluster_id;
    auto *n = static_cast<cf_node *>(cl_list_add(&pc->nodes, sizeof(cf_node)));
    if (n == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "Unable to create private node to delete old configuration file on node %s.\n", node_name);
        cf_destroy_cluster(&pc);
        return;
    }
    snprintf(n->node.node_name, sizeof n->node.node_name, "%s", node_name);
    cl_com_handle *pclh = cf_private_get_reachable_cluster_handle(pc, 0, log);
    if (pclh == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "Unable to create private cluster handle to delete old configuration file on node %s.\n",
                node_name);
        cf_destroy_cluster(&pc);
        return;
    }
    if (cf_private_unconfigure_cluster(pclh, log) != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to delete old configuration file on node %s.\n",
                node_name);
    else
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Deleted the old cluster configuration on node %s.\n",
                node_name);
    cf_deliver_config_change_callout(pc, 0, log);
    cl_com_close_cluster(pclh);
    cf_destroy_cluster(&pc);
}

struct Check {
    cl *c;
    const char *const *names;
    int count;
    int lock_nodes;
    cl_clogh *log;
    cl_com_handle *clh = nullptr;
    cl_com_handle *src = nullptr;

    bool named(const char *name) const
    {
        return cf_lookup_named_node_by_name(c, names, count, name) != nullptr;
    }
    // Releases everything; -1 with the errno the failure left.
    int fail()
    {
        int saved = errno;
        if (src != nullptr)
            cl_com_close_node(src);
        src = nullptr;
        if (lock_nodes != 0)
            cf_unlock_cluster(clh, log);
        cl_com_close_cluster(clh);
        clh = nullptr;
        errno = saved;
        return -1;
    }
};

// Phase 1: true when every named node is on the cluster's version and no
// apply slipped in.
bool all_current(Check &k, char *source_name)
{
    cl_clogh *log = k.log;
    for (cf_node *n = cf_next_named_node(k.c, nullptr, k.names, k.count); n != nullptr;
         n = cf_next_named_node(k.c, n, k.names, k.count)) {
        const char *name = n->node.node_name;
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Checking CDB version on node %s\n", name);
        cl_com_handle *nh = cl_com_open_node(k.clh, name, nullptr, log);
        if (nh == nullptr)
            return false;
        // A member whose daemon did not answer the search is listed with
        // no way to reach it: as good as a handle that cannot be opened.
        if (cl_com_target_available(nh, CL_COM_OFFLINE_TARGET) != 1) {
            cl_com_close_node(nh);
            return false;
        }
        const char *rel = cl_com_see_hm_version(nh);
        if (before_min_release(rel)) {
            if (release_known(rel))
                cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF, "Node %s is on a pre-10.09 release of Hexmoor.\n", name);
            else
                cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s is currently not available.\n", name);
            cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF, "The configuration file on node %s will not be checked.\n",
                    name);
            cl_com_close_node(nh);
            continue;
        }
        bool same = cl_com_see_cluster_config_version(nh) == cl_com_see_cluster_config_version(k.clh);
        cl_com_close_node(nh);
        if (!same)
            return false;
        strncpy(source_name, name, 39);
        source_name[39] = '\0';
    }
    if (cl_com_cluster_running(k.clh) == 1 && cl_com_cluster_starting(k.clh) == 0) {
        uint32_t remembered = cl_com_see_cluster_config_version(k.clh);
        cl_com_handle *on = cl_com_open_online_node(k.clh, log);
        if (on != nullptr) {
            cl_com_refresh(on, log);
            uint32_t now = cl_com_see_cluster_config_version(on);
            cl_com_close_node(on);
            if (now != remembered) {
                cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF,
                        "Need to sync CDB  to %d  from %d since an applyconf slipped in!\n", (int)now,
                        (int)remembered);
                cl_com_refresh(k.clh, log);
                return false;
            }
        }
    }
    return true;
}

void not_locked_line(const char *name, const char *rel, cl_clogh *log)
{
    if (release_known(rel))
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
                "Node %s was not locked or refreshed. It is on a pre-10.09 release of Hexmoor.\n", name);
    else
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
                "Node %s was not locked or refreshed. It is currently not available.\n", name);
}

// One pass over the nodes for the source of version v, kept open in
// k.src (1). With lock, a node on a release that knows locks and is not
// yet locked is locked and passed over. 0 when no node was the source, -1
// (logged, not released) on a failure.
int source_pass(Check &k, uint32_t v, bool lock)
{
    cl_clogh *log = k.log;
    char name[CL_COM_NAME_MAX] = "";
    bool failed = false;
    while (next_name(k.clh, name, sizeof name, &failed, log)) {
        cl_com_handle *nh = cl_com_open_node(k.clh, name, nullptr, log);
        if (nh == nullptr) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to get node handle due to error %s.\n",
                    strerror(errno));
            return -1;
        }
        const char *rel = cl_com_see_hm_version(nh);
        if (before_min_release(rel)) {
            not_locked_line(name, rel, log);
        } else if (lock && cf_is_node_locked(nh, log) == 0) {
            if (cf_lock_node(nh, log) != 0) {
                int e = errno;
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to lock node %s: %s\n", name,
                        strerror(e));
                cl_com_close_node(nh);
                errno = e;
                return -1;
            }
        } else if (cl_com_see_cluster_config_version(nh) == v) {
            k.src = nh;
            return 1;
        }
        if (!close_node(nh, "Failed to close node handle due to error %s.\n", log))
            return -1;
    }
    return failed ? -1 : 0;
}

// Phase 3: the source node, kept open in k.src. 0 or -1 (logged, not
// released).
int find_source(Check &k, uint32_t v)
{
    int r = source_pass(k, v, k.lock_nodes != 0);
    if (r != 0)
        return r < 0 ? -1 : 0;
    if (k.lock_nodes == 0)
        return 0;
    if (cf_any_nodes_locked(k.clh, k.log) == 0) {
        cl_clog(k.log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF,
                "A configuration operation is in progress.  Unable to start nodes until it completes.\n");
        errno = EACCES;
        return -1;
    }
    // A second pass, which locks nothing.
    return source_pass(k, v, false) < 0 ? -1 : 0;
}

void not_updated(const char *name, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF, "The configuration file on node %s will not be updated.\n", name);
}

// Phase 4 for one node (nh open; closed by the caller). 0 to go on, -1
// to fail (logged).
int align_node(Check &k, cl_com_handle *nh, const char *name, const std::string &src_name,
               const std::string &src_rel, uint32_t v)
{
    cl_clogh *log = k.log;
    bool is_named = k.named(name);
    const char *rel = cl_com_see_hm_version(nh);
    if (before_min_release(rel)) {
        if (release_known(rel))
            cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF,
                    "Node %s is on a pre-10.09 release of Hexmoor. The node with a later configuration file "
                    "is on release %s.\n",
                    name, src_rel.c_str());
        else
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s is currently not available.\n", name);
        not_updated(name, log);
        return 0;
    }
    if (k.lock_nodes != 0 && cf_is_node_locked(nh, log) == 0) {
        if (cf_lock_node(nh, log) != 0) {
            if (!is_named)
                return 0;
            int e = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                    "Unable to lock node %s in order to update its configuration file.\n", name);
            // The lock layer reports a lock another process holds as
            // EAGAIN or EACCES, depending on the daemon's release.
            if (e == EACCES || e == EAGAIN)
                cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
                        "Unable to lock configuration lock on node %s because a configuration operation is in "
                        "progress or node %s is starting up.\n",
                        name, name);
            errno = e;
            return -1;
        }
        if (cl_com_refresh(nh, log) != 0) {
            if (!is_named)
                return 0;
            int e = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to refresh view of node %s: %s\n", name,
                    strerror(e));
            errno = e;
            return -1;
        }
        rel = cl_com_see_hm_version(nh);
    }
    if (!release_known(rel) || version_compare(rel, src_rel.c_str()) != 0) {
        if (release_known(rel))
            cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF,
                    "Node %s is on a different release of Hexmoor. The node with a later configuration file is "
                    "on version %s.\n",
                    name, src_rel.c_str());
        else
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s is currently not available.\n", name);
        not_updated(name, log);
        return 0;
    }
    uint32_t nv = cl_com_see_cluster_config_version(nh);
    if (nv == v) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s has the same configuration version as its cluster.\n",
                name);
        return 0;
    }
    if (nv < v)
        cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF, "Node %s has a lower configuration version than its cluster.\n",
                name);
    else
        cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF, "Node %s has a higher configuration version than the cluster.\n",
                name);
    if (version_compare(rel, CF_CDB_SELF_FETCH_RELEASE) >= 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
                "Node %s has version '%s' which is post-rba so it's CDB will be updated by it's config daemon.\n",
                name, rel);
        return 0;
    }
    if (!is_named)
        return 0;
    cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF, "Configuration file is out of date on node %s\n", name);
    clm_cluster *sum = nullptr;
    if (clm_connect_and_get_cluster_info(k.clh, &sum, 0, log) != 0 || sum == nullptr) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "%s error trying to look up node %s in the latest configuration file.\n", strerror(e), name);
        clm_free_cluster(&sum);
        errno = e;
        return -1;
    }
    bool listed = clm_find_node_by_name(sum, name) != nullptr;
    clm_free_cluster(&sum);
    if (!listed) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Node %s is not in the latest configuration file.\n",
                name);
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Automatically deleting old cluster configuration on node %s.\n",
                name);
        delete_old_configuration(k.c, name, log);
        errno = ENOENT;
        return -1;
    }
    cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF, "Updating configuration file from %s\n", src_name.c_str());
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "cf_check_cdb_file: Up Convert\n");
    if (copy_file_from_src_to_dest(k.src, kCdbFile, nh, kCdbFile, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Upconvert: copy_file_from_src_to_dest failed:  %s %s \n",
                kCdbFile, kCdbFile);
        errno = e;
        return -1;
    }
    return 0;
}

} // namespace

int cf_check_cdb_file(cl *c, const char *const *names, int count, char *source_name, uint32_t *version,
                      int lock_nodes, cl_clogh *log)
{
    if (c == nullptr || source_name == nullptr || version == nullptr || count < 0) {
        errno = EINVAL;
        return -1;
    }
    Check k{c, names, count, lock_nodes, log};
    k.clh = cl_com_open_cluster(c->cluster.cluster_name, nullptr, log);
    if (k.clh == nullptr)
        return -1;

    // Phase 1.
    cf_node *first = cf_next_named_node(c, nullptr, names, count);
    if (first != nullptr) {
        cl_com_handle *nh = cl_com_open_node(k.clh, first->node.node_name, nullptr, log);
        if (nh != nullptr) {
            int bad = cf_inconsistent_cluster_id(k.clh, nh, log);
            cl_com_close_node(nh);
            if (bad == 1) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                        "The binary configuration file is inconsistent.\nEnsure that the configuration file is "
                        "consistent on all nodes in the cluster.\n");
                cl_com_close_cluster(k.clh);
                errno = EINVAL;
                return -1;
            }
        }
    }
    if (all_current(k, source_name)) {
        *version = cl_com_see_cluster_config_version(k.clh);
        cl_clog(log, CL_LOG_EVENT, 2, CL_MOD_CNF,
                "All nodes specified to start are on the correct configuration version.  Skipping distribution "
                "of latest configuration file.\n");
        cl_com_close_cluster(k.clh);
        return 0;
    }

    // Phase 2.
    if (lock_nodes != 0 && cf_lock_cluster(k.clh, CF_LOCK_SKIP_UNREACHABLE | CF_LOCK_SKIP_HELD, log) != 0) {
        int e = errno;
        if (e == EACCES) {
            cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Unable to lock cluster configuration lock.\n");
            cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
                    "Either a configuration operation is in progress or the cluster is reforming\n");
        } else {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to lock cluster configuration lock: %s\n",
                    strerror(e));
        }
        cl_com_close_cluster(k.clh);
        errno = e;
        return -1;
    }

    // Phase 3.
    uint32_t v = cl_com_see_cluster_config_version(k.clh);
    if (find_source(k, v) != 0)
        return k.fail();
    if (k.src == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "No node has the matching config version as the cluster.\n");
        errno = ENOENT;
        return k.fail();
    }
    std::string src_name = cl_com_see_node_name(k.src) != nullptr ? cl_com_see_node_name(k.src) : "";
    const char *r = cl_com_see_hm_version(k.src);
    std::string src_rel = r != nullptr ? r : "";
    strncpy(source_name, src_name.c_str(), 39);
    source_name[39] = '\0';
    *version = cl_com_see_cluster_config_version(k.src);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "The node with the latest cdb is %s\n", src_name.c_str());

    // Phase 4.
    char name[CL_COM_NAME_MAX] = "";
    bool failed = false;
    while (next_name(k.clh, name, sizeof name, &failed, log)) {
        cl_com_handle *nh = cl_com_open_node(k.clh, name, nullptr, log);
        if (nh == nullptr) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to get next node handle due to error %s.\n",
                    strerror(errno));
            return k.fail();
        }
        int rc = align_node(k, nh, name, src_name, src_rel, v);
        int e = errno;
        bool closed = close_node(nh, "Failed to close next node handle due to error %s.\n", log);
        if (rc != 0) {
            errno = e;
            return k.fail();
        }
        if (!closed)
            return k.fail();
    }
    if (failed)
        return k.fail();
    cl_com_close_node(k.src);
    k.src = nullptr;
    if (lock_nodes != 0)
        cf_unlock_cluster(k.clh, log);
    cl_com_close_cluster(k.clh);
    return 0;
}

int cf_inconsistent_cluster_id(cl_com_handle *clh, cl_com_handle *nh, cl_clogh *log)
{
    if (clh == nullptr || nh == nullptr)
        return 0;
    uint32_t ref = cl_com_see_cluster_id(nh);
    const char *ref_name = cl_com_see_node_name(nh);
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(clh, name, sizeof name) == 0 && name[0] != '\0') {
        cl_com_handle *other = cl_com_open_node(clh, name, nullptr, log);
        if (other == nullptr)
            continue;
        uint32_t id = cl_com_see_perceived_cluster_id(other);
        if (cl_com_target_available(other, 1) == 1 && id != ref) {
            cl_clog(log, CL_LOG_USER_MSG, 0, CL_MOD_CNF,
                    "Node %s's binary configuration file is not consistent with the \nbinary configuration file of "
                    "other cluster nodes. In order to correct this \nproblem, re-issue the hxdeploy(1m) command "
                    "without specifying any \npackages to update the binary configuration file on all the nodes.\n",
                    name);
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s's cluster id (%u) doesn't match node %s's (%u)\n",
                    name, id, ref_name != nullptr ? ref_name : "", ref);
            cl_com_close_node(other);
            return 1;
        }
        cl_com_close_node(other);
    }
    return 0;
}

int cf_private_unconfigure_cluster(cl_com_handle *clh, cl_clogh *log)
{
    const char *cname = clh != nullptr ? cl_com_see_cluster_name(clh) : nullptr;
    if (cname == nullptr)
        cname = "";
    int running = cl_com_cluster_running(clh);
    if (running == 1) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF, "Cluster %s is online.\n", cname);
        errno = EACCES;
        return -1;
    }
    if (running < 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to determine whether cluster %s is running.\n",
                cname);
        return -1;
    }
    cl_config_handle *h = nullptr;
    if (cl_config_connect(clh, &h, 0, kCdbFile, log) != 0) {
        int e = errno;
        if (e == EILSEQ) {
            cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF, "Creating empty configuration file.\n");
            if (cl_config_connect_create(clh, &h, 0, kCdbFile, log) != 0) {
                e = errno;
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                        "Unable to connect to the configuration database.\n");
                errno = e;
                return -1;
            }
        } else if (e == ENOENT) {
            cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Cluster configuration file does not exist or has zero length.\n");
            errno = e;
            return -1;
        } else {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to connect to the configuration database.\n");
            errno = e;
            return -1;
        }
    }
    if (cl_config_destroy_cluster_cdb(h, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to unconfigure cluster.\n");
        cl_config_disconnect(&h, log);
        errno = e;
        return -1;
    }
    cl_config_disconnect(&h, log);
    return 0;
}
