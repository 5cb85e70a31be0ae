// The flight recorder of hxcored: the recent log messages in memory, in a
// ring of text records, written to dump files after errors and on request.
//
// The daemon runs its main function inside fr_main, which reads
// $HMCONF/hxfrconfig (which messages to keep), sets up the region (a
// 104-byte header and a 1,024,000-byte ring) for as long as the main
// function runs and installs fr_log_nolock and fr_auto_dump as the daemon
// log's recorder hook. The hook runs under log_mutex, which is also the
// recorder's own lock; it formats into one shared record buffer and copies
// into the ring without allocating.
//
// Record: 16 hex digits of the time in seconds, 2 of the thread, 2 of the
// module, 1 of the category index, 1 of the level, the text (at most 1,000
// characters) and a zero byte; a cut text ends in two zero bytes (1,024
// bytes in all). Records wrap at the end of the ring. The region and the
// dump files keep the host's byte order.
//
// Dumps: an error message (Internal, External or Fatal internal error)
// that is kept schedules an automatic dump one second later on the low
// priority queue "Flight Recorder auto dump"; it goes to
// $HMRUN/frdump.<component>.<0-9> in turn, at most five in any ten
// minutes, and holds the bytes written since the previous automatic dump
// (the whole ring once they were overwritten). fr_manual_dump writes the
// whole ring, oldest bytes first, to a named file at once. The bytes go to
// the file-assist link (dfa_write), which writes the file itself while its
// daemon does not run.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "utils/core/cl_thread.h"

struct cl_event;
struct tsb;

#define FR_MAGIC "H!MF@RB#uf:"
#define FR_MAGIC_SIZE 12
#define FR_VERSION 1
#define FR_COMPONENT_MAX 15
#define FR_NODE_NAME_MAX 40
#define FR_HEADER_SIZE 104
#define FR_RING_SIZE 1024000
#define FR_REGION_SIZE (FR_HEADER_SIZE + FR_RING_SIZE)
#define FR_RECORD_HEAD 22
#define FR_TEXT_MAX 1000
#define FR_RECORD_MAX 1024
#define FR_MODULE_COUNT 38
#define FR_CATEGORY_COUNT 7
#define FR_LEVEL_COUNT 7
#define FR_DUMP_SLOTS 10
#define FR_DUMP_PATH_MAX 4095
#define FR_DUMP_MODE 0100644
#define FR_AUTO_DUMP_DELAY_USEC 1000000
#define FR_AUTO_DUMP_WINDOW_USEC 600000000ULL
#define FR_AUTO_DUMP_PER_WINDOW 5

// The region in memory, laid out as in the dump files (host byte order).
struct fr_region {
    char magic[FR_MAGIC_SIZE];
    uint32_t version;
    char component[FR_COMPONENT_MAX + 1];
    char node_name[FR_NODE_NAME_MAX + 4];
    uint32_t ring_size;
    int64_t dump_time;
    int32_t mark;
    int32_t write_offset;
    uint64_t reserved; // the ring's address in memory
    unsigned char ring[FR_RING_SIZE];
};
static_assert(sizeof(fr_region) == FR_REGION_SIZE, "region layout");
static_assert(offsetof(fr_region, ring_size) == 76 && offsetof(fr_region, dump_time) == 80 &&
                  offsetof(fr_region, mark) == 88 && offsetof(fr_region, write_offset) == 92 &&
                  offsetof(fr_region, ring) == FR_HEADER_SIZE,
              "region layout");

// Which messages are kept: per module and category index, bit n = level n.
struct fr_selection {
    int enabled;
    uint8_t mask[FR_MODULE_COUNT][FR_CATEGORY_COUNT];
};

struct fr_cntl_t {
    int initialized;
    int terminated;
    int type;
    int dump_at_overwrite;
    char node_name[FR_NODE_NAME_MAX + 1];
    fr_region *region;
    fr_selection config;
    hm_thread_mutex *mutex; // log_mutex
};
extern fr_cntl_t fr_cntl;

// ---- main wrapper and configuration

struct fr_init_data {
    int type;              // 1
    const char *component; // program name, non-empty
    const char *node_name; // non-empty
    int dump_type;         // 1 or 2
};
typedef int (*fr_main_fn)(int argc, char **argv, char **envp);

// Checks the init data (an internal-error stop on bad data or while a
// recorder runs), reads $HMCONF/hxfrconfig, sets the selection, sets up a
// region that lives until main_fn returns, runs main_fn and ends the
// recorder. Returns main_fn's result.
int fr_main(const fr_init_data *init, fr_main_fn main_fn, int argc, char **argv, char **envp);

// One parsed component record of the configuration file.
struct fr_component_conf {
    std::string component;
    int enable_given = 0;
    int enable = 1;
    int category_given[FR_CATEGORY_COUNT] = {};
    int level_given[FR_CATEGORY_COUNT] = {};
    int level[FR_CATEGORY_COUNT] = {};
};
// Records of the last file read (one, "hxcored").
extern std::vector<fr_component_conf> fr_conf;

// Reads a configuration file (platform variables expanded): 1 read and
// accepted, 0 no file, -1 error (logged with its line; nothing kept).
int fr_load_config(const char *path);
// Defaults for every module, then the parsed record of component, if any.
void fr_set_config(fr_selection *sel, const char *component);
// Categories in mask bits 16-22, levels 0..n in bits 0-6 (none = level 0);
// module 0 = every module. 0, or 22 for a module above 37.
int fr_set_log(fr_selection *sel, int mask, int module);
// Category value of ERR, XER, DTH, INT, EXT, PER, TRC; 0 for another text.
int fr_mnem_to_category(const char *text);
// Upper case, in place, for the first 2,047 characters.
void fr_convert_to_upper(char *text);
void fr_conf_destroy(std::vector<fr_component_conf> *list);

// ---- region and hook

// Sets up the region and installs the hook; once, from fr_main.
void fr_init(fr_region *region);
// The daemon log's hook (log_mutex held): 1 when an automatic dump should
// follow, else 0. Never allocates or logs.
int fr_log_nolock(int category, int level, int module, const char *format, va_list ap);
// The same for callers outside the daemon log (takes log_mutex).
int fr_log(int category, int level, int module, const char *format, ...) __attribute__((format(printf, 4, 5)));
// Whether the hook would record such a message now (log_mutex held): what
// the daemon log asks before a caller builds a line.
bool fr_keeps(int category, int level, int module);
// Stops recording and dumping.
void fr_terminate(void);

// ---- dumps

struct fr_dump_req {
    int type; // 1 automatic, 2 manual
    char path[FR_DUMP_PATH_MAX + 1];
    void *key;
};

// The operations the dump module calls, supplied by the daemon; an empty
// one counts as success.
struct fr_dump_fns {
    int (*init)(void);
    void (*terminate)(void);
    int (*auto_request)(fr_dump_req *req);
    int (*manual_request)(fr_dump_req *req);
    void (*completed)(fr_dump_req *req, int result);
};

struct fr_dump_cntl_t {
    char component[FR_COMPONENT_MAX + 1];
    int next_slot;
    uint64_t history_hi[FR_DUMP_SLOTS];  // time since boot of the dump in
    uint64_t history_low[FR_DUMP_SLOTS]; // each slot, ticks; 0 = never
    int scheduled;
};
extern fr_dump_cntl_t fr_dump_cntl;

int fr_dump_init(void);
void fr_dump_terminate(void);
// The daemon log's dump function: schedules an automatic dump. 0 or -1.
int fr_auto_dump(void);
// Writes the whole ring to path now. 0 (the completion was called), 13
// when the recorder is not set up, switched off or ended, 12 without
// memory.
int fr_manual_dump(const char *path, void *key);
// The handler of "Flight Recorder auto dump".
void fr_dump_hxcored_event_handler(cl_event *event);

// Where the result of a manual dump goes (0 success, 5 failure); set by the
// command server. Empty: the result is only logged.
extern void (*fr_manual_dump_completed)(void *key, int result);
// Time since boot for the rate limit; the safety-timer device's clock
// unless a test sets another. 0, or an errno value.
extern int (*fr_time_since_boot)(tsb *now);
// Microseconds of one tick of that clock.
extern uint64_t (*fr_tick_usec)(void);
