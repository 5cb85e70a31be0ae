// Discovery: what the configuration library learns from the nodes
// themselves (libhmbase).
//
// - Cluster records from the database and the nodes (cf_get_cluster,
//   cf_find_nodes, cf_setup_cl: cmdutils/cf_get_cluster.h, included).
// - Connections to one node's configuration daemon through a cluster
//   handle built for a record (the handles themselves are in
//   config/model/cf_cluster_handle.h).
// - Releases: each node's product and operating-system release by a
//   release request (op 38/39), and the gate that refuses configuration
//   work across major releases.
// - Services of Windows nodes (op 50/51), their numbering, and a free id
//   and name for a new package service.
// - Small predicates the verification and the commands ask about a record.
// - The discovery pipeline (cf_find_config): the steps of the other
//   discovery files run in one fixed order on a record.
//
// Everything runs in the caller's thread, one node after another; every
// wait on a node is bounded (the limits are named below). Replies are
// outside input: each reader checks every offset and count against what
// arrived and refuses the reply (EPROTO) otherwise. Messages go to the
// caller's log handle under module 16 ("CNF"); with zoption set the
// errors are also recorded as structured command errors.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "config/model/cf_cluster.h"
#include "cmdutils/cf_get_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

struct yo;

// ---- connections to one node -------------------------------------------

// Opens the node handle of node (a node record of the handle's record) in
// clh and a connection to its configuration daemon (no flags) within
// connect_timeout (NULL: the transport's default). 0 with *nh and *fd, or
// -1 with errno and *nh NULL (the node handle is released).
int cf_private_open_node_target(cl_com_handle *clh, const cf_node *node, cl_com_handle **nh,
                                int *fd, const struct timeval *connect_timeout, cl_clogh *log);
// Gives the connection back (how: CL_COM_RELEASE_KEEP after a good
// exchange, CL_COM_RELEASE_CLOSE after a broken one), then the node
// handle. 0, or -1 with errno (EINVAL for another how).
int cf_private_close_node_target(cl_com_handle *nh, int fd, int how, cl_clogh *log);
// Refreshes every node of the cluster handle in turn; -1 at the first
// node that cannot be opened or refreshed, else 0.
int cf_private_refresh_cluster_handle(cl_com_handle *clh, cl_clogh *log);

// ---- the discovery pipeline (cf_find_config.cpp) --------------------------
//
// Step mask: 0x10 current configuration; any of 0xfc0 storage (the bits
// choose what the storage steps query); 0x1 network query, then heartbeat
// subnets and routes; 0x2 local, 0x4 additive, 0x8 full probing (0x8 also
// the polling targets); 0x1000 quorum server; 0x20 package services.
// Flag bits read here (all are handed to the steps): 0x1 with 0x8000
// progress lines; 0x2000 package volume-group checks; 0x100 nodes too old
// for probing skip it with a note.

// Runs cf_private_find_config, caching whenever the mask holds a bit of
// 0x1fff. 0, or -1 with the first failure's errno; a success whose
// quorum-server step left ENOKEY leaves errno ENOKEY.
int cf_find_config(cl *c, int mask, int flags, cl_clogh *log);
// The steps of the mask in their fixed order; every step runs after an
// earlier one failed. With cache the finished record is copied into
// probe_cache. EINVAL for a null record.
int cf_private_find_config(cl *c, int mask, int flags, int cache, cl_clogh *log);
// The node versions and states from a fresh handle of the record's nodes,
// also into the cached copy of the same cluster. 0 or -1.
int cf_private_gather_current_config(cl *c, int flags, cl_clogh *log);
// Heartbeat and stationary marks of the subnets (a heartbeat route over
// several subnets marks the route only), and each routed subnet's
// available-on-all-nodes mark. 0.
int cf_private_setup_hb_nets(cl *c, cl_clogh *log);
// Before a start: the probe data cleared, interfaces of unreachable nodes
// removed, then mask 0x19 with flags | 0x150. 0, or the errno value of
// the failure (not -1).
int cf_validate_network(cl *c, int flags, cl_clogh *log);

// The pipeline's steps (test seam: cf_set_find_config_steps_for_test,
// null restores these).
struct cf_find_config_steps {
    cl_com_handle *(*open_handle)(cl *c, cl_clogh *log);
    void (*close_handle)(cl_com_handle *h);
    int (*gather_current)(cl *c, int flags, cl_clogh *log);
    int (*gather_storage)(cl *c, int mask, int flags, cl_clogh *log);
    int (*evaluate_storage)(cl *c, int mask, int flags, cl_clogh *log);
    int (*gather_network)(cl *c, int flags, cl_clogh *log);
    int (*probe_network)(cl *c, int mask, int flags, cl_clogh *log);
    int (*evaluate_network)(cl *c, int mask, int flags, cl_clogh *log);
    int (*setup_hb_nets)(cl *c, cl_clogh *log);
    int (*probe_polling_targets)(cl *c, int mask, int flags, cl_clogh *log);
    int (*evaluate_polling_targets)(cl *c, int mask, int flags, cl_clogh *log);
    int (*probe_qs)(cl *c, cl_clogh *log);
    int (*gather_services)(cl *c, int flags, cl_clogh *log);
    int (*evaluate_services)(cl *c, cl_clogh *log);
};
void cf_set_find_config_steps_for_test(const cf_find_config_steps *steps);

// ---- releases -----------------------------------------------------------

// What a node that does not answer the release request is taken to run.
#define CF_SILENT_OS_RELEASE "B.10.00"
#define CF_SILENT_HM_RELEASE "A.10.01"
#define CF_RELEASE_CONNECT_S 5
#define CF_RELEASE_REPLY_S 60
#define CF_RELEASE_MSG_FIXED 76 // header, OS release text, release float
#define CF_RELEASE_TEXT_MAX 40

// The reply of a release request, as read.
struct cf_release_reply {
    char os_release[CF_RELEASE_TEXT_MAX]; // NUL-terminated, at most 39 characters
    float release;                        // 0: not known
};
// Reads a release reply (op 39) of len bytes: 0, or -1 with EPROTO for a
// reply shorter than its fixed part or whose release number is not a
// finite number of at least 0 and below 1000. The text field is cut at 39 characters.
int cf_release_reply_decode(const void *msg, size_t len, struct cf_release_reply *out);
// Test seam: the wait for each node's release reply in seconds (0
// restores CF_RELEASE_REPLY_S).
void cf_set_release_reply_wait_for_test(int seconds);

// Asks every node of the record for its releases (op 38), one after
// another. A node that cannot be reached keeps what it had; a silent one
// gets CF_SILENT_OS_RELEASE / CF_SILENT_HM_RELEASE. 0, or -1 with errno (no
// handle, a failed send, a refused or malformed reply).
int cf_private_gather_release_info(cl *c, cl_clogh *log);
// -1 with EINVAL (each such node logged to log) when a node of known
// release is not on this release's (HM_RELEASE_VERSION) letter and first
// number; else 0. log2 is not used.
int cf_private_verify_hm_release_info(cl *c, cl_clogh *log, cl_clogh *log2);
// The same test without a message (a rolling upgrade in progress).
int cf_private_check_ru(cl *c, cl_clogh *log);

// ---- services of Windows nodes ------------------------------------------

#define CF_SERVICE_MSG_FIXED 40
#define CF_SERVICE_ENTRY_LEN 52
#define CF_SERVICE_NAME_MAX 40
#define CF_SERVICE_REPLY_S 60
// Most entries a service reply may carry.
#define CF_SERVICE_ENTRIES_MAX 4096

struct cf_service_entry {
    uint32_t node_id;
    char name[CF_SERVICE_NAME_MAX]; // NUL-terminated, at most 39 characters
    uint32_t value;
};
// The service request (op 50) with entries (none: the node's own list); a
// new buffer (hm_free) of *len bytes.
uint8_t *cf_build_service_req(const struct cf_service_entry *entries, int count, uint32_t *len);
// Reads a service reply (op 51): with expect >= 0 exactly that many
// entries must be there; with expect < 0 the reply's own count (at most
// CF_SERVICE_ENTRIES_MAX). 0 with *out (hm_free) and *count, or -1 with
// EPROTO when the entries lie outside the reply.
int cf_service_reply_decode(const void *msg, size_t len, int expect, struct cf_service_entry **out,
                            int *count);
// Test seam: the wait for a service reply in seconds (0 restores
// CF_SERVICE_REPLY_S).
void cf_set_service_reply_wait_for_test(int seconds);

// 1 for a name no package may use ("Alerter", "Browser", "EventLog",
// "Schedule", "Hexmoor", "HMConfig", "HMSnmpAgt", "SimpTcp", "Spooler").
int is_restricted_service(const char *name);
cf_node_service *cf_lookup_service(cf_node *n, const char *name);
// Sends the service query to the node of the record through clh: with
// *count entries (in *entries) the node answers for each; with none it
// lists its services (restricted names left out) in a new array. 0 or -1.
int srv_query(cl_com_handle *clh, cf_node *node, struct cf_service_entry **entries, int *count,
              cl_clogh *log);
// The service step of discovery for the Windows nodes of the record. 0 or
// -1 with errno (EINVAL for a reported service the node did not list).
int cf_private_gather_service_config(cl *c, int flags, cl_clogh *log);
// Numbers the services of every node (one id per name across the nodes)
// and adds the cluster's service records. 0, or -1 with EINVAL when a
// restricted or duplicate name was found (all reported).
int cf_private_evaluate_service_config(cl *c, cl_clogh *log);
// Appends a service to the package with the lowest free id (of the package
// and its cached copy), the name "service<id>" (or the first free
// "service<n>"), halt time-out 300. 0, EINVAL without an out pointer,
// ENOMEM.
int cf_find_next_service(cl *c, pkg *p, cf_p_service **out);

// ---- file copies --------------------------------------------------------

// Copies src_path of the node of src (a node handle) to local_path with
// the source's mode and owner. 0 or -1 with errno.
int copy_file_from_src_to_local_dest(cl_com_handle *src, const char *src_path, const char *local_path,
                                     cl_clogh *log);

// ---- predicates ---------------------------------------------------------

// A new yo list of {"node_name": name} for the nodes where the package is
// up (every up node of a multi-node package; else the current owner).
struct yo *cf_get_list_of_up_nodes_for_package(cl *c, pkg *p, cl_clogh *log);
int cf_is_swiftel_installed(cl *c, cl_clogh *log);

// The cluster-lock physical volumes in the nodes' device lists, so that
// the lock disks are among the devices a disk query asks about; for every
// node in list order: a first lock device or second
// lock physical volume that no device record of the node has as its device
// file gets a record and a path entry of that name.  A node without a
// second lock physical volume while the cluster has a second lock volume
// group, or with one while it has none: -1 with EINVAL after an External
// error (also a command error with zoption set); nodes before it keep their
// new records.  0 when every node passed.
int cf_populate_node_device_lock(cl *c, cl_clogh *log);
int cf_is_dovrak_configured(void);
int cf_is_cfs_pkg_running(cl *c, cl_clogh *log);

#define CF_CVM_LEVEL_PROGRAM "/etc/hxcluster/cfs/hxcvmlevel"
#define CF_CVM_LEVEL_WAIT_S 120
// 1 when the node runs the cluster volume manager at version or later
// (the level program exits 0 within CF_CVM_LEVEL_WAIT_S), else 0.
int cf_cvm_is_version(cl *c, cf_node *n, const char *version, cl_clogh *log);
// 1 when every node does; 0 at the first that does not.
int cf_cl_cvm_is_version(cl *c, const char *version, cl_clogh *log);
int cf_is_cfs_online_timeout_change_allowed(cl *c, cl_clogh *log);
// 1 (every match logged) when a package that can run on node needs the
// subnet of the interface; else 0.
int cf_is_package_subnet(cl *c, cf_node *node, cf_net *net, cl_clogh *log);
