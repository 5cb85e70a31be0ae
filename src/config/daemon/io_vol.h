// Volume use: what, if anything, already uses a disk, for the lock-LUN
// programs before they make a disk a lock LUN or use its lock record. The
// tests read the on-disk signatures of the first sectors and ask libblkid
// for a file-system type. Built into libhmbase (the lock-LUN programs link
// it); the configuration daemon carries it without calling it.
//
// The LVM library session functions exist for platforms with an LVM
// library; here no session is ever open and they do nothing.
#pragma once

#define IO_VOL_USE_UNKNOWN 0 // "use could not be determined"
#define IO_VOL_USE_NOT_DISK 1
#define IO_VOL_USE_UNUSED 2
#define IO_VOL_USE_ASM 3
#define IO_VOL_USE_FS 4
#define IO_VOL_USE_LOCK_LUN 5
#define IO_VOL_USE_LVM 6
#define IO_VOL_USE_VXVM 7
#define IO_VOL_USE_PARTITIONED 8
#define IO_VOL_USE_BOOT 9
#define IO_VOL_USE_FIRST IO_VOL_USE_UNKNOWN
#define IO_VOL_USE_LAST IO_VOL_USE_BOOT

extern const char *const io_vol_use_strings[IO_VOL_USE_LAST + 1];

// The use code of the open device fd (path names it for libblkid). *error
// is written only when a read fails (the caller sets it to 0 before); a
// read error turns an otherwise unused answer into IO_VOL_USE_UNKNOWN. The
// descriptor's O_DIRECT is off during the small reads and its file status
// flags are restored afterwards. The first matching test decides: LVM
// label, ASM header, file system, lock-LUN record.
int io_vol_get_use(int fd, const char *path, int *error, void *session_arg);
// 1 for codes 3 to 9, else 0.
int io_vol_used(int use);
// The text of a code; a code outside 0..9 is a programming error (assertion).
const char *io_vol_use_string(int use);
int io_vol_clear_labels(void);
int hm_lvml_session_is_open(void);
int hm_open_lvml_session(void *arg);
int hm_close_lvml_session(void);
