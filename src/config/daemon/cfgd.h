// The configuration daemon `hxcfgd`: start-up and run modes, the request
// dispatch with its privilege classes, and the small requests it serves
// itself (remote log, release, security version).
//
// One thread, one select loop (session server in session/cl_session.h).
// Modes: -d standalone (listens on the "hacl-cfg" TCP and UDP ports of
// /etc/services), -c one inherited connection, -p one inherited datagram
// socket until idle. Every handler answers each request exactly once; a
// reply that cannot be sent drops only that session (-c then ends, as its
// process serves that one connection).
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/resource.h>
#include <time.h>

#include <string>
#include <vector>

#include "session/cl_session.h"

#define CFGD_SERVICE "hacl-cfg"
#define CFGD_UDP_IDLE_DEFAULT_S 15
#define CFGD_QUERY_MAX_AGE_S 60
#define CFGD_FD_SOFT_LIMIT 1024
#define CFGD_SECURITY_STAMP "$HMRUN/.hx_config_security"
#define CFGD_START_RECORD "$HMRUN/.hx_start_time"
#define CFGD_SECURITY_VERSION "A.3.0.0"
#define CFGD_RELEASE_TEXT "A.12.20.00"
// Test switch: a platform variable that makes the daemon report another
// product release (in queries and release replies, and as its own release
// when it syncs the database), to try nodes of different releases.
#define CFGD_TEST_RELEASE_VAR "HM_TEST_RELEASE"
#define RELEASE_REQ_FIXED 76
#define LOG_REQ_FIXED 40
#define LOG_REQ_MIN 48
#define LOG_RECORD_MIN 24
#define SECURITY_VERSION_REPLY_LEN 51

// Flags of a remote log record.
#define LOG_REQ_LOCAL 1
#define LOG_REQ_NOTIFY_PROXIES 2
#define LOG_REQ_METRICS 8

// Process settings, set during start-up.
struct cfgd_settings {
    std::string progname;
    int pflag = 0, cflag = 0, dflag = 0, iflag = 0;
    int command_line = 0;
    int usage_error = 0;  // the usage line goes to standard output
    int configd_tcp_flag = 0;
    int tcp_auth_type = CL_AUTH_IDENT;
    int use_identd_security = 1;
    int inetd_in_fd = 0;
    int udp_idle_timeout = CFGD_UDP_IDLE_DEFAULT_S;
    int query_max_age_s = CFGD_QUERY_MAX_AGE_S; // life of the cached status query reply
    std::string release = CFGD_RELEASE_TEXT;    // the product release it reports
    struct rlimit original_resource_limit = {RLIM_INFINITY, RLIM_INFINITY};
    bool limit_changed = false;
};
extern cfgd_settings cfgd;

// ---- start-up (cfgd_start.cpp)
// 0 valid command line, 1 usage error.
int setup_options(int argc, char **argv);
int usage(void);
void setup_fds_and_logging(void);
void setup_resource_limits(void);
void setup_signals(void);
// Test switches of the platform file, each logged at level 0 when set:
// HXCFGD_TEST_QUERY_CACHE_LIFE shortens the cached query reply's life to
// the seconds given (below 60; 0: every query rebuilds the reply).
void setup_test_switches(void);
// Host-order ports of "hacl-cfg": 0, or -1 with the missing protocol's
// message logged.
int daemon_get_ports(in_port_t *tcp, in_port_t *udp);
int setup_daemon(void);
int setup_inetd_tcp(int fd);
int setup_inetd_udp(int fd);
void handle_udp_msg_wrapper(cl_session *s, void *msg, uint32_t len);
int should_log_security(void);
void security_log_enabled(int flag);

// ---- dispatch (cfgd_dispatch.cpp)
void handle_tcp_msg(cl_session *s, void *msg, uint32_t len);
void handle_udp_msg(cl_session *s, void *msg, uint32_t len);
int config_daemon_user_has_privilege(int level, uint32_t op);
// The level op needs: full_admin for the administrators' requests, monitor
// for the unprivileged ones, root for every other.
int config_daemon_needed_privilege(uint32_t op);
int is_admin_cmd(uint32_t op);
int is_unprivileged_cmd(uint32_t op);
void security_authorize(cl_session *s);
void security_authorize_to_priv_level(cl_session *s, int level);
int check_session_privilege(cl_session *s, int level);
// A reply of a handler could not be sent: logs "<what>: <error>" and drops
// the session; in the -c mode the process ends with status 1.
void cfgd_reply_failed(cl_session *s, const char *what);

// ---- small requests (cfgd_small_req.cpp)
// One record of a remote log request; the text points into the message.
struct cfgd_log_record {
    uint32_t flags, category, level, module;
    const char *text;
};
// Reads the record chain of a LOG_REQ of len bytes: 0 with the records,
// ENODATA when it has none, EINVAL when it is too short, a record or text
// leaves the message, the chain does not move forward, or a flag,
// category, level or module is unknown (then *records is empty).
int cfgd_log_req_decode(const void *msg, uint32_t len, std::vector<cfgd_log_record> *records);
void remote_log(cl_session *s, void *msg, uint32_t len);
void query_release_info(cl_session *s, void *msg, uint32_t len);
void security_version_request(cl_session *s, void *msg, uint32_t len);

// Status-proxy notifications of a remote log request: the status-proxy
// library's writers (tests replace them to record what is sent); an empty
// hook is logged once and skipped.
extern void (*cfgd_notify_config_change_hook)(const char *text);
extern void (*cfgd_notify_log_req_metrics_hook)(const char *text);

// ---- cluster status query (cfgd_query.cpp, cfgd_platform.cpp)
#define CFGD_QUERY_VERSION 33
#define CFGD_QUERY_FIXED 240
#define CFGD_QUERY_ENTRY 20
#define CFGD_QUERY_PROBES_MAX 20
#define CFGD_SDB_NO_ENTRY 6013
// The node states of the cluster daemon's per-node status entry.
#define CFGD_CM_STATUS_NAME "CM_STATUS_NAME"
#define CFGD_CM_ITEM_KIND 102
#define CFGD_CM_ITEM_NODE_ID 16
#define CFGD_CM_ITEM_STATE 20
#define CFGD_ONLINE_USER "ONLINE QUERY"
// All waits of one look at the local cluster daemon (the local node's
// search, the status reads, the callback's set-up and tear-down) share
// this budget: a daemon that accepts but never answers holds the loop,
// and every other session, no longer. Once the budget ran out, the daemon
// is reported busy from the cached reply and not asked again for a
// while, so that queries do not each pay the budget.
#define CFGD_HXCORED_WAIT_MS 500
#define CFGD_HXCORED_QUIET_S 5
// Within its scope every wait for the local cluster daemon draws on one
// budget of CFGD_HXCORED_WAIT_MS; scopes nest (the outermost sets the
// budget), and the outermost notes a daemon that let it run out.
class cfgd_hxcored_waits {
public:
    cfgd_hxcored_waits();
    ~cfgd_hxcored_waits();
    cfgd_hxcored_waits(const cfgd_hxcored_waits &) = delete;
    cfgd_hxcored_waits &operator=(const cfgd_hxcored_waits &) = delete;

private:
    bool outer_;
    static bool active_;
};
// Status flags of a node in the reply.
#define CFGD_QF_DOWN 0x1
#define CFGD_QF_UP 0x2
#define CFGD_QF_BUSY 0x4
#define CFGD_QF_STARTING 0x8
#define CFGD_QF_RECONFIGURING 0x10
#define CFGD_QF_FAILED 0x20
#define CFGD_QF_DISABLED 0x40
#define CFGD_QF_DUPLICATE_ROLES 0x200
#define CFGD_QF_VM 0x400

// Answers CL_QUERY_REQ from the cached reply (TCP or datagram session).
void cl_query(cl_session *s, void *msg, uint32_t len);
// The reply a query gets now: the cached one, rebuilt first when missing,
// older than a minute or the database file changed; null with *error
// when it cannot be built.
const std::vector<uint8_t> *cfgd_query_current_reply(int *error);
// Rebuilds the cached reply: 0 or an errno value (no cached reply then).
int build_response_msgs(void);
// Tests: called while the reply is built, once the database has been read.
extern void (*cfgd_query_read_hook)(void);
// Forgets the cached reply and the remembered probes.
void cfgd_query_reset(void);
time_t get_boot_timestamp(void);
uint32_t get_local_unstatus_flags(int cluster_running, int status_error);
// The flags of node id in a per-node status value (a pass-through
// container of len bytes); 0 with errno EINVAL (no value), ENOENT (no item
// for the node) or EIO (an item of another kind before it, or an illegal
// state).
uint32_t get_node_status_flags(const void *value, uint32_t len, uint32_t node_id,
                               uint32_t version);
// The status callback: the descriptor user that carries the cluster
// daemon's notifications (registered at start-up as a high-priority
// user), and its tear-down.
void cfgd_query_online_init(void);
void cleanup_online_callback(void);
// 1 while status changes of the local cluster are followed.
int cfgd_query_callback_setup(void);
// The datagram mode's idle timer (cfgd_start.cpp).
void cfgd_udp_idle_timer_stop(void);
void cfgd_udp_idle_timer_start(uint32_t seconds);

// Platform texts.
// The product release this daemon reports: CFGD_RELEASE_TEXT, or the
// value of the test switch CFGD_TEST_RELEASE_VAR when it is set (read and
// logged at start with the other test switches).
inline const char *cfgd_release_text(void) { return cfgd.release.c_str(); }
void get_node_architecture(char *buf, size_t size);
void get_os_distribution(char *name, size_t name_size, char *release, size_t release_size,
                         char *desc, size_t desc_size);
void get_distro_release(const char *release_file, char *buf, size_t size);
void get_distro_description(const char *release_file, char *buf, size_t size);
void remove_trailing_newline(char *text);
// Prefix of the release files' paths ("" in the daemon; tests point it at
// a folder of their own).
extern const char *cfgd_release_file_root;

// ---- file requests (cfgd_file.cpp)
#define CFGD_PATH_MAX 4096
// Every request reader below checks each offset, length and count against
// the len bytes received: 0 with the fields (texts copied out, data
// pointing into the message), or EINVAL with why naming the fault.
//
// SEND_FILE_REQ (op 4): the file's mode and owner, its path (shorter than
// CFGD_PATH_MAX) and its data.
struct cfgd_send_file_req {
    uint32_t mode = 0, uid = 0, gid = 0;
    std::string path;
    const uint8_t *data = nullptr;
    uint32_t data_len = 0;
    const char *why = nullptr;
};
int cfgd_send_file_req_read(const void *msg, uint32_t len, cfgd_send_file_req *out);
// GET_FILE_REQ and GET_FILE_ATTR_REQ (ops 6, 16): the path.
struct cfgd_file_path_req {
    std::string path;
    const char *why = nullptr;
};
int cfgd_file_path_req_read(const void *msg, uint32_t len, cfgd_file_path_req *out);
void send_file(cl_session *s, void *msg, uint32_t len);
void get_file(cl_session *s, void *msg, uint32_t len);
void get_file_attributes(cl_session *s, void *msg, uint32_t len);
// 1 when a session of privilege level may read path, else 0.
int config_daemon_user_has_file_privileges(const char *path, int level);

// ---- commands (cfgd_exec.cpp)
#define CFGD_TABLE_MAX 1024 // entries of an argument or environment table
#define CFGD_EXEC_WAIT 1
#define CFGD_EXEC_DETACHED 2
#define CFGD_EXEC_REPLY_FIXED 44
#define CFGD_KNOWN_LABEL_MAX 40
#define CFGD_KNOWN_FILE_MAX (1024 * 1024)
struct known_command {
    std::string label;   // at most 39 characters
    std::string command; // platform variables expanded
    int level = 0;       // 10 monitor, 40 root
};
// Starts path with argv and envp (never a shell): the output (standard
// output and error) appended to out_file or discarded; with wait, waits
// and gives the exit status (127 for a signal or a program that cannot
// be started, 2 when exec fails), else the new process id. 0, or -1 when
// nothing was started (status 127).
int fork_cmd(const char *path, char *const argv[], char *const envp[], const char *out_file,
             int wait, int *status, pid_t *pid);
// Runs path to completion and answers EXEC_REPLY with status and output.
void run_cmd(cl_session *s, const char *path, char *const argv[], char *const envp[]);
// Starts the program detached, watches it as the started hxcored and
// answers the 44-byte EXEC_REPLY (status 0, or 127 when it could not be
// started); the -c mode then waits for it.
void start_detached(cl_session *s, const char *path, char *const argv[], char *const envp[]);
// The fields of an EXEC_REQ, every offset, count (at most 1024) and text
// checked against the message: 0, or EINVAL.
struct cfgd_exec_req {
    uint32_t type = 0;
    std::string path, audit;
    std::vector<std::string> args, env;
    const char *why = nullptr;
};
int cfgd_exec_req_read(const void *msg, uint32_t len, cfgd_exec_req *out);
// KNOWN_CMD_EXEC_REQ and KNOWN_CMD_EXEC_REQ_ARGS (ops 70, 79): the label
// (its length at most CFGD_KNOWN_LABEL_MAX, ended by a NUL inside it or by
// its length) and, for op 79, the argument and environment tables.
struct cfgd_known_cmd_req {
    uint32_t op = 0;
    std::string label;
    std::vector<std::string> args, env;
    const char *why = nullptr;
};
int cfgd_known_cmd_req_read(const void *msg, uint32_t len, cfgd_known_cmd_req *out);
void cmd_exec(cl_session *s, void *msg, uint32_t len);
void known_cmd_exec(cl_session *s, void *msg, uint32_t len);
// Reads $HMCONF/hxknowncmds (at start-up); a broken file leaves none.
void load_known_commands(void);
// The same from the file's text (file names it in the log): 0, or -1
// with the table empty.
int load_known_commands_text(const std::string &text, const char *file);
const known_command *lookup_known_command(const char *label);
void delete_all_known_commands(void);

// ---- configuration change lock (cfgd_lock.cpp)
// CONF_LOCK_REQ and CONF_UNLOCK_REQ (ops 13, 14): the byte to lock and
// the lock file's name as the client wrote it.
struct cfgd_lock_req {
    uint32_t byte = 0;
    std::string path;
    const char *why = nullptr;
};
int cfgd_lock_req_read(const void *msg, uint32_t len, cfgd_lock_req *out);
void conf_lock(cl_session *s, void *msg, uint32_t len);
void conf_unlock(cl_session *s, void *msg, uint32_t len);

// ---- node start and the watch of the started cluster daemon (cfgd_node.cpp)
#define CFGD_AUDIT_MAX 1024
// A start names at most every node of the largest cluster in each of its
// lists; its argument vector holds the program, -T and -F with their
// values, -m or -j, "-n" and a name for each manual node, "-P" and a name
// for each partition node, and the closing NULL.
#define CFGD_NODE_START_NODES_MAX 64
#define CFGD_NODE_START_ARGV_MAX (1 + 2 + 2 + 1 + 4 * CFGD_NODE_START_NODES_MAX + 1)
#define CFGD_NODE_START_ENV_MAX 256 // environment slots, the closing NULL included
extern pid_t hxcored_pid;          // started hxcored still to be collected; 0 none
extern int sync_support_files_done;
extern int cfgd_sync_budget_ms;
// Fetches the database file from node when it holds a newer one (version):
// 0 in sync or synced, 22 when it cannot be done (node's release unknown,
// node not in a cluster, its file older than version after 10 fetches, a
// failed conversion or write), 2 when this node is not in that node's
// cluster (our file is moved to "hxclconfig.removed"), -1 when the file
// cannot be fetched. Between releases the image is converted: down on node
// ("$HMSBIN/convert -f <file> -r <our release>" on a file of node's $HMRUN,
// removed afterwards) when we are older, up here on a copy beside our
// database ("$HMSBIN/convert -f <copy>") when we are newer; our database
// is replaced only by a converted whole image.
int get_latest_cdb(uint32_t version, const char *node);
extern int cfgd_sync_fetch_pause_ms; // between fetches of a file still older    // how long the sync children keep at it
// NODE_START_REQ (op 68): every text field is (offset, length), its text
// ended by a NUL inside it or by its length. Refused besides: an audit
// text over CFGD_AUDIT_MAX bytes, a log file that is not an absolute path
// or holds "..", an empty node name or one starting with '-'.
struct cfgd_node_start_req {
    uint32_t version = 0, trace = 0;
    std::string latest;      // the node with the newest database
    uint32_t latest_len = 0; // as stated; 0: none named
    bool log_given = false;
    std::string log_file;
    bool manual = false;     // a manual start: the "-m" names, else "-j"
    std::vector<std::string> manual_names, partition_names;
    std::string audit;
    const char *why = nullptr;
};
int cfgd_node_start_req_read(const void *msg, uint32_t len, cfgd_node_start_req *out);
void node_start(cl_session *s, void *msg, uint32_t len);

// LCOMM_CONNECT_REQ (op 60): the cluster daemon connects out to a program.
struct cfgd_connect_req {
    uint32_t ip4 = 0;       // host order; 0: the IPv6 address
    uint8_t ip6[16] = {};
    uint16_t port = 0;
};
// 0, or EINVAL for a request too short for its version, a port of 0 or
// above 65535, or no address.
int cfgd_connect_req_read(const void *msg, uint32_t len, cfgd_connect_req *out);
void lcomm_connect(cl_session *s, void *msg, uint32_t len);
// CDB_SYNC_REQ (op 73): answers the database check's result
// (check_and_get_cdb). Its fields: the version and the node named, read
// as the node start's.
struct cfgd_cdb_sync_req {
    uint32_t version = 0;
    std::string node;
    uint32_t node_len = 0;
    const char *why = nullptr;
};
int cfgd_cdb_sync_req_read(const void *msg, uint32_t len, cfgd_cdb_sync_req *out);
void cdb_sync(cl_session *s, void *msg, uint32_t len);
// The database check before a start and of a sync request: 0, or the
// errno value to answer.
int check_and_get_cdb(uint32_t version, uint32_t name_len, const char *name);
// Watches a started hxcored: in the -c mode the caller waits
// (check_for_hxcored_exit), otherwise a timer collects it.
void cfgd_watch_hxcored(pid_t pid);
void check_for_hxcored_exit(void);
// 1 while the watched hxcored lives; one that has ended is collected here
// (and logged as the watch does), so that a start right after a halt is
// not refused for a daemon that is gone. 0 when none is watched.
int cfgd_hxcored_running(void);
// Before a cluster daemon starts: a cluster daemon that has just halted
// leaves its service daemon behind for a moment (it keeps its single-
// instance lock a second after its loop has ended), and a new cluster
// daemon started meanwhile finds it and gives up at once. So the start
// waits while that lock is held, at most CFGD_SERVICE_DAEMON_WAIT_MS, and
// then goes ahead whatever it found (logged).
#define CFGD_SERVICE_DAEMON "hxprocd"
#define CFGD_SERVICE_DAEMON_WAIT_MS 5000
#define CFGD_SERVICE_DAEMON_POLL_MS 20
void cfgd_wait_for_service_daemon(void);
// Logs how hxcored ended (wait status, -1 when it could not be had) and
// syncs the support files after an abnormal end.
void cfgd_hxcored_ended(int wait_status);
void sync_support_files(void);

// ---- relay-daemon check (cfgd_relay.cpp)
#define CFGD_RELAY_RETRIES 20
// Serves op 74: takes over the datagram session (answers and drops it, now
// or once the relay daemon can be reached or the attempts are over).
void hxrelayd_check(cl_session *s);
// 1 while checks wait for a restarted relay daemon (they are answered
// later, from the retry timer), else 0.
int hxrelayd_check_pending(void);
extern const char *cfgd_relay_init_script; // "/etc/init.d/hxrelay"
