// The probed-node table of the node access layer `cl_com`: one `pnode` per
// node this process has heard of, holding what the node said of itself
// (first-hand: versions, texts, boot time, cluster id and name, state
// flags, answering targets) and what its cluster peers said of it
// (second-hand: node id, cluster state), the sibling links between the
// members of a cluster, ageing by searches, and the choice of the best
// node of a cluster.
//
// Callers: the node search and query answers (which hand every answer in
// as a `cqi` record), cluster and node handles, target connections (the
// two `pconn` records of a pnode) and the cluster-name list.
//
// Locking: `com_lock` guards the table, all handles and all target
// connections. Every function here runs with it held by its caller (the
// public cl_com operations take it); only cl_com_p_pnode_init creates it.
// The lock is not recursive.
//
// Pnodes do not age by clocks: a search ages the pnodes it asks, an answer
// refreshes the answering pnode, what did not answer expires when the
// search ends, and an expired pnode with no handle references and no
// inlinks is deleted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"

// ---- targets (ids, bits and masks; the target connections use them)

#define CL_COM_OFFLINE_TARGET 1 // the node's configuration daemon
#define CL_COM_ONLINE_TARGET 2  // the node's cluster daemon
#define CL_COM_TARGET_BIT(t) (1u << (t))
#define TARGET_MASK_IS_SET(mask, t) (((mask) & CL_COM_TARGET_BIT(t)) != 0)
#define CL_COM_ALL_TARGETS (CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET) | CL_COM_TARGET_BIT(CL_COM_ONLINE_TARGET))

// Targets allowed in this process (bits above); copied into each new
// pnode's allowed targets. Written by the role set-up through the target
// connections' allow/disallow calls.
extern uint32_t valid_target_mask;

// ---- pnode flags

#define LOCAL_NODE 0x1
#define UNCONFIGURED 0x2
#define AGING 0x4
#define EXPIRED 0x8
#define DELETING 0x10
#define CLUSTER_RUNNING 0x20
#define CLUSTER_BUSY 0x40
#define CLUSTER_STARTING 0x80
#define CLUSTER_REFORMING 0x100
#define CLUSTER_FAILED 0x200
#define CLUSTER_DISABLED 0x400
#define DELETE_TRIED 0x2000
#define NEVER_BEEN_PROBED 0x4000
#define IS_HM_OPS 0x10000
#define NOT_A_MEMBER 0x20000
#define IS_SWIFTEL 0x40000
#define CL_COM_ALLOW_DUP_ROLES 0x80000
#define CL_COM_IS_VM 0x100000

// ---- cqi flags (the node information record of one answer)

#define CQI_DAEMON_DOWN 0x1
#define CQI_RUNNING 0x2
#define CQI_NO_STATE 0x4
#define CQI_BUSY 0x8
#define CQI_STARTING 0x10
#define CQI_REFORMING 0x20
#define CQI_FAILED 0x40
#define CQI_DISABLED 0x80
#define CQI_HM_OPS 0x100
#define CQI_NOT_A_MEMBER 0x200
#define CQI_SWIFTEL 0x400
#define CQI_DUP_ROLES 0x800
#define CQI_VM 0x1000
#define CQI_VM_VMWARE 0x2000
#define CQI_VM_KVM 0x4000
#define CQI_VM_RHEV 0x8000
#define CQI_VM_HYPERV 0x10000

#define CL_COM_NAME_MAX 40      // node and cluster names, texts of a pnode
#define CL_COM_DESC_MAX 256     // distribution description
#define CL_COM_UNUSED_CLUSTER "UNUSED"
#define CL_COM_DEFAULT_CONFIG_FILE "/etc/hxcluster/hxclconfig"

// ---- target connections of a pnode

// One added connection (CL_COM_NEW_CONNECTION), element of pconn.added.
struct cl_com_added_conn {
    cl_list_node link;
    int open;
    int fd;
    int refs;
};

// The connection of one target of one node: the primary connection and
// the added ones. fd -1 when closed.
struct pconn {
    int open;
    int fd;
    int refs;
    cl_list added; // of cl_com_added_conn
};

// ---- the table

struct pnode;

// A sibling link: this pnode's answer listed `sibling` as a member of its
// cluster. Counts once in the sibling's inlinks.
struct pnode_x {
    cl_list_node link;
    uint32_t flags; // AGING: not yet confirmed by the running search
    struct pnode *sibling;
};

struct pnode {
    cl_list_node link; // element of private_nodes
    char *name;
    uint32_t node_id;
    struct pconn offline_conn;
    struct pconn online_conn;
    int refcount; // node handles built on this pnode
    int inlinks;  // sibling links of other pnodes pointing here
    uint32_t allowed_targets;
    uint32_t checked_targets;
    uint32_t valid_targets;
    uint32_t flags;
    uint32_t config_version;
    char os_release[CL_COM_NAME_MAX];
    char release_version[CL_COM_NAME_MAX];
    char patch[CL_COM_NAME_MAX];
    char machine[CL_COM_NAME_MAX];
    char os_distro[CL_COM_NAME_MAX];
    char distro_release[CL_COM_NAME_MAX];
    char distro_desc[CL_COM_DESC_MAX];
    cl_list siblings; // of pnode_x; siblings.count is the sibling count
    uint32_t cluster_id;
    char *cluster_name; // NULL, or "UNUSED" for no cluster
    uint32_t incarnation;
    uint32_t cfg_msg_version;
    uint8_t best_addr[16]; // IPv4 in the first 4 bytes (network order)
    uint32_t boot_time;
    int probe_errno;
    int best_af; // PROTO_NONE, PROTO_IPV4, PROTO_IPV6
    char *vm_type;
};

// The node information of one answer (host order), built by the query
// answers and handed to cl_com_p_process_node_info. Its builder makes
// every text field NUL-terminated within its size.
struct cqi {
    uint32_t cluster_id;
    uint32_t node_id;
    uint32_t config_version;
    uint32_t checked_targets;
    uint32_t valid_targets;
    uint32_t flags;
    char cluster_name[CL_COM_NAME_MAX];
    char node_name[CL_COM_NAME_MAX]; // the node the record is about
    char os_release[CL_COM_NAME_MAX];
    char machine[CL_COM_NAME_MAX];
    char os_distro[CL_COM_NAME_MAX];
    char distro_release[CL_COM_NAME_MAX];
    char distro_desc[CL_COM_DESC_MAX];
    char reporter_name[CL_COM_NAME_MAX]; // the node that answered
    char release_version[CL_COM_NAME_MAX];
    char patch[CL_COM_NAME_MAX];
    uint32_t incarnation;
    uint32_t cfg_msg_version;
    uint8_t addr[16];
    uint32_t addr_af; // PROTO_NONE, PROTO_IPV4, PROTO_IPV6
    uint32_t boot_time;
};

#ifdef __cplusplus
extern "C" {
#endif

extern cl_list private_nodes; // of pnode, in creation order
extern struct pnode *local_pnode;
extern hm_thread_mutex com_lock;

// Creates com_lock (first call only), empties the table and the
// cluster-name list, clears local_pnode.
void cl_com_p_pnode_init(cl_clogh *log);

// Copies src into a field of size bytes, cut and always terminated.
void cl_com_p_copy_text(char *dst, const char *src, size_t size);

// The connection record of a target (1 or 2) of a pnode; NULL for another
// target.
struct pconn *cl_com_p_pnode_conn(struct pnode *p, int target);

// Appends a new pnode (nothing checks for an existing one of that name).
// cluster_name may be NULL; "UNUSED" sets UNCONFIGURED. Never NULL.
struct pnode *cl_com_p_add_pnode(const char *name, const char *cluster_name, cl_clogh *log);
// The first pnode of exactly that name, or NULL.
struct pnode *cl_com_p_lookup_pnode(const char *name);
// Removes the pnode's sibling links, then deletes it unless others still
// link to it (it goes with the last inlink).
void cl_com_p_delete_private_node(struct pnode *p, cl_clogh *log);

struct pnode_x *cl_com_p_lookup_pnode_x(struct pnode *p, const char *sibling_name);
// Appends a link from p to sibling; 0 (allocation never fails).
int add_pnode_x(struct pnode *p, struct pnode *sibling, cl_clogh *log);
// Removes a link; deletes the sibling when it is expired, unreferenced,
// without inlinks and not being deleted.
void delete_pnode_x(struct pnode *p, struct pnode_x *x, cl_clogh *log);

// 1 unless the family is PROTO_IPV4 with a non-zero first word or
// PROTO_IPV6 with a non-zero address.
int cl_com_is_addr_not_set(int af, const uint8_t *addr);
// 1 when the address of family af is set and test_for is PROTO_NONE or af.
// Codes outside 100-102 are an assertion failure.
int cl_com_is_addr_set(int test_for, int af, const uint8_t *addr);

// The pnode to build a cluster handle of that name from, or NULL. Prefers
// pnodes that share the cluster id of the local pnode when it claims the
// same name.
struct pnode *cl_com_p_find_best_pnode(const char *cluster_name, cl_clogh *log);

// Marks a pnode and its links AGING before a search asks it; clears its
// best address. Always 0.
int cl_com_p_age_pnode(struct pnode *p, cl_clogh *log);
// After a search: drops unconfirmed links; an AGING or EXPIRED pnode
// becomes EXPIRED, loses its targets and its connections are closed.
// Always 0.
int cl_com_p_check_pnode_age(struct pnode *p, cl_clogh *log);

// Applies one answer. 0, or -1 when a pnode or link could not be made.
int cl_com_p_process_node_info(const struct cqi *rec, cl_clogh *log);

// Closes one target connection of a pnode (primary and added) when open:
// the offline one with cl_msg_close, the online one through the role's
// online-disconnect hook; logs "Unable to disconnect fd %d\n" on failure.
void cl_com_p_pnode_close_conn(struct pnode *p, int target, cl_clogh *log);
// Closes one socket of a target (the offline transport's close, or the
// online role's disconnect hook; nothing for an online socket without the
// hook). 0, or -1 after logging when the close failed.
int cl_com_p_close_fd(int target, int fd, cl_clogh *log);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <errno.h>

// Holds com_lock for a scope; the holder's errno survives the unlock.
struct ComLock {
    ComLock() { hm_thread_mutex_lock(&com_lock); }
    ~ComLock()
    {
        int e = errno;
        hm_thread_mutex_unlock(&com_lock);
        errno = e;
    }
    ComLock(const ComLock &) = delete;
    ComLock &operator=(const ComLock &) = delete;
};
#endif
