// The configuration daemon's storage requests: the volume-group query
// (LVM_QUERY_REQ, op 24, answered from `vgdisplay`), the lock-device
// initialisation request (op 32, acknowledged only: lock LUNs are made by
// the lock-LUN command), and the statistics the disk requests keep.
//
// Every request reader checks each offset, count and chain link against
// the bytes received; a malformed request is answered GENERIC_ACK 22.
#pragma once

#include <stdint.h>
#include <sys/times.h>
#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "session/cl_session.h"
#include "utils/core/cl_log.h"
#include "utils/core/get_token.h"
#include "utils/core/yo.h"

#define CFGD_DESC_MAX 1024 // descriptors of one request, groups of one vgdisplay answer

// ---- volume-group query
#define CFGD_VGD_SIZE 208
#define CFGD_PVD_SIZE 340
#define CFGD_VG_RUN 10 // groups asked of one vgdisplay run
#define CFGD_VG_FIXED 44

using cfgd_vgd = std::array<uint8_t, CFGD_VGD_SIZE>;

// The descriptors of an LVM_QUERY_REQ, each copied into a zeroed 208-byte
// slot: 0, or EINVAL with why (the chain leaves the message or does not
// move strictly forward, more than CFGD_DESC_MAX descriptors, a first
// descriptor without a positive size).
struct cfgd_lvm_req {
    uint32_t version = 0;
    std::vector<cfgd_vgd> vgs;
    const char *why = nullptr;
};
int cfgd_lvm_req_read(const void *msg, uint32_t len, cfgd_lvm_req *out);

// What vgdisplay said of the groups of one run.
struct cfgd_vg_answer {
    bool reported = false;
    uint32_t pv_count = 0;
    std::string vg_id;
    std::vector<std::string> pvs; // pv_count entries, "" for those not printed
    uint32_t filled = 0; // physical volumes taken
    uint32_t lines = 0;
};
// Parses vgdisplay's column output (lines "name|count|uuid|pv") for the
// groups vgs[first, first + n) into answers[first, first + n); a group is
// matched by the part of its name after the last "/".
void cfgd_vgdisplay_parse(const std::string &output, const std::vector<cfgd_vgd> &vgs,
                          size_t first, size_t n, std::vector<cfgd_vg_answer> *answers);
// The reply (op 25) for the groups and what vgdisplay said of them.
std::vector<uint8_t> cfgd_lvm_reply(const std::vector<cfgd_vgd> &vgs,
                                    const std::vector<cfgd_vg_answer> &answers);
// The fields of a listing line: getToken (utils/core/get_token.h).
// Cuts text at its first newline; null stays null.
char *trimnewline(char *text);
// The vgdisplay to run: the first executable "vgdisplay" on $PATH, "" for none.
std::string cfgd_find_in_path(const char *program);

void lvm_query(cl_session *s, void *msg, uint32_t len);

// ---- lock-device initialisation
#define CFGD_LOCK_PATH_OFF 76
#define INIT_CLUSTER_LOCK_ACK 33 // the request sent back
// The device path of an INIT_CLUSTER_LOCK_REQ: 0, or EINVAL when it does
// not end inside the message.
int cfgd_init_lock_req_read(const void *msg, uint32_t len, std::string *path);
void init_cluster_lock_device(cl_session *s, void *msg, uint32_t len);

// ---- statistics of the disk requests (switched on by CONFIG_DISK_STATS)
struct cfgd_disk_stats {
    unsigned long iotree, openb, openr, close, mknod, unlink, stat, seek, read, devbsize, size,
        lockf, lvmrec, lvmtab, openvg, queryvg, clattr, setvgid, attachpv, pvkeys, removepv, lock,
        querylv, mnttab, mem, msg;
    unsigned opens, closes;
};
extern cfgd_disk_stats disk_stats;
// Resets the counters (reading CONFIG_DISK_STATS at the first call).
void init_stats(void);
// 1 when CONFIG_DISK_STATS is "true" in any case.
int disk_stats_enabled(void);
// Clock ticks now (times()).
clock_t stats_ticks(void);
void log_stats(cl_clogh *log, int category, int level, int module, const char *name);

// ---- virtual-host verification (ESX_VERIFY_REQ, op 82)
#define CFGD_ESX_FIXED 44
#define CFGD_ESX_REPLY_LEN 48
#define CFGD_ESX_PORT "443"
#define CFGD_ESX_CONNECT_MS 10000     // one connection attempt
#define CFGD_GUESTCHECK_LIMIT_S 120   // one hxguestcheck run, then killed
#define CFGD_GUESTCHECK "$HMSBIN/hxguestcheck"
// The yo text of an ESX_VERIFY_REQ: 0, or EINVAL when it does not lie
// inside the message with a NUL right after it (a length that counts the
// NUL, as the library's request writes it, is taken too).
int cfgd_esx_req_read(const void *msg, uint32_t len, std::string *text);
// Runs "$HMSBIN/hxguestcheck -H host -n uuid" (no shell, at most
// limit_s seconds, then killed): its exit status, 255 when it could not be
// run, was killed or ended by a signal.
int cfgd_run_guestcheck(const char *host, const char *uuid, int limit_s);
// Connects to port 443 of host within ms: 0 reached (a refusal counts),
// else the errno value of the failure.
int cfgd_esx_reach(const char *host, int ms);
// The verdict of a request's map: errno << 16 | exit status.
uint32_t cfgd_esx_verdict(yo *map);
// The time limits can be shortened (never lengthened) by tests through the
// platform variables HXCFGD_TEST_GUESTCHECK_LIMIT (seconds) and
// HXCFGD_TEST_ESX_CONNECT_MS, read at each request.
void verify_esx_hosts(cl_session *s, void *msg, uint32_t len);

// ---- disk query (DISK_QUERY_REQ, op 52)
#define CFGD_DISKD_SIZE 660
#define CFGD_DISK_FIXED 44
#define CFGD_DISK_CACHE_MAX 1024 // paths kept; the oldest goes first
#define CFGD_SERIAL_MAX 255
#define CFGD_DISK_SCAN_KERNEL 0x10
#define CFGD_DISK_SCAN_HARDWARE 0x4
// Offsets of a disk descriptor.
#define DISKD_NEXT 0
#define DISKD_PATH 44
#define DISKD_ID1 172
#define DISKD_ID2 176
#define DISKD_FLAGS 180
#define DISKD_IFACE 184
#define DISKD_HWPATH 224
#define DISKD_MAJOR 256 // the answering node's own byte order
#define DISKD_MINOR 260
#define DISKD_CLUSTER 264
#define DISKD_SERIAL 272
#define DISKD_STRING_ID 532

using cfgd_diskd = std::array<uint8_t, CFGD_DISKD_SIZE>;

// The fields of a DISK_QUERY_REQ: 0, or EINVAL with why (the chain leaves
// the message or does not move strictly forward, more than CFGD_DESC_MAX
// descriptors, a first descriptor without a positive size). A requester of
// version 21 or below gets its id words written into the string id.
struct cfgd_disk_req {
    uint32_t version = 0;
    bool has_flags = false;
    uint32_t flags = 0;
    std::vector<cfgd_diskd> disks;
    const char *why = nullptr;
};
int cfgd_disk_req_read(const void *msg, uint32_t len, cfgd_disk_req *out);
// The reply (op 53).
std::vector<uint8_t> cfgd_disk_reply(const cfgd_disk_req &req);

// The device requests of the disk query go through this seam: the real
// ioctl by default; tests answer SG_IO, SCSI_IOCTL_SEND_COMMAND and the
// controller requests from fixtures.
extern int (*cfgd_disk_ioctl)(int fd, unsigned long request, void *arg);
// Milliseconds of the pause after every clean SG_IO request (1000).
extern int cfgd_sg_io_pause_ms;

void disk_query(cl_session *s, void *msg, uint32_t len);
void disk_info_query(std::vector<cfgd_diskd> *disks, uint32_t scan_flags);
int disk_cache_update(const std::vector<cfgd_diskd> &disks);
const std::vector<cfgd_diskd> &disk_cache(void);
// The whole disk of a device path (partition suffixes removed).
std::string cfgd_whole_disk_name(const std::string &path);
// Opens a device named by a request: a block device only (stat first),
// O_RDONLY | O_NONBLOCK | O_NOCTTY; -1 with errno (ENOTBLK for another
// kind of file).
int cfgd_open_block_device(const char *path);
// Serial number or unique id of a device; "" for none (errno says why).
std::string get_disk_serial_number(const char *path);
std::string get_dev_serial_number(int fd, const char *path);
long cciss_hw_path(int fd, const char *path);
std::string cciss_serial(int fd, const char *path, uint32_t lun_id);
std::string get_unique_diskid(int fd, const char *path);
std::string scsi_world_wide_name(int fd, const char *path);
std::string sg_io_scsi_world_wide_name_private(int fd, const char *path);
std::string scsi_serial(int fd, const char *path);
std::string scsi_serial_private(int fd, const char *path);
// "iscsi", or "" for none.
std::string get_disk_interface_type(const char *path);
void log_device_information(int fd, const char *path);
// One SG_IO request of a 6-byte command into a 255-byte buffer: 0 (the
// buffer zero when the device reported an error) or the negative result.
int scsi_ioctl_on_disk(const uint8_t cdb[6], uint8_t resp[255], int fd);
// The page-83 chooser and its helpers (page: at most 255 bytes).
int sg_io_private_get_page83_wwid(const uint8_t *page, size_t page_len, char *text, size_t text_size);
int sg_io_private_validate_wwid(const uint8_t *desc);
int sg_io_private_binwwid_to_ascwwid(const uint8_t *id, int id_len, int kind, char *text,
                                     int limit, int *written);
