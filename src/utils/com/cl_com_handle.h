// Cluster and node handles of the node access layer `cl_com`.
//
// A cluster handle stands for one cluster as the probed nodes describe it
// and lists one node handle per member; a node handle stands for one node
// and rests on its pnode (cl_com_probed.h), holding one reference on it.
// Handles copy the node's reported state when built or refreshed, and can
// carry named attachments (cl_com_online.h).
//
// Reference counts: a node handle counts the cluster handle that lists it
// plus each caller that opened it; it outlives its cluster handle as a
// stand-alone handle while the caller still holds it. A cluster handle has
// one owner.
//
// Every operation that reads or changes handles, pnodes or lists takes
// `com_lock` for its duration, except those marked "no lock". Errors come
// back as NULL or -1 with errno: EINVAL (layer not started, wrong kind,
// missing or reserved argument), ENOENT, EEXIST, EACCES, ENOSPC, or the
// pnode's stored probe error. A handle must not be closed by one thread
// while another uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utils/com/cl_com_probed.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

#define CL_COM_CLUSTER_MAGIC 0x72941743u
#define CL_COM_NODE_MAGIC 0x41241431u

// Handle flags beyond the pnode flags a node handle copies.
#define MULTIPLE_OS_RELEASES 0x800
#define MULTIPLE_HM_RELEASES 0x1000
#define CL_COM_CATCH_REFRESH_RECURSION 0x8000

// The oldest release of a cluster handle without live nodes.
#define CL_COM_NO_VERSION "A.9999"

struct cl_com_handle {
    cl_list_node link; // element of the cluster handle's node-handle list
    uint32_t magic_number;
    int refcount;
    cl_list attachments; // of cl_com_attachment (cl_com_online.h)
    uint32_t flags;
    uint32_t id_or_version; // cluster id, or the node's configuration version

    // cluster handle
    char *cluster_name;
    cl_list nodes; // of cl_com_handle (node handles); nodes.count
    uint32_t allowed_targets;
    uint32_t checked_targets;
    uint32_t available_targets;

    // node handle
    char os_release[CL_COM_NAME_MAX];
    char os_distro[CL_COM_NAME_MAX];
    char distro_release[CL_COM_NAME_MAX];
    char distro_desc[CL_COM_DESC_MAX];
    char machine[CL_COM_NAME_MAX];
    char release_version[CL_COM_NAME_MAX];
    char patch[CL_COM_NAME_MAX];
    uint32_t perceived_cluster_id;
    char *perceived_cluster_name;
    struct pnode *pnode;
    struct cl_com_handle *parent;
    uint32_t boot_time;
};
typedef struct cl_com_handle cl_com_handle;

#ifdef __cplusplus
extern "C" {
#endif

// ---- opening and closing

// Cluster handle of the named cluster (its best pnode) or, with NULL, of
// the local pnode's cluster; runs the default search first when no search
// has run in the process. reserved must be NULL.
cl_com_handle *cl_com_open_cluster(const char *cluster_name, void *reserved, cl_clogh *log);
// New empty cluster handle for a cluster that does not exist yet; EEXIST
// when a best pnode claims the name. reserved must be 0.
cl_com_handle *cl_com_create_cluster(const char *cluster_name, uint32_t cluster_id, int reserved,
                                     cl_clogh *log);
// New empty cluster handle for nodes the caller then adds (cl_com_add_node),
// whether or not a pnode claims the name: the temporary handle over the
// nodes of a configuration record. EINVAL for a missing name.
cl_com_handle *cl_com_create_temporary_cluster(const char *cluster_name, uint32_t cluster_id,
                                               cl_clogh *log);
// Closes the handle's unshared target connections and releases it. 0, or
// -1 EINVAL for a handle without the cluster magic.
int cl_com_close_cluster(cl_com_handle *clh);
// Node handle with one more reference: from the cluster handle (by name,
// or the local node, else the first node without probe error), or from
// the table (searching first when no search has run). reserved must be
// NULL.
cl_com_handle *cl_com_open_node(cl_com_handle *clh, const char *node_name, void *reserved,
                                cl_clogh *log);
int cl_com_close_node(cl_com_handle *nh);
cl_com_handle *cl_com_open_node_cluster(cl_com_handle *nh, cl_clogh *log);
// A node handle of the cluster whose online target is available, or NULL.
cl_com_handle *cl_com_open_online_node(cl_com_handle *clh, cl_clogh *log);
int cl_com_local_cluster_configured(void);

// ---- membership of a cluster handle

cl_com_handle *cl_com_add_node(cl_com_handle *clh, const char *node_name, cl_clogh *log);
int cl_com_remove_node(cl_com_handle *clh, const char *node_name, cl_clogh *log);
int cl_com_is_node_in_cluster(cl_com_handle *clh, const char *node_name);
int cl_com_get_number_of_nodes(cl_com_handle *clh); // no lock
// Empty buf: first name; a name: the next one; empty result: no more.
int cl_com_get_next_node_name(cl_com_handle *clh, char *buf, size_t size);
int cl_com_node_id_to_node_name(cl_com_handle *clh, uint32_t node_id, char *buf,
                                size_t size); // no lock
int cl_com_all_nodes_reachable(cl_com_handle *clh);
int cl_com_has_remote_node(cl_com_handle *h);

// ---- names, ids and tests of one handle

int cl_com_is_cluster(cl_com_handle *h);
int cl_com_is_node(cl_com_handle *h);
int cl_com_get_cluster_name(cl_com_handle *clh, char *buf, size_t size); // no lock
int cl_com_get_node_name(cl_com_handle *nh, char *buf, size_t size);     // no lock
int cl_com_is_expired_node(cl_com_handle *nh, const char *node_name);    // no lock
int cl_com_is_local_node(cl_com_handle *h);
const char *cl_com_find_node_cluster_name(const char *node_name);

// State tests: 1 when a bit is set, 0 when not, -1 with errno.
int cl_com_cluster_running(cl_com_handle *h);
int cl_com_cluster_busy(cl_com_handle *h);
int cl_com_cluster_starting(cl_com_handle *h);
int cl_com_cluster_reforming(cl_com_handle *h);
int cl_com_node_failed(cl_com_handle *h);
int cl_com_node_disabled(cl_com_handle *h);
int cl_com_is_hm_ops(cl_com_handle *h);
int cl_com_is_swiftel_installed(cl_com_handle *h);
int cl_com_check_dup_roles_allowed(cl_com_handle *h);
int cl_com_is_VM(cl_com_handle *h);
int cl_com_multiple_os_release(cl_com_handle *h);
int cl_com_multiple_hm_release(cl_com_handle *h);
int cl_com_inconsistent_configuration(void);

// Attribute getters; texts are returned in place (owned by the handle or
// pnode).
const char *cl_com_see_cluster_name(cl_com_handle *h);
uint32_t cl_com_see_cluster_id(cl_com_handle *h);
uint32_t cl_com_see_perceived_cluster_id(cl_com_handle *h);
uint32_t cl_com_see_cluster_config_version(cl_com_handle *h);
const char *cl_com_see_os_release(cl_com_handle *h);
const char *cl_com_see_os_distribution(cl_com_handle *h);
const char *cl_com_see_os_distro_release(cl_com_handle *h);
const char *cl_com_see_os_distro_description(cl_com_handle *h);
const char *cl_com_see_hm_version(cl_com_handle *h);
const char *cl_com_see_cluster_oldest_hm_version(cl_com_handle *h);
const char *cl_com_see_oldest_hm_version(cl_com_handle *h);
const char *cl_com_see_hm_patch(cl_com_handle *h);
const char *cl_com_see_node_architecture(cl_com_handle *h);
const char *cl_com_see_vm_type(cl_com_handle *h);
uint32_t cl_com_see_node_boot_timestamp(cl_com_handle *h);
uint32_t cl_com_see_incarnation(cl_com_handle *h);
uint32_t cl_com_see_node_id(cl_com_handle *h);
const char *cl_com_see_node_name(cl_com_handle *h);
uint32_t cl_com_config_message_version(cl_com_handle *h);

// ---- internal operations (com_lock held)

cl_com_handle *cl_com_p_build_cluster_handle(struct pnode *p, cl_clogh *log);
cl_com_handle *cl_com_p_build_node_handle(cl_com_handle *clh, struct pnode *p, cl_clogh *log);
void cl_com_p_update_cluster_handle(cl_com_handle *clh, cl_clogh *log);
void cl_com_p_update_node_handle(cl_com_handle *nh, cl_clogh *log);
// Drops one reference (a cluster handle is destroyed with its list's
// references); the remaining count, 0 when destroyed.
int cl_com_p_release_handle(cl_com_handle *h, cl_clogh *log);
cl_com_handle *cl_com_p_lookup_node_handle(cl_com_handle *clh, const char *node_name);

#ifdef __cplusplus
}
#endif
