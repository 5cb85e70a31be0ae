// Storage discovery (libhmbase): the disk query (op 52/53) and the
// volume-group query (op 24/25) of a node's configuration daemon, the
// device and volume-group records they fill, the older one-node-at-a-time
// gathering of both, and the volume-group evaluation across the nodes.
//
// Descriptors are kept in their wire form (the structs below are exactly
// the 660-, 208-, 340- and 1076-byte layouts; integer words stay as they
// stand in the message, big-endian unless marked). Replies are outside
// input: every descriptor chain must stay inside the message and move
// forward; a reply that does not is refused (EPROTO) and nothing is read
// outside it. Peer-controlled counts are capped by what the caller asked.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_storage.h"
#include "config/discovery/cf_discovery.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// ---- wire layouts -------------------------------------------------------

enum : uint32_t {
    CF_DISK_QUERY_FIXED = 44, // header, descriptor offset, count, flags
    CF_DISKD_SIZE = 660,
    CF_VGD_SIZE = 208,
    CF_PVD_SIZE = 340,
    CF_LVD_SIZE = 1076,
    CF_OLD_ID_VERSION = 21, // replies at or below use the old id words
    CF_STORAGE_ENGINE_VERSION = 12,
    CF_OLDER_REPLY_WAIT_S = 60, // the older paths' wait for one reply
};

struct cf_diskd {
    uint32_t next;        // big-endian offset of the next descriptor, 0 last
    char disk_name[40];
    char dev_file[128];
    uint32_t old_id1;     // as it stands (version <= 21)
    uint32_t old_id2;
    uint32_t flags;       // big-endian CF_DISKD_*
    char intf_type[40];
    char hw_path[30];
    char pad[2];
    uint32_t major;       // sender's byte order
    uint32_t minor;
    uint32_t cluster_id;
    uint32_t vg_flags;
    char ssn[256];
    uint32_t reserved;
    char id[128];
};
static_assert(sizeof(cf_diskd) == CF_DISKD_SIZE, "diskd is 660 bytes");

// Descriptor flags (host order of cf_diskd.flags).
enum : uint32_t {
    CF_DISKD_VXVM = 0x2,
    CF_DISKD_NOT_REAL = 0x4,
    CF_DISKD_UNREADABLE = 0x8,
    CF_DISKD_ASM = 0x10,
    CF_DISKD_FS = 0x20,
    CF_DISKD_LOCKLUN = 0x40,
    CF_DISKD_BOOT = 0x80,
    CF_DISKD_PARTITIONED = 0x100,
};

struct cf_vgd {
    uint32_t next;
    char name[40];
    uint32_t number;
    uint32_t old_id1;
    uint32_t old_id2;
    uint32_t pv_off;
    uint32_t pv_count;
    uint32_t lv_off;
    uint32_t lv_count;
    uint32_t flags;      // CF_VGD_*
    uint32_t cluster_id;
    char id[128];
};
static_assert(sizeof(cf_vgd) == CF_VGD_SIZE, "vgd is 208 bytes");

enum : uint32_t {
    CF_VGD_ACTIVE = 0x1,
    CF_VGD_EXCLUSIVE = 0x2,
    CF_VGD_SHARED = 0x4,
    CF_VGD_ACTIVE_SHARED = 0x8,
    CF_VGD_LOCK_CAPABLE = 0x10,
};

struct cf_pvd {
    uint32_t next;
    char name[128];
    char intf_type[40];
    uint32_t old_id1;
    uint32_t old_id2;
    char attr[30];
    char id[130];
};
static_assert(sizeof(cf_pvd) == CF_PVD_SIZE, "pvd is 340 bytes");

struct cf_lvd {
    uint32_t next;
    uint32_t number;
    char name[40];
    uint32_t flags;
    char mount_dir[1024];
};
static_assert(sizeof(cf_lvd) == CF_LVD_SIZE, "lvd is 1076 bytes");

// Caller flag: every descriptor makes a new device record (no match by id)
// and the query carries 0x20.
#define CF_STOR_NEW_DEVICE_PER_PATH 0x80000

// ---- disk query -------------------------------------------

// The request for node (its configuration-message version decides the
// version word) as a new buffer (hm_free) of *len bytes.
uint8_t *cf_disk_query_req_build(const cf_node *node, uint32_t scope_word, int flags, const cf_diskd *d,
                                 int count, uint32_t *len, cl_clogh *log);
// The query flags of a request (offset 40).
uint32_t cf_disk_query_flags(uint32_t scope_word, int flags, int count);
// Builds and sends the request on fd: 0 or the send's errno.
int disk_query_req_send(const cf_node *node, int fd, uint32_t scope_word, int flags, const cf_diskd *d,
                        int count, cl_clogh *log);
// Reads a reply of len bytes into *d / *count. With *count 0 a new array
// (hm_free) of the reply's descriptors; otherwise each is copied, with the
// reply's descriptor size, over the start of the caller's entry, and at
// most *count are taken. *count becomes the number taken. 0, or EPROTO for
// a reply whose descriptors do not lie inside it (nothing taken).
int disk_query_ack_save(const void *msg, const cf_node *node, cf_diskd **d, int *count, uint32_t len,
                        cl_clogh *log);
int diskd_to_node(cf_node *node, const cf_diskd *d, int flags, cl_clogh *log);
int get_num_node_device_paths(const cf_node *node);
void node_devs_to_diskds(const cf_node *node, cf_diskd *d, int count, cl_clogh *log);
int diskd_find(const cf_diskd *d, int count, const char *dev_file);
void log_diskd(const cf_diskd *d, int level, cl_clogh *log);
int cf_private_gather_device_config(cl *c, int scope, int flags, cl_clogh *log);
int cf_private_evaluate_device_config(cl *c, int scope, cl_clogh *log);
int cf_is_device_interface_type_iSCSI(const char *intf_type, cl_clogh *log);
// Test seam: the older paths' wait for one reply (0 restores 60 s).
void cf_set_older_reply_wait_for_test(int seconds);

// ---- volume-group query -----------------------------------

// The request's scope word from the caller's discovery scope.
uint32_t cf_lvm_query_scope(int scope);
uint8_t *cf_lvm_query_req_build(const cf_node *node, int scope, const cf_vgd *v, int count, uint32_t *len);
int lvm_query_req_send(const cf_node *node, int fd, int scope, const cf_vgd *v, int count, cl_clogh *log);
uint32_t lvm_query_num_vgs(const void *msg);
// Reads a reply of len bytes into the caller's tables (a new vgd array when
// *num_vgds is 0; per-group pvd and lvd arrays): 0, E2BIG (more groups than
// asked), EINVAL (none when some were asked), or EPROTO when a descriptor
// or chain lies outside the message (the tables keep what was read; the
// caller frees them with cf_free_lvm_tables).
int lvm_query_ack_save(const void *msg, const cf_node *node, cf_vgd **vgds, int *num_vgds, cf_pvd ***pvds,
                       int **num_pvds, cf_lvd ***lvds, int **num_lvds, uint32_t len, cl_clogh *log);
void cf_free_lvm_tables(cf_vgd **vgds, int num_vgds, cf_pvd ***pvds, int **num_pvds, cf_lvd ***lvds,
                        int **num_lvds);
void after_recv_lvm_query(cf_node *node, int scope, const cf_vgd *vgds, int num_vgds, cf_pvd *const *pvds,
                          const int *num_pvds, cf_lvd *const *lvds, const int *num_lvds, int *error, cl_clogh *log);
int package_vgs_to_vgds(const cf_pkg_vg *entry, cf_vgd *v, int count, cl_clogh *log);
int node_vgs_to_vgds(const cf_node *node, cf_vgd *v, int count, cl_clogh *log);
int cl_vgs_to_vgds(const cl *c, cf_vgd *v, int count, cl_clogh *log);
void log_vgd(const cf_vgd *v, const cf_pvd *pvds, int pv_count, const cf_lvd *lvds, int lv_count, int level,
             cl_clogh *log);
int cf_private_gather_lvm_config(cl *c, int scope, int flags, cl_clogh *log);
int cf_private_gather_lvm_serial(cl *c, cf_node *node, cl_com_handle *clh, int scope, cl_clogh *log);
cf_pv *cf_lookup_pv_by_name(cf_vg *vg, const char *name);

// ---- volume-group evaluation ----------------------------------------------

// Scope bits read by the evaluation; flag bit 0x1000: the configuration is
// being written back to a file (physical-volume differences do not fail).
#define CF_STOR_SCOPE_NO_CL_DEVICES 0x100
#define CF_STOR_SCOPE_CL_PVS 0x800
#define CF_STOR_FLAG_WRITE_BACK 0x1000

// Builds and checks the cluster's volume groups from every node's groups:
// 0, or -1 with errno EXDEV, ENXIO or EINVAL (the last finding's).
int cf_private_evaluate_lvm_config(cl *c, int scope, int flags, cl_clogh *log);
// The first package whose storage attribute (a text or a list of texts in
// its attributes, for example "vg") names value in normal form, or null
// (config/pkgconf/cf_pkg_storage.cpp).
pkg *cf_lookup_pkg_by_storage(cl *c, const char *value, const char *attribute);

// ---- storage discovery engine ---------------------------------------------

// Snode states.
enum { STOR_NEW = 0, STOR_RUNNING = 1, STOR_FAILED = 2, STOR_DONE = 3 };

// Connections a node with n descriptors gets (adjust: HM_STOR_PROCS_ADJUST),
// at least 1 and at most CF_STOR_MAX_CONNS.
#define CF_STOR_MAX_CONNS 16
int cf_stor_conns_for_disks(int n, int adjust);

// The engine's connections to a node's configuration daemon. The default
// goes through a cluster handle of the record (first connection with the
// node handle, further ones with CL_COM_NEW_CONNECTION); tests put a
// stand-in in its place. Every function returns 0 or an errno value.
struct cf_stor_transport {
    void *ctx;
    int (*open_primary)(void *ctx, cl_com_handle *clh, const cf_node *n, cl_com_handle **nh, int *fd,
                        cl_clogh *log);
    int (*open_extra)(void *ctx, cl_com_handle *nh, const cf_node *n, int *fd, cl_clogh *log);
    void (*close_extra)(void *ctx, cl_com_handle *nh, int fd, cl_clogh *log);
    void (*close_primary)(void *ctx, cl_com_handle *nh, int fd, int how, cl_clogh *log);
};
// Test seam: NULL restores the default (and with it the cluster handle).
void cf_set_storage_transport_for_test(const cf_stor_transport *t);
// Test seam: milliseconds per second of the engine's request deadlines
// (0 restores 1000), so that tests time requests out quickly.
void cf_set_storage_deadline_scale_for_test(int ms_per_s);
// Test seam: the estimate and the per-node counts are printed once per
// process; this makes the next run print them again.
void cf_reset_disk_progress_for_test(void);
// Test seam: the engine's monotonic clock (NULL restores clock_gettime);
// it returns 0 or the error with which the run fails.
void cf_set_storage_clock_for_test(int (*read_clock)(struct timespec *now));

// Gathers the disks and volume groups of every node: the engine for nodes
// of configuration-message version 12 and up, the older one-node-at-a-time
// paths below. 0, or -1 with errno of the first failure.
int cf_private_gather_storage_config(cl *c, int scope, int flags, cl_clogh *log);
int cf_private_evaluate_storage_config(cl *c, int scope, int flags, cl_clogh *log);
// The engine alone (nodes of version 12 and up).
int gather_storage_data(cl *c, int scope, int flags, cl_clogh *log);
