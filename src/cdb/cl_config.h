// The cl_config_ client of the configuration database: one handle per
// process, opened on a node-access handle (or on this node's database file
// alone, cl_config_connect_local), transactions of change operations
// committed or aborted on it, and lookups. Every call is one CONFP request
// (cdb_confp.h).
//
// Online (mode 2) the requests go to the cluster daemon of the target node
// over local service 10; for a cluster handle the client also keeps its own
// copy of the transaction, replayed after the commit on the files of nodes
// whose cluster is down. Offline (mode 1) the database image is loaded into
// this process and the in-process server answers (cdb_offline.h); a normal
// commit writes the new image to every node, a local commit this node's
// file only, a memory commit nothing. Mode 0 (inside the configuration
// daemon) only reads.
//
// Results: 0, or -1 with errno; the engine's numbers above the system
// range (3005..3021) pass through unchanged. One thread uses the handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cdb/cdb_object.h"
#include "cdb/cdb_trans_id.h"
#include "utils/core/cl_log.h"

struct cl_com_handle;

enum : int32_t {
    CL_CONFIG_MODE_DAEMON = 0,  // inside the configuration daemon: reads only
    CL_CONFIG_MODE_OFFLINE = 1, // the image is loaded into this process
    CL_CONFIG_MODE_ONLINE = 2,  // the cluster daemon of the target node
};

enum : int32_t {
    CL_CONFIG_COMMIT_NORMAL = 1,
    CL_CONFIG_COMMIT_LOCAL = 2,
    CL_CONFIG_COMMIT_MEMORY = 3,
    CL_CONFIG_COMMIT_OFFLINE_UPDATE = 4, // set only by the offline-node update
};

// The warning status of a commit whose change stands but whose file did
// not reach every node.
#define CDB_E_FILE_NOT_WRITTEN 3002
#define CDB_E_OFFLINE_WRITE 3020
// The warning of an online commit that stands, but whose replay for the
// nodes where the cluster is down failed, or whose file did not reach one
// of them.
#define CDB_W_OFFLINE_NODES_NOT_UPDATED 3021

struct cl_config_handle {
    cdb_trans_id id;           // open transaction; word 0 == 0 means none
    cl_com_handle *com;        // null: the local node's file only
    cl_com_handle *target;     // online only
    int32_t mode;              // CL_CONFIG_MODE_*
    char *file_name;           // owned, unexpanded
    int32_t commit_type;       // of the commit in progress
    void *image;               // kept image (commit type 4)
    size_t image_length;
};

// One-time set-up of the engine state of the process. 0, or -1 (EBUSY
// when already done).
int cl_config_init(cl_clogh *log);

// Opens the handle on `com` (a cluster or node handle; null is refused
// with EINVAL): online (mode 2) when online_allowed is 1 and the cluster
// daemon of a node is available, else offline (mode 1, the image of the
// node with the highest configuration version loaded here; mode 0 inside
// the configuration daemon). EBUSY while the cluster is busy (online
// allowed), ENOENT for a missing or empty file, EILSEQ for an image that
// cannot be read, ECOMM when nothing can be reached. On failure *result
// is null.
int cl_config_connect(cl_com_handle *com, cl_config_handle **result, int online_allowed,
                      const char *file, cl_clogh *log);

// Offline handle on this node's database file `file` (null: the default
// "$HMCONF/hxclconfig"): loads it. ENOENT for a missing or empty file,
// EILSEQ for an image that cannot be read (the database in memory is then
// the empty root, ready for cl_config_connect_create).
int cl_config_connect_local(cl_config_handle **result, const char *file, cl_clogh *log);

// Offline handle on the database in memory as it is (normally the empty
// root a failed connect left), for a cluster without a usable file.
int cl_config_connect_create(cl_com_handle *com, cl_config_handle **result, int unused,
                             const char *file, cl_clogh *log);

cl_com_handle *cl_config_get_trans_com_handle(cl_config_handle *h);

// The name of the node whose file an offline connect on com loads (the
// highest configuration version, this node first on a tie) into buf. 0,
// or -1 after logging.
int cl_config_newest_node_name(cl_com_handle *com, char *buf, size_t size, cl_clogh *log);

// Frees the handle (and, offline, the database in memory); *hp becomes null.
int cl_config_disconnect(cl_config_handle **hp, cl_clogh *log);

// Empties the database file on every node of the handle's cluster and the
// database in memory, under the cluster's configuration lock; the process
// forgets its transactions. EACCES while the cluster runs (or its nodes
// cannot be reached) or the lock is held elsewhere; the emptying's error.
int cl_config_destroy_cluster_cdb(cl_config_handle *h, cl_clogh *log);

// Data version of the database; 0 with errno after a failure.
uint32_t cl_config_version(cl_config_handle *h, cl_clogh *log);

int cl_config_begin_transaction(cl_config_handle *h, cl_clogh *log);
// Commit types 1, 2, 3 (others abort and give EINVAL). The handle holds no
// transaction afterwards. errno 3020 when the change is committed but the
// new file could not be written.
int cl_config_commit_transaction(cl_config_handle *h, int type, cl_clogh *log);
int cl_config_abort_transaction(cl_config_handle *h, cl_clogh *log);
// The id text into buf; *size in: the buffer size (at least 134), out: the
// text length plus one (or 134 with ENOSPC).
int cl_config_transaction_id_string(cl_config_handle *h, char *buf, int *size);

// Sends a CONFP request to the cluster daemon of `node` (local service
// 10) and waits for its reply (a received message whose data is the CONFP
// reply; the caller frees it with cl_local_cl_free). 0, or -1 with errno
// (the target connection's or the send's).
struct lcomm_msg;
int cdb_proxy_client_send_msg(void *req, size_t len, lcomm_msg **reply, cl_com_handle *node,
                              cl_clogh *log);

// Logs the user-facing explanation of a failed commit with error `err`.
void cdb_commit_error_msg(int err, cl_clogh *log);

// Change operations on the open transaction (link/unlink: target, source).
int cl_config_create(cl_config_handle *h, cl_config_object *co, cl_clogh *log);
int cl_config_delete(cl_config_handle *h, cl_config_object *co, cl_clogh *log);
int cl_config_delete_all(cl_config_handle *h, cl_config_object *co, cl_clogh *log);
int cl_config_update(cl_config_handle *h, cl_config_object *co, cl_clogh *log);
int cl_config_link(cl_config_handle *h, cl_config_object *target, cl_config_object *source,
                   cl_clogh *log);
int cl_config_unlink(cl_config_handle *h, cl_config_object *target, cl_config_object *source,
                     cl_clogh *log);

// Lookups: a new set the caller frees (cl_config_destroy_object_set), or
// null with errno (ENOENT for no match; 3009 no kids; 3008 no links).
cl_config_object_set *cl_config_lookup(cl_config_handle *h, const char *pattern,
                                       uint32_t flags, cl_clogh *log);
cl_config_object_set *cl_config_justkids_lookup(cl_config_handle *h, const char *pattern,
                                                cl_clogh *log);
cl_config_object_set *cl_config_lookup_links(cl_config_handle *h, const char *pattern,
                                             int type, cl_clogh *log);
// Turns a lookup reply of `len` received bytes into a new object set
// (*result; the caller frees it). 0, or -1 with errno: the reply's status,
// ENOENT for no object, EPROTO for a reply whose records leave it.
int build_lookup(const void *reply, size_t len, cl_config_object_set **result, cl_clogh *log);
// Copies the value of the one object at `path` into buf. ENOENT no match,
// ERANGE more than one, EMSGSIZE a value of another size than `size`.
int cl_config_lookup_and_copy(cl_config_handle *h, const char *path, uint32_t flags,
                              void *buf, int size, cl_clogh *log);
// Outside the cluster daemon: not offered, -1 with ENOSYS. Inside it: 0
// when co's object is still in the database, else -1 with errno (ENOENT;
// EINVAL for no object); co itself is not changed.
int cl_config_refresh(cl_config_handle *h, cl_config_object *co, cl_clogh *log);

// Version objects (the transaction must be open on h).
void cdb_add_data_version_op_to_trans(cl_config_handle *h);
int cdb_add_applied_version_op_to_trans(cl_config_handle *h, cl_clogh *log);
void module_version_add_versions_to_trans(cl_config_handle *h, cl_clogh *log);

struct module_version_row {
    const char *module; // null ends the table
    const char *version;
    const char *path;
    int in_transactions;
};
extern const module_version_row module_version_map[];
