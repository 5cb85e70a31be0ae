// Cluster lock devices of one node: the lock LUN (a small shared block
// device holding a lock record and the sectors of a disk mutual-exclusion
// protocol, lock_lun.cpp) and the lock controller that drives a list of such
// devices through their states and folds their results into one answer
// (dl_controller.cpp). Used by hxlockvold, which serves hxcored's quorum
// arbitration, and by the hxlockvol command. Single-threaded: the shared
// sector buffer and the controller's list belong to the caller's one thread,
// and every call blocks until the disk answers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "disklock/dl_result.h"

// ---- the lock LUN on disk

#define DL_SECTOR_SIZE 2048
#define DL_LOCK_PSN 0
#define DL_X_PSN 1
#define DL_Y_PSN 2
#define DL_FLAG_PSN_BASE 3 // b[id] is sector id + 3
#define DL_NODES_MAX 32    // ids 1..32 take part
#define DL_RECORD_SIZE 140
#define DL_RECORD_NODES_OFFSET 4
#define DL_RECORD_LABEL_OFFSET 132
#define DL_LABEL "HMQuorum"
#define DL_LABEL_SIZE 8
#define DL_STATE_FREE 0x60
#define DL_STATE_HELD 0x80
// Attempts to open a device whose node is missing, one second apart.
#define DL_OPEN_ATTEMPTS_MAX 20
// Longest wait of each of the acquisition's three waits for another node;
// kept well below hxcored's lock step so that a node that died inside the
// protocol costs the others an error, never a hang.
#define DL_ACQUIRE_WAIT_MAX_SECS 3
#define DL_POLL_USEC 100000

// The lock record of sector 0, decoded (integers in host byte order).
struct dl_record {
    uint32_t state;
    uint32_t cl_nodes[DL_NODES_MAX];
    char label[DL_LABEL_SIZE];
};
// Decodes the first DL_RECORD_SIZE bytes of buf; -1 when len is shorter.
int dl_record_decode(const unsigned char *buf, size_t len, dl_record *out);
// Encodes a record into the first DL_RECORD_SIZE bytes of buf (len at least that).
void dl_record_encode(const dl_record *rec, unsigned char *buf);

// One configured lock LUN path.
struct lock_lun_device {
    int fd;
    char *raw_path;
    int node_id;
    int log_frequency;
    long last_warning;
    char *path;
    char *interface_type;
    int in_use;
    int label_seen;
    int magic_good;
};

// A new closed handle for path, or NULL (logged "Cannot access device") when
// the path does not exist; errno from the failing step.
lock_lun_device *dl_ll_create(const char *path, int node_id, int log_frequency);
// Closes and frees *dev and empties the reference; NULL is accepted.
void dl_ll_delete(lock_lun_device **dev);
// Result 1-4; *owner is the holder found in the record (left alone when none).
int dl_ll_check(lock_lun_device *dev, int *owner, int timeout);
int dl_ll_get(lock_lun_device *dev, int *owner, int timeout);
// 1, or 4 with errno.
int dl_ll_clear(lock_lun_device *dev, int timeout);
int dl_ll_reset(lock_lun_device *dev, int timeout, int force);
// 1 when the device is open (opened now if need be) and used by nothing else.
int dl_is_lock_valid_disk(lock_lun_device *dev);
// The check of a record already read (sector bytes buf, len): result 1-4,
// owner and the label flags as a check updates them; no I/O.
int dl_ll_check_record(lock_lun_device *dev, const unsigned char *buf, size_t len, int *owner);

// ---- the controller

#define DL_STATE_UNSET 0
#define DL_STATE_UNKNOWN 1
#define DL_STATE_READY 2
#define DL_STATE_GETTING 3
#define DL_STATE_ABORTING 4
#define DL_STATE_GOT 5
#define DL_STATE_CLEARING 6
#define DL_STATE_UNKNOWN_ABORTING 7
#define DL_STATE_COUNT 8

#define DL_STATUS_NONE 0
#define DL_STATUS_INACCESSIBLE 1
#define DL_STATUS_ACCESSIBLE 2

#define DL_FLAG_ENFORCE_STATES 1
#define dl_multi_lock_timeout 5

typedef void (*dl_status_fn)(const char *method, const char *path, int status);

// The operations of one kind of device, in this order; the handle is opaque
// to the controller.
struct dl_device_ops {
    void *(*create)(const char *path, int node_id, int log_frequency);
    void (*destroy)(void **dev);
    int (*check)(void *dev, int *owner, int timeout);
    int (*get)(void *dev, int *owner, int timeout);
    int (*clear)(void *dev, int timeout);
    int (*reset)(void *dev, int timeout, int force);
    int (*valid)(void *dev);
};
extern const dl_device_ops dl_lun_ops;
// Test seam: the operations installed for "lun" devices added from now on
// (NULL: the lock LUN's own).
void dl_set_lun_ops(const dl_device_ops *ops);

extern const char *const dl_state_strings[DL_STATE_COUNT];
extern const int dl_state_good_transitions[DL_STATE_COUNT][DL_STATE_COUNT];
extern int dl_enforce_states;
extern int dl_current_timeout;
extern int disklock_enable_mutex_clear;

// 0. flags: DL_FLAG_ENFORCE_STATES.
int dl_init(int log_frequency, int flags);
void dl_shutdown(void);
// 0, or -1 with errno (ENOSYS "lvm", EINVAL unknown method, else the
// device's failing step).
int dl_add(int node_id, const char *method, const char *path, dl_status_fn status_cb);
// 0, or -1 with ENOENT.
int dl_delete(const char *path);
int dl_check(void);
int dl_get(void);
int dl_clear(void);
int dl_reset(int force);
int dl_get_owning_node_id(void);
void dl_enable_mutex_clear(void);
void dl_disable_mutex_clear(void);
const char *dl_status_to_string(int status);
// The state of the entry with path, or -1 (tests and logs).
int dl_lock_state(const char *path);
