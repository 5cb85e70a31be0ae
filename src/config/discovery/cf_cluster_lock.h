// The cluster lock of a configuration (libhmbase): what the checks of a
// cluster record say about it, and what the apply does to the lock
// devices and the cluster's volume groups on the nodes.
//
// - Lock LUN and quorum-server checks (cf_lock_lun_check.cpp): every
//   node's lock LUN must be one and the same disk, usable by nobody else
//   (its device record, filled by the disk query, tells); a quorum server
//   must be named and its settings within bounds.
// - Lock-device commands (cf_disklock_cmd.cpp): "$HMSBIN/hxlockvol check"
//   and "reset" run on a node through its configuration daemon, the owner
//   a check reports, the node on which an LVM lock group is initialised,
//   and the initialisation at apply and on an online change.
// - Lock-configuration checks (cf_lock_devices.cpp): the lock kind of the
//   cluster flags against the lock names of the cluster and of every
//   node, the lock volume groups and physical volumes; volume groups of
//   another cluster, shared activation while nodes come or go.
// - Marking volume groups for cluster use (cf_init_cluster_vgs.cpp):
//   LVM_INIT_VG_REQ (op 34) to every node that holds a group.
//
// Findings are External errors of module CNF (level 0 unless said) and,
// with zoption, structured errors on the cluster record's error list;
// most lock findings raise the record's lock error count
// (verify_counts[CF_LOCK_ERROR_COUNT]). Everything runs in the caller's
// thread; every wait on a node is bounded. Device records, volume groups
// and the configuration map come from the nodes or from files: a missing
// entry is reported and refused, never asserted on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_storage.h"
#include "utils/core/cl_log.h"

// ---- lock kinds -----------------------------------------------------------

// The lock kind of the cluster flags: flags & CF_LOCK_KIND_MASK, exactly
// one of the five kinds.
enum : uint32_t {
    CF_LOCK_NONE = 0x1,
    CF_LOCK_KIND_MASK = 0x67,
};

// Structured-error types and subtypes of the lock findings: config/model/cf_errors.h.

// ---- lock LUN and quorum-server checks -------------------------------------

// Device types of lock LUN paths, tested as prefixes in this order.
#define CF_LUN_TYPE_CCISS "/dev/cciss/c"
#define CF_LUN_TYPE_MAPPER "/dev/mapper/"
#define CF_LUN_TYPE_SD "/dev/sd"
// The quorum server's polling interval: at least 10 s.
#define CF_QS_POLLING_MIN_US 10000000u
#define CF_QS_IPS_MAX 2

// 1 when path is a device-mapper path without a partition suffix, else 0
// (with log_multipath 1 a path outside /dev/mapper logs that multipath is
// not configured for it on node).
int is_mapper_device_not_partitioned(const char *path, int log_multipath, const char *node, cl_clogh *log);
// The partition suffix of a lock LUN path ("1" of /dev/sdb1, "p1" of
// /dev/mapper/mpathap1, "part1" of /dev/mapper/mpatha_part1): true with
// *suffix, false when the path counts as not partitioned.
bool cf_lun_partition_suffix(const char *path, std::string *suffix);
// 0, or 1 when a node's lock LUN device is unusable (unreadable, used by
// LVM, VxVM or ASM, holding a file system, or without a device record):
// an error and the lock error count raised. A boot or partitioned device
// only warns (the warning count raised).
int cf_lun_disk_is_used(cl *c, cl_clogh *log);
// Every node's lock LUN names one disk: same device type, serial numbers
// and partition suffixes. 0, or -1 with EINVAL (every partitioning and
// identity mismatch reported first; an unusable device, a device type
// that differs or a device without serial number stop at once).
int cf_private_verify_lock_lun(cl *c, int scope, cl_clogh *log);
// The quorum server is named, with one or two addresses and a polling
// interval of at least 10 s ("quorum_polling_interval", seconds). 0, or
// -1 with EINVAL.
int cf_private_verify_qs_lock(cl *c, int scope, cl_clogh *log);

// ---- lock-device commands ---------------------------------------------------

#define CF_HXLOCKVOL "$HMSBIN/hxlockvol"
#define CF_LOCK_PATH_MAX 8194
// The longest run of hxlockvol on a node; a run over it fails.
#define CF_HXLOCKVOL_WAIT_S 120

// The owner a line of hxlockvol names ("granted to node %u" with a
// non-zero number, nothing after it but the newline), or 0. len bytes of
// line are read; no terminating NUL is needed.
uint32_t parse_owner_line(const char *line, size_t len);
// The first non-zero owner of the lines, else 0.
uint32_t parse_owner_node(const std::vector<std::string> &lines);
// Appends every non-empty line of text (split at '\n' and '\r').
void buf_to_lines(const char *text, size_t len, std::vector<std::string> *lines);
// The lock path of node for lock 1 or 2: "<vg>:<pv>" for an LVM lock,
// the node's lock LUN for a lock LUN, "" for neither.
std::string set_lock_path(const cl *c, const cf_node *node, int lock);
// Runs "hxlockvol op path" on node, at most CF_HXLOCKVOL_WAIT_S, without
// environment; the output's lines into *lines when given. 0, or the
// command's non-zero status (logged with its output), or -1 with errno
// when the node could not run it.
int disklock_cmd_capture(cl *c, cf_node *node, const char *op, const std::string &path,
                         std::vector<std::string> *lines, cl_clogh *log);
int disklock_cmd(cl *c, cf_node *node, const char *op, const std::string &path, cl_clogh *log);
// 0 when owner (0: free) is up in the cluster, one of the named nodes, or
// a node of the cluster while no names are given; else -1 after the
// warning that names the owner ("<Unknown node>" outside the cluster).
// A name that is not a node of c: an error and -1.
int check_disklock_ownership(const std::string &path, uint32_t owner, cl *c, const char *const *names, int count,
                             cl_clogh *log);
// "check" of lock 1 or 2 of node and the ownership rule. 0 or non-zero.
int disklock_check_cmd(cl *c, cf_node *node, const char *const *names, int count, int lock, cl_clogh *log);
// The node on which the volume group name is activated; none when it is
// activated nowhere, or on two nodes (an error, errno EINVAL), or when the
// cluster has no such group (an error, errno ENOENT).
cf_node *get_best_lvm_init_node(cl *c, const char *vg_name, cl_clogh *log);
// Initialises the LVM lock 1 or 2: "reset" on the activating node, else
// "check" on the local node (errno ENXIO when that fails: the group must
// be activated first). 0 or non-zero.
int lvm_init(cl *c, int lock, cl_clogh *log);
// The "wwid" of the local node's lock device 1 or 2 in the cluster map:
// 0 with *wwid (empty when the entry has no "wwid"), or -1 after an error
// when the local node, its "members" entry or its "quorum_disk_paths"
// entry is missing.
int find_wwid(cl *c, int lock, std::string *wwid, cl_clogh *log);
// Re-initialises lock 1 or 2 when its WWID changed between the old and
// the new configuration. 0, -1, or the initialisation's result.
int compare_wwids(cl *new_cl, cl *old_cl, int lock, cl_clogh *log);

// Initialises the cluster lock at apply: a lock LUN is reset on the local
// node, LVM lock disks on the node that has them activated. 0 or the
// command's status (non-zero).
int cf_private_disklock_init(cl *c, cl_clogh *log);
// For the start commands: the lock is free, held by a running node, by a
// node being started (names), or (no names) by a node of the cluster.
// 0 or non-zero.
int cf_private_disklock_check(cl *c, const char *const *names, int count, cl_clogh *log);
// On an online change (c the new configuration, the old one cached in
// cdb_cache): re-initialises the lock disks whose kind or identity
// changed. 0 or non-zero.
int cf_private_disklock_online_init(cl *c, cl_clogh *log);

// ---- lock-configuration and volume-group checks ------------------------------

// 0, or -1 with EINVAL.
int cf_private_verify_lock_devices(cl *c, int scope, cl_clogh *log);
// 18 (EXDEV) when a group held by several nodes belongs to another
// cluster while this configuration wants it; else 0 (errno untouched).
int cf_private_verify_volume_groups(cl *c, int scope, cl_clogh *log);
// For an online change of the node set: 0, 18 (EXDEV, also in errno) when
// a shared group is activated in shared mode while nodes come or go, or
// -1 when the running configuration is not cached.
int cf_verify_shared_volume_groups(cl *c, cl_clogh *log);
// 1 when the group is a lock volume group of c (the lock error count is
// raised then), else 0.
int is_cluster_lock_vg(cl *c, cf_cl_vg *vg);
int cf_is_vg_specified_in_pkg_file(cl *c, const char *name, cl_clogh *log);
int cf_is_vg_specified_in_cluster_file(cl *c, const char *name, cl_clogh *log);

// ---- marking volume groups for cluster use --------------------------------------

enum : uint32_t {
    CF_LVM_INIT_VG_FIXED = 1068,
    CF_LVM_INIT_VG_NAME_FIELD = 1024,
    CF_LVM_INIT_VG_REPLY_S = 240,
};
#define CF_INIT_VGS_PROGRESS_BAR 0x2
#define CF_INIT_VGS_NO_REMOVAL_WARNING 0x200
#define CF_INIT_VGS_QUIET 0x400

// The request for one group: a new buffer (hm_free) of *len bytes,
// version word of the header set to version.
uint8_t *cf_build_lvm_init_vg_req(const char *name, uint32_t cluster_id_be, int exclusive, int shared,
                                  uint32_t version, uint32_t *len);
// Marks (wanted exclusive or shared) or unmarks every group of c on each
// reachable node that holds it; a group already as wanted, or owned by
// another cluster, is skipped. 0, or -1 at the first node that cannot be
// reached, sent to, or that refuses (groups done before stay marked).
int cf_private_init_cluster_vgs(cl *c, int flags, cl_clogh *log);
// Test seam: the reply wait in seconds (0 restores CF_LVM_INIT_VG_REPLY_S).
void cf_set_lvm_init_vg_wait_for_test(int seconds);
