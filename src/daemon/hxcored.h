// The cluster daemon hxcored: its main, start-up, module table, start chain
// and main loop, the two shutdown chains, memory and logging set-up, the
// logging-daemon link and the daemon start record.
//
// main (hxcored_main.cpp) is cld_main: options, the single-instance lock,
// process set-up, configuration load and report, module initialisation,
// memory locking, the start chain, the pid file and the select loop; the
// end after a shutdown chain stopped the loop. Every end of the process
// goes through cld_exit ("Exiting with status %d.\n", then hm_exit), which
// the program also installs as the C library's exit.
//
// A module row or start-chain link whose code a program leaves out (a
// test's daemon built without it) logs that it is not built and does
// nothing; calls between modules that a step needs go through cld_hooks
// (empty = the step's failure path). The daemon sets them at start; tests
// fill them with recording doubles.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "utils/core/cl_chain.h"
#include "utils/core/cl_log.h"

struct cl_config_handle;
struct cl_event_queue;
struct cl_local_msg;

// ---- options

struct cld_options {
    int form = 0;          // 1 after -m
    int j_count = 0;
    int m_count = 0;
    int trace_level = 0;   // -T
    const char *trace_file = nullptr; // -F
    std::vector<char *> nodes;        // -n
    std::vector<char *> partition;    // -P (collected, not used)
};

// Parses the command line. 0, or -1 after the failing rule's message and
// the usage text were logged (the caller ends with status 1 at once).
int cld_parse_options(int argc, char **argv, cld_options *opts);
// Logs the usage text (Internal error).
void cld_usage(const char *progname);

// ---- ends of the process

// Logs "Exiting with status %d.\n" (Action) and ends through hm_exit.
[[noreturn]] void cld_exit(int status);

// ---- steps of main

int cld_main(int argc, char **argv);
void cld_initialize_process(cl_clogh *log);
void cld_load_configuration(cl_clogh *log);
void cld_initialize_modules(int form, char **nodes, int node_count, char **partition, int partition_count,
                            cl_clogh *log);
void cld_start(cl_clogh *log);
void cld_run(cl_clogh *log);
// The orderly end after the loop stopped: modules shut down, the pid file
// removed, "ceased cluster activities", status 0.
[[noreturn]] void cld_end(cl_clogh *log);

// Configuration facts gathered by cld_load_configuration (host order).
struct cld_config_info {
    int configured_nodes = 0;
    int max_nodes = 0;
    std::string local_node;
};
extern cld_config_info cld_config;

// The configuration report for the local node from the open database file
// (path): 0, or 1 at the first failure.
int cld_print_config_info(const char *db_file, const char *local_node);

// One row of the module table.
struct cld_module_row {
    int number;
    const char *name;
    void (*init)(void); // nullptr: a module this program leaves out
};
const std::vector<cld_module_row> &cld_module_table(void);

// Names of the links of the start chain, in order.
const std::vector<const char *> &cld_start_link_names(void);

// ---- worker pool

#define CL_THREAD_AVAILABLE 1
#define CL_THREAD_BUSY 2
void cl_thread_init(int num_threads);
int cl_thread_spawn(void (*func)(void *), void *arg);
// Changed under the pool's mutex; atomic so that they can be read without
// it (diagnostics, tests).
extern std::atomic<int> num_current_threads_working;
extern std::atomic<int> max_threads_working;

// ---- shutdown chains

// User data of every shutdown link.
struct cld_shutdown_flags {
    int32_t force;
    int32_t detach;
    int32_t reduced;
};

// Record of one package-shutdown link: the queue on which the package
// manager answers (empty while idle), the chain and the link.
struct cld_pkg_shutdown_data {
    cl_event_queue *notify_queue;
    cl_chain *chain;
    cl_chain_link *link;
};
// The package manager's answer: an event of type 23 on the notify queue.
struct cld_pkg_shutdown_result {
    int status;
    cld_pkg_shutdown_data *record;
};
#define CLD_PKG_SHUTDOWN_EVENT 23

enum cld_pkg_step {
    CLD_PKG_INITIAL = 0,
    CLD_PKG_SMP = 1,
    CLD_PKG_DETACH = 2,
    CLD_PKG_FINAL = 3,
    CLD_PKG_CANCEL = 4,
};

typedef void (*cld_shutdown_complete_fn)(int status, cld_shutdown_flags *flags);

// The full chain "shutdown": once; a second call while it runs returns.
void cld_shutdown(cld_shutdown_complete_fn complete, int force, int detach);
// The reduced chain "shutdown_res": ends the process with status 1.
void cld_shutdown_services(void);
extern int shutdown_in_progress;

// Names of the links of the full chain for the given detach flag, in order.
std::vector<std::string> cld_shutdown_link_names(int detach);

// ---- hooks into subsystems built elsewhere

typedef void (*cld_link_fn)(cl_chain *chain, cl_chain_link *link, void *data);

struct cld_hooks_t {
    // Start-chain links.
    cld_link_fn lcomm_start;        // cl_local_srv_start
    cld_link_fn servsen_start;      // ss_monitor_start
    cld_link_fn pm_reattach_start;  // pm_reattach_start
    cld_link_fn cm_start;           // cl_cm_start
    // Shutdown-chain links.
    cld_link_fn commsrv_shutdown;
    cld_link_fn commsrv_cancel_shutdown;
    cld_link_fn sbd_shutdown;
    cld_link_fn cs_shutdown;
    cld_link_fn cm_shutdown;
    cld_link_fn servsen_shutdown;   // ss_monitor_shutdown
    cld_link_fn rcomm_shutdown;     // cl_comm_shutdown
    cld_link_fn select_shutdown;    // empty: cl_select_shutdown
    // The package manager's shutdown steps: answer with one
    // CLD_PKG_SHUTDOWN_EVENT on queue. Empty: the step completes at once.
    void (*pkg_step)(int step, cl_event_queue *queue, cld_pkg_shutdown_data *record);
    // Whether the database marks the local node as detached.
    int (*pm_is_node_detached)(void);
    // The end of the reduced chain (empty: hm_exit).
    void (*hm_exit)(int status);

    // The utility-daemon supervisor: register and start a daemon whose
    // reports come on queue; send it a message (keys: a yo map, borrowed;
    // data: a binary value, borrowed for the call without release; with
    // release lent: unchanged until release(release_arg), which comes
    // once whatever the outcome, at once when nothing was sent); shut it
    // down within a time-out. 0, or non-zero when the request could not be
    // made (CLD_UTD_NOT_INSTALLED from a start: the program is not
    // installed).
    int (*utd_srv_start)(const char *name, const char *command, cl_event_queue *queue, int flags);
    int (*utd_srv_send)(const char *name, const char *type, struct yo *keys, const void *data, size_t len,
                        int want_reply, void (*release)(void *), void *release_arg);
    int (*utd_srv_shutdown)(const char *name, int timeout_secs);
    // The service monitor, for the logging daemon: start (environment as
    // NAME=value texts) and halt a service. 0, or non-zero.
    int (*ss_service_start)(const char *name, const char *path, const char *dir,
                            const std::vector<std::string> &env, cl_event_queue *queue);
    int (*ss_service_halt)(const char *name, cl_event_queue *queue);
    // The local IPC server: bind a local service to a queue. 0, or non-zero.
    int (*local_srv_bind)(int service, cl_event_queue *queue, int flags);
    // Answer a request taken from a CL_LOCAL_MSG_EVENT (0, or an errno);
    // let go of such a message, closing its client's connection first when
    // asked. Empty: the message is only freed.
    int (*local_srv_reply)(struct cl_local_msg *msg, const void *data, size_t len);
    void (*local_srv_drop)(struct cl_local_msg *msg, int disconnect);
    // The service monitor, for the utility-daemon supervisor: start a
    // utility daemon as a service (cld_ss_utd_service_start). 0 or the
    // refusal.
    int (*ss_utd_service_start)(const char *name, const char *command, const char *directory, char *const env[],
                                void *user_data, cl_event_queue *queue);

    // Database replication, for cld_load_configuration: load the node's
    // database (cdb_init, which returns only on success) and load it again
    // after the start-up's offline reads (cdb_reload). Set by the program
    // before cld_main.
    void (*cdb_load)(void);
    void (*cdb_reload)(void);
    // For membership: change callbacks of the in-daemon database on an
    // event queue (cl_config_create_callback_e and
    // cl_config_delete_callback_e of cdb/cld_config_daemon.h), and the
    // module versions of its remote messages (module_version_set_supported
    // and module_version_reg_callback of module_version/module_version.h).
    int (*config_create_callback_e)(cl_config_handle *h, const char *name, const char *pattern,
                                    uint32_t path_mode, uint32_t flags, void *key, cl_event_queue *queue,
                                    cl_clogh *log);
    int (*config_delete_callback_e)(cl_config_handle *h, const char *pattern, uint32_t path_mode,
                                    uint32_t flags, void *key, cl_event_queue *queue, cl_clogh *log);
    void (*module_version_set_supported)(const char *module_id, const char *version);
    void (*module_version_reg_callback)(const char *module_id, cl_event_queue *queue);
};

#define CLD_UTD_NOT_INSTALLED 2
// What the supervisor puts on a daemon's queue (utd/cl_utd_events.h):
// CL_UTD_STATUS_EVENT with a cl_utd_status_event (kind
// CL_UTD_STATUS_INITIALIZED or CL_UTD_STATUS_SHUT_DOWN), CL_UTD_REPLY_EVENT
// with a cl_utd_reply_event and CL_UTD_MSG_EVENT with a cl_utd_msg_event.
extern cld_hooks_t cld_hooks;

// ---- memory and logging

void cl_init_hmmalloc(void);
void cld_log_init(const char *progname);
void cld_check_logging_vars(void);
void cld_logging_signal_handler(void);
void setup_logging_handler(void);
// Locks all pages and pre-grows the heap; ends with status 1 on failure.
void initialize_memory(void);
void cl_init_mem_events(void);
void shutdown_memory(void);
#define CLD_PREGROW_BLOCKS 322447
#define CLD_PREGROW_BLOCK_SIZE 100
// The stored logging variables.
extern int hxcored_log_level;
extern int log_module_levels[38];

// ---- start record

int cl_check_daemon_start_record(void);
void cl_record_daemon_start(void);
void cl_record_daemon_stop(void);
uint32_t cl_boot_time(void);

// The hang detector: does nothing.
void cld_hang_detector_init(void);
// Starts the command server (local service 1, remote port 3) and puts its
// shutdown link in cld_hooks; logs and leaves the hook empty when it fails.
void cld_cmdsrv_init(void);
void cld_hang_detector_start(cl_chain *chain, cl_chain_link *link, void *data);
void cld_hang_detector_shutdown(cl_chain *chain, cl_chain_link *link, void *data);

// Completes a link recorded by a module (chain and link are cleared first,
// so the completion may record a new one); nothing when none is recorded.
void cld_complete_link(cl_chain *&chain, cl_chain_link *&link);

// A chain link that calls a hook when it is set, else the named no-op
// below (what: the module the hook stands for).
#define CLD_HOOKED_LINK(fn, hook, what)                                                                    \
    void fn(cl_chain *chain, cl_chain_link *link, void *data)                                              \
    {                                                                                                      \
        if (cld_hooks.hook != nullptr)                                                                     \
            cld_hooks.hook(chain, link, data);                                                             \
        else                                                                                               \
            cld_not_built_link(what, chain, link);                                                         \
    }

// A link whose code the program leaves out: logs
// "%s is not built; link skipped\n" and completes.
void cld_not_built_link(const char *what, cl_chain *chain, cl_chain_link *link);
