// hxreservd, the persistent-reservation daemon of a node. Multi-node
// modular packages whose "pkg_pr_mode" attribute is "pr_enabled" register
// one reservation key per node on their disks; when such a package stops
// on a node while it still runs here, the stopped node's key is revoked by
// running the reservation script
//   $HMCONF/scripts/hm/pr_util.sh failed -p PKG -k 0xKEY [-k 0xKEY]...
// (at most HXRESERVD_MAX_KEYS keys a run). The script is started with
// fork and exec, its words as separate arguments (no shell reads the
// package name), in its own process group, with normal time sharing and
// nothing of the daemon's descriptors; one that runs past the time limit
// (HXRESERVD_SCRIPT_TIMEOUT seconds, default 300) is killed with its group
// and counts as failed. Keys of a failed run are not tried again.
//
// The daemon follows the package status entries (type 5) of its node. The
// class of each package node, from its package-node state, is kept beside
// the cluster record, keyed by package and node id: up (states 2, 3, 4, 6,
// 8-12), down (0 NO_STATUS, 1 NOT_OWNED), other (everything else) and none
// yet (not classified since the daemon started). A node's key is revoked
// when its class goes from up or none yet to down, only on a node where
// the package is up. A reload that fails keeps the last good record as
// the previous one and loads again at the next change.
//
// One thread: everything runs from the select loop, the script included.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct cl;

#define HXRESERVD_NAME "hxreservd"
#define HXRESERVD_PKG_STATUS_TYPE 5
#define HXRESERVD_CALLBACK_PRIORITY 25
#define HXRESERVD_MAX_KEYS 73
#define HXRESERVD_SCRIPT "$HMCONF/scripts/hm/pr_util.sh"
#define HXRESERVD_TIMEOUT_VAR "HXRESERVD_SCRIPT_TIMEOUT"
#define HXRESERVD_DEFAULT_TIMEOUT_SECS 300

// Package status entry: configuration flags in word 7 of the global part;
// per node item, the node id in word 4 and the package-node state in
// word 6 (big-endian words).
#define HXRESERVD_GLOBAL_FLAGS_OFFSET 28
#define HXRESERVD_ITEM_NODE_OFFSET 16
#define HXRESERVD_ITEM_STATE_OFFSET 24
#define HXRESERVD_PKG_MULTI_NODE 0x80u
#define HXRESERVD_PKG_MODULAR 0x1000u
// Package-node states counted as up: 2-4, 6, 8-12.
#define HXRESERVD_UP_STATES 0x1F5Cu

enum hxreservd_class {
    HXRESERVD_NONE_YET = 0,
    HXRESERVD_OTHER = 1,
    HXRESERVD_DOWN = 2,
    HXRESERVD_UP = 4,
};

// The class of a package-node state.
hxreservd_class hxreservd_class_of(uint32_t state);

// Where the daemon gets its cluster record and runs its script. load
// returns 0 with a new record (freed with cf_destroy_cluster) or -1; run
// gets the script's words after its path and returns its exit status, or
// -1 when it could not be run or was killed.
struct hxreservd_env {
    int (*load)(cl **c);
    int (*run)(const std::vector<std::string> &words);
};
// Replaces the environment (NULL: no record can be loaded, scripts run
// with hxreservd_run_script). The daemon loads through its node handle.
void hxreservd_set_env(const hxreservd_env *env);

// First load: the current record and its copy as the previous one, the
// local node id from the node carrying the local-node flag. 0 or -1.
int hxreservd_load_first(void);
// Drops both records and every class (the end of the daemon, tests).
void hxreservd_reset(void);
uint32_t hxreservd_local_node_id(void);
cl *hxreservd_current(void);
cl *hxreservd_previous(void);
// The class of a package node (none yet when never classified).
hxreservd_class hxreservd_node_class(uint32_t pkg_id, uint32_t node_id);

// Reloads: the previous record becomes a copy of the current one (a failed
// load keeps the last good one there), the current one is loaded again,
// and classes of packages or nodes no longer configured are forgotten.
void hxreservd_increment_cl(void);
// One change of a package status entry (name, value of len bytes, as
// received): classifies its nodes and revokes the keys of those gone down.
void hxreservd_pkg_status_handler(const char *name, const void *value, size_t len);
// The configuration callback: reloads.
void hxreservd_config_changed(void);

// The key list text of the log: " -k 0x%x " per key.
std::string hxreservd_key_list_text(const std::vector<uint32_t> &keys);
// Runs the script for the package's keys (the words "failed", "-p", the
// package, then "-k" and "0x%x" per key); logs a failure. The status.
int hxreservd_run_pr_script(const char *pkg_name, const std::vector<uint32_t> &keys);
// The default runner: the expanded script path with the words, under the
// time limit. Exit status, or -1 (not started, killed by a signal or over
// the limit), each logged.
int hxreservd_run_script(const std::vector<std::string> &words);
// Seconds a script may run (the platform variable, else the default).
int hxreservd_script_timeout_secs(void);
