// The package coordinator: package commands, the live placement model and
// the queue of requests to owner nodes, with the checks that stand in front
// of every request. Everything here runs on the coordinator node in the
// handler of "Package manager Main" (one event at a time, no lock); on any
// other node the entry points refuse or do nothing.
//
// Road of a command (pm_cmd.cpp, pm_precheck.cpp):
//   cmd_msg_event_handler / cmd_yo_msg_event_handler turn a received
//   command (ops 41-45, 49-51) into a pm_command on a CL_PRIVATE_EVENT and
//   queue it on its package's p_coord_pending_cmds (at most
//   PM_PENDING_CMDS_MAX; the next one is answered EAGAIN at once). Refused
//   before queueing: not the coordinator, another incarnation or a
//   reformation (26), a sender that is not a configured node (38), an
//   unknown package (2), a yo command whose attachment cannot be read (22).
//   pm_check_and_begin_cmd takes the first pending command the idle test
//   admits (a reset of a restart count at once), moves it to
//   p_coord_running_cmds and calls its begin function. Run and halt pass
//   their pre-checks and the related-package check first. The command ends
//   through pm_end_cmd (its end function decides) and is answered and freed
//   by pkg_complete_command; a reformation flushes both queues with
//   cmd_flush_coord_cmds_queue.
//
// Placement (pm_pe_support.cpp): pm_pe_handle, the one live engine model,
// is built by pm_setup_pe_handle from the database ("/cluster_config",
// "/nodes/*" with their capacities, package weights, default weights) and
// the package records; pm_place_all refreshes what changed, evaluates and
// turns each action into coordinator requests.
//
// Requests (pm_coord_req.cpp, pm_validate.cpp): pm_add_and_send_coord_request
// queues a coord_req on p_coord_pending_reqs; pm_send_next_coord_req hands
// queued requests to the validators while p_coord_state is P_COORD_NONE;
// the validators send (through the request functions), shrink a multi-node
// request to the nodes it still fits, or drop it and end its command.
//
// Seams to the parts (pm_parts): the command begin and end
// functions, the request functions to owners, the publication of
// dependency results and the dependency check of run commands, the owner's
// notifications, and the owner's subnet and generic-resource checks. Each
// is called through one function named as the part names it
// (start_request_ver2, cmd_run_begin, ...; pm_parts.cpp), which calls the
// member of the installed table. The daemon's table sets every member; a
// test may install one with members cleared. A member that is not set
// logs once that its part is missing and takes the caller's failure path:
//   - a begin or end function: the command is answered
//     PM_STATUS_UNKNOWN_MSG (the coordinator does not serve it); a
//     copy of a multi-package yo command writes that into its package's
//     "pkg_error" and the last copy answers;
//   - a request function: nothing is sent and PM_STATUS_UNKNOWN_MSG is
//     returned, which the validator ends the request's command with;
//   - publication of dependency results, the notification: nothing;
//   - the dependency check of run commands: no dependency in maintenance
//     (the records it reads are loaded by that same part);
//   - the owner's subnet and generic-resource checks: pass (1).
// Landing a part fills its member of pm_default_parts; tests install a
// recording table with pm_set_parts.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>

#include "pkg/pm_private.h"

struct pe_handle;
struct pe_pkg;
struct pe_pkg_action;
struct pe_dependee;
struct yo;

// ---- commands

#define PM_PENDING_CMDS_MAX 100

// Yo sentinels the client library pre-sets.
#define PM_YO_PKG_NOT_FAILED (-77)
#define PM_YO_PKG_STATUS_UNSET (-55)
#define PM_YO_NODE_NOT_DONE (-99)
#define PM_YO_CMD_NO_ERROR (-66)

// Detail codes of command replies (word 5, yo "node_pkg_error").
#define PM_DETAIL_CANNOT_RUN 4
#define PM_DETAIL_IN_PROGRESS 14
#define PM_DETAIL_HALT_ABORTED 17
#define PM_DETAIL_DETACHED 21

// Sub-ops.
#define P_ENABLED 1
#define P_DISABLED 2
#define P_ON 1
#define P_OFF 2
#define P_SET_P_NODE_HALTED 1
#define P_CLEAR_P_NODE_HALTED 2
#define P_SET_P_NODE_RESTART 3
#define P_CLEAR_P_NODE_RESTART 4
#define P_CLEAR_P_NODE_INTERCONNECT 6
#define P_SET_P_HALTED 1
#define P_CLEAR_P_HALTED 2

// The received request and yo of a command, shared by the copies of a
// multi-package yo command and freed with the last of them.
struct pm_cmd_share {
    uint32_t refs;
    cl_comm_msg_t *msg;
    yo *yo_req;
};

// Builds a command from a received request (taken over): a new cmd id
// (never 0), op, sub-op, the yo form (word 16 is 1 and word 1 at least 4)
// with its yo unserialised (null when it cannot be read), and a
// CL_PRIVATE_EVENT carrying it; deleting the event frees the command and,
// with its last copy, the request and the yo.
void pm_cmd_event_create(pm_command **command, uint32_t reply_flag, cl_event **event, cl_comm_msg_t *msg);
// A copy of the command record on a new event, sharing request and yo.
cl_event *pm_dup_cmd(cl_event *command_event);
pm_command *pm_cmd_of(cl_event *command_event);
// The request's words (decoded; the request was checked on arrival).
pm_req pm_cmd_req(const pm_command *cmd);
// The request's text attachment ("" when none).
const char *pm_cmd_text(const pm_command *cmd);
// The node that sent the command.
uint32_t pm_cmd_sender(const pm_command *cmd);

int pm_check_and_begin_cmd(pm_package *pkg);
// pm_check_and_begin_cmd for the package of one "packages" element of a yo
// command when its "pkg_error" is still -77; else that value.
int pm_check_and_begin_cmd_yo(yo *element);
cl_event *pkg_get_pending_cmd(pm_package *pkg, uint32_t cmd_id);
cl_event *pkg_get_running_cmd(pm_package *pkg, uint32_t cmd_id);
int pkg_command_event_match(cl_event *event, uint32_t cmd_id);
// Removes (when pkg is given) the command from its queue, answers it when
// its sender waits, frees it; with begin_next 1 begins the next one.
void pkg_complete_command(pm_package *pkg, cl_event *event, int begin_next);
void pm_end_cmd(pm_package *pkg, uint32_t cmd_id, uint32_t status, uint32_t detail, uint32_t node_id);
void pm_end_cmd_on_nodes(const cl_comm_msg_t *replies, uint32_t count, pm_package *pkg, uint32_t cmd_id,
                         uint32_t status, uint32_t detail, int per_reply);
void cmd_flush_coord_cmds_queue(pm_package *pkg, uint32_t status);
int pkg_is_idle_ver2(pm_package *pkg, pm_command *cmd, cl_event *event);
int pkg_node_in_transient_state(pm_package *pkg, pm_command *cmd, uint32_t node_id, int yo_form);
void pm_cleanup_env_yo(pm_package *pkg);
void cmd_reset_rc_begin(pm_package *pkg, cl_event *event);
void cmd_reset_rc_end(pm_package *pkg, cl_event *event);
// A copy of a multi-package yo command (ops 44, 51) is done for its
// package with status: written into the package's element, the count of
// expected answers lowered; the copy that brings it to 0 answers the
// command, the others are freed unanswered.
void pm_cmd_yo_copy_done(pm_package *pkg, cl_event *event, uint32_t status, int begin_next);
// Takes the command off whichever of the package's queues holds it; one
// in neither stops the daemon ("Failed to find command event in package").
void pm_cmd_take_out(pm_package *pkg, cl_event *event);
// 1 for a transitional p_state.
int pm_state_is_transitional(uint32_t p_state);
// Writes a number into a map of a received yo, replacing whatever the
// sender put under that key.
void pm_yo_put_int(yo *map, const char *key, int value);

// ---- pre-checks (pm_precheck.cpp)

int pm_cmd_mocking(pm_package *pkg, pm_command *cmd, cl_event *event);
int pm_run_cmd_pre_check(pm_package *pkg, cl_event *event);
int pm_halt_cmd_pre_check(pm_package *pkg, cl_event *event);
// The node a halt addresses: word 8 (multi-node), 0 (system multi-node) or
// the owner (failover; -1 none).
int32_t pm_halt_cmd_target_node(pm_package *pkg, pm_command *cmd);
// The node's membership state (1 = active member) from this node's
// cluster status entry: 0, or 22 when it cannot be read or lacks the node.
int pm_node_status(uint32_t node_id, uint32_t *state);
// 1 when node_id is a configured node (the membership view).
int pm_node_in_view(uint32_t node_id);

// ---- placement (pm_pe_support.cpp)

extern pe_handle *pm_pe_handle;
extern uint32_t pm_placement_busy;
extern uint32_t pm_placement_pending;

void pm_init_placement_busy_data(void);
// Builds the live model into pm_pe_handle (the caller destroyed the old
// one). Without a usable model (no node records, a model the engine
// cannot set up) pm_pe_handle stays empty and placement is refused.
void pm_setup_pe_handle(void);
pe_handle *pm_setup_pe_handle2(void);
// The same after a configuration change: the weights of the packages not
// forgotten since their last read are taken as read then.
void pm_setup_pe_handle_after_change(void);
// Forgets one package's weights as last read (a configuration change
// added, changed or deleted it) or every package's (a reformation).
void pm_forget_pkg_weights(const pm_package *pkg);
void pm_forget_all_pkg_weights(void);
// Destroys pm_pe_handle (nothing when empty).
void pm_destroy_pe_handle(void);
pe_pkg *pm_create_pe_pkg(pm_package *pkg);
void pm_copy_package_pm_to_pe(pm_package *pkg, pe_pkg *pp);
void pm_copy_dependency_pm_to_pe(pm_package *pkg, pe_pkg *pp);
void pm_update_pe_handle_package_info(pm_package *pkg, pe_pkg *pp);
void pm_update_pe_handle_package_info_yo(yo *element, void *unused);
void pm_update_pe_handle_node_order(pm_package *pkg, pe_pkg *pp);
void pm_update_pe_handle_placement_flag(pm_package *pkg, pe_pkg *pp);
void pm_update_pe_handle_p_state_info(pm_package *pkg, pe_pkg *pp);
void pm_update_pe_handle_availability_info(pm_package *pkg, pe_pkg *pp);
void pm_update_pe_package_maintenance_info(pm_package *pkg, pe_pkg *pp);
int pm_convert_p_state_to_pe_state(uint32_t p_state, const p_node *node);
int32_t pm_find_node_site_id(pm_package *pkg, uint32_t node_id);
void pm_set_start_pending(pm_package *pkg, const uint32_t *node_ids, uint32_t count);
void pm_update_all_package_dependency_status(void);
void pm_update_package_dependency_status(void);
void pm_place_all(pm_package *pkg);
// Takes over the list (a yo list of {"package_id"}; null: all).
void pm_place_all_yo(yo *list);
void pm_place_all_private(yo *list);
void pm_create_pkg_id_yo_list(yo *list, uint32_t package_id);
void pm_create_pkg_id_yo_list_from_yo(yo *entry, void *list);
void print_reformation_msg(yo *element, void *reform_state);
void pm_execute_pe_action(pm_package *pkg, const pe_pkg_action *action);
void pm_execute_group_action(pm_package *pkg, const pe_pkg_action *action, int next_state);
// Loaders of the model; log and skip values that are no number.
void pm_load_node_capacity_config(pe_handle *handle);
void pm_load_weight_default_config(pe_handle *handle);
void pm_load_pkg_weight_config(pm_package *pkg, pe_pkg *pp);
// Reads the value text of a 24-byte capacity, weight or default record:
// at most 20 bytes from byte 4, which must end within them, parsed as a
// whole decimal number. 1 with *value, or 0 (logged by the caller).
int pm_weight_value(const void *value, int size, float *out);

// ---- coordinator requests (pm_coord_req.cpp)

// One queued request (data of a CL_PRIVATE_EVENT on p_coord_pending_reqs).
struct coord_req {
    int32_t type;
    int32_t sub_op;
    uint32_t *node_ids;         // owned; null when num_ids is 0
    uint32_t num_ids;
    uint32_t cmd_id;            // 0: the coordinator's own
    int32_t state;              // SET_STATE_REQ: the state to set
};

int pm_add_and_send_coord_request(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, int32_t type,
                                  int32_t sub_op, uint32_t cmd_id, int32_t state);
int pm_send_next_coord_req(pm_package *pkg);
void pm_destroy_coord_pending_reqs(pm_package *pkg);
void pm_flush_coord_request_queue(void);
void pm_cancel_queued_start_requests(void);

// ---- the steps every reply handler of a coordinator request shares
// (pm_coord_reply.cpp)

// The status word of one reply: its first 4 bytes, or
// PM_STATUS_UNKNOWN_MSG when it carries fewer.
uint32_t pm_coord_reply_status(const cl_comm_msg_t &m);
// The start of a reply handler: false when the membership changed
// (fail_line logged with the package's name; the command ended ETXTBSY when
// end_on_fail) or, when states are given, the package is in none of those
// coordinator states (logged); else the package goes back to P_COORD_NONE
// (when states are given) and return_line, when given, is logged.
bool pm_coord_judge_replies(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id, bool end_on_fail,
                            std::initializer_list<uint32_t> states, const char *fail_line, const char *return_line);
// A status the request does not allow is the peer's fault: logged, the node
// is taken as failed for the request (owner_eval_status 0) and its command
// ends there with EIO.
void pm_coord_peer_fault(pm_package *pkg, const cl_comm_msg_t &m, uint32_t status, uint32_t op, uint32_t cmd_id);

// ---- validation, halt reasons, owner evaluation (pm_validate.cpp)

// Halt reasons.
enum {
    PM_HALT_NONE = 1,
    PM_HALT_SERVICE = 2,
    PM_HALT_OSTREL = 3,
    PM_HALT_SUBNET = 4,
    PM_HALT_INTERCONNECT = 5,
    PM_HALT_DEPENDENCY = 6,
    PM_HALT_DEP_FAILURE = 7,
    PM_HALT_FAILBACK = 8,
    PM_HALT_USER = 9,
    PM_HALT_CAPACITY = 10,
    PM_HALT_RECONFIG = 11,
    PM_HALT_GENRES = 12,
};
#define PM_HALT_REASON_MAX 12

int pm_validate_and_send_failover_request(pm_package *pkg, coord_req *req);
int pm_validate_and_send_multi_request(pm_package *pkg, coord_req *req);
void pm_drop_req_on_node(pm_package *pkg, uint32_t cmd_id, int32_t type, uint32_t node_id);
int pm_runtime_flag_req_state_OK(pm_package *pkg, coord_req *req);
int pm_set_halted_req_OK(pm_package *pkg, const uint32_t *node_ids, uint32_t count, uint32_t cmd_id);
int pm_clear_halted_req_OK(pm_package *pkg);
int pm_handle_interconnect_failed_notification(pm_package *pkg, uint32_t node_id, coord_req *req);
void pm_log_halt_reason(pm_package *pkg, uint32_t node_id, int32_t halt_reason, int32_t halter_id);
void pm_log_halt_reason_all(pm_package *pkg, const uint32_t *node_ids, uint32_t count);
int32_t pm_convert_owner_halt_reason(int32_t owner_reason);
int32_t pm_convert_pe_halt_reason(int32_t pe_reason);
void pm_init_owner_eval_status(pm_package *pkg);
void pm_init_all_node_data(pm_package *pkg);
void pm_succ_halt_timeout_event(cl_event *event);
int pm_owner_eval(pm_package *pkg);
int pm_owner_eval2(pm_package *pkg, int check_switching, int maintenance_override);

// ---- the parts table (pm_parts.cpp; see the top of this file)

struct pm_parts {
    // Command begins (the command is in the running queue) and ends.
    void (*cmd_run_begin)(pm_package *pkg, cl_event *command);
    void (*cmd_halt_begin)(pm_package *pkg, cl_event *command);
    void (*cmd_n_enabled_begin)(pm_package *pkg, cl_event *command);
    void (*cmd_s_enabled_begin)(pm_package *pkg, cl_event *command);
    void (*cmd_on_maintenance_begin)(pm_package *pkg, cl_event *command);
    void (*cmd_clear_detached_begin)(pm_package *pkg, cl_event *command);
    void (*cmd_online_reconfig_failed_clear_begin)(pm_package *pkg, cl_event *command);
    void (*cmd_run_end)(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail);
    void (*cmd_halt_end)(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail);
    void (*cmd_n_enabled_end)(pm_package *pkg, cl_event *command);
    // flag: begin the next pending command when done.
    void (*cmd_s_enabled_end)(pm_package *pkg, cl_event *command, int flag);
    void (*cmd_on_maintenance_end)(pm_package *pkg, cl_event *command);
    void (*cmd_clear_detached_end)(pm_package *pkg, cl_event *command);
    void (*cmd_online_reconfig_failed_clear_end)(pm_package *pkg, cl_event *command, int flag);
    // Requests to owners: 0 on the way, 26 when the membership changed.
    int (*inquiry_request_ver2)(pm_package *pkg, int32_t inquiry_type);
    int (*update_request_ver2)(pm_package *pkg);
    int (*start_request_ver2)(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id,
                              int32_t sub_op);
    int (*halt_request_ver2)(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id,
                             int32_t sub_op);
    int (*fail_request_ver2)(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids);
    int (*halt_wait_request_ver2)(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id);
    int (*fail_wait_request_ver2)(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids);
    int (*reconfig_request_ver2)(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id);
    int (*switch_enabled_request_ver2)(pm_package *pkg, int32_t sub_op, uint32_t cmd_id);
    int (*node_enabled_request_ver2)(pm_package *pkg, int32_t sub_op, uint32_t node_id, uint32_t cmd_id);
    int (*set_node_flag_request_ver2)(pm_package *pkg, int32_t sub_op, uint32_t node_id);
    int (*reset_rc_request_ver2)(pm_package *pkg, const char *service_name, uint32_t node_id, uint32_t cmd_id);
    int (*runtime_flag_request_ver2)(pm_package *pkg, int32_t sub_op, uint32_t cmd_id);
    int (*maintenance_switch_request_ver2)(pm_package *pkg, int32_t sub_op, const uint32_t *node_ids,
                                           uint32_t num_ids, uint32_t cmd_id);
    int (*set_current_site_id_request_ver2)(pm_package *pkg);
    int (*reconfig_failed_clear_request_ver2)(pm_package *pkg, uint32_t cmd_id);
    int (*set_package_state_request_ver2)(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids,
                                          uint32_t cmd_id, int32_t state, int32_t type);
    // Dependencies: publish one dependency's result; count (and name, ", "
    // between) the packages this one depends on that are in maintenance.
    void (*pm_set_pkg_dep_status)(pm_package *pkg, pe_dependee *dep);
    int (*pm_check_pkg_dependencies_in_maintenance)(pm_package *pkg, std::string *names);
    // The owner's notification to the coordinator.
    void (*pm_setup_notify_request)(pm_package *pkg, uint32_t op, uint32_t reason);
    // The owner's checks: 1 the package may run here, else 0.
    int (*pm_check_subnet_status)(pm_package *pkg);
    int (*pm_check_subnet6_status)(pm_package *pkg);
    int (*pm_genres_check_package)(pm_package *pkg, int skip_during_start, int severity);
    // The owner's calls into the services and the health check: start
    // (kind 1) or stop (kind 2) the maintenance of the package's services,
    // 1 or 0; the package's health here, 1 healthy; hand a restart-count
    // reset to the service daemon, keeping msg until it is answered: 0, or
    // the refusal (msg not kept).
    int (*pm_service_maintenance)(pm_package *pkg, int kind);
    int (*pm_check_pkg_health)(pm_package *pkg);
    int (*pm_service_reset_restart_count)(pm_package *pkg, const char *service_name, cl_comm_msg_t *msg);
};

// The daemon's table: the parts built so far (the start, halt, fail,
// halt-wait and fail-wait requests, the owner's notification, and the
// begins and ends of run, halt, switching, node switching, maintenance and
// the reconfiguration-failed clear).
extern const pm_parts pm_default_parts;
// Replaces the table (null: the default); tests only.
void pm_set_parts(const pm_parts *parts);
// Test aid: forgets which unset members have been logged.
void pm_parts_reset_log(void);

void cmd_run_begin(pm_package *pkg, cl_event *command);
void cmd_halt_begin(pm_package *pkg, cl_event *command);
void cmd_n_enabled_begin(pm_package *pkg, cl_event *command);
void cmd_s_enabled_begin(pm_package *pkg, cl_event *command);
void cmd_on_maintenance_begin(pm_package *pkg, cl_event *command);
void cmd_clear_detached_begin(pm_package *pkg, cl_event *command);
void cmd_online_reconfig_failed_clear_begin(pm_package *pkg, cl_event *command);
void cmd_run_end(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail);
void cmd_halt_end(pm_package *pkg, uint32_t node_id, cl_event *command, uint32_t status, uint32_t detail);
void cmd_n_enabled_end(pm_package *pkg, cl_event *command);
void cmd_s_enabled_end(pm_package *pkg, cl_event *command, int flag);
void cmd_on_maintenance_end(pm_package *pkg, cl_event *command);
void cmd_clear_detached_end(pm_package *pkg, cl_event *command);
void cmd_online_reconfig_failed_clear_end(pm_package *pkg, cl_event *command, int flag);
int inquiry_request_ver2(pm_package *pkg, int32_t inquiry_type);
int update_request_ver2(pm_package *pkg);
int start_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id, int32_t sub_op);
int halt_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id, int32_t sub_op);
int fail_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids);
int halt_wait_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id);
int fail_wait_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids);
int reconfig_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id);
int switch_enabled_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t cmd_id);
int node_enabled_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t node_id, uint32_t cmd_id);
int set_node_flag_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t node_id);
int reset_rc_request_ver2(pm_package *pkg, const char *service_name, uint32_t node_id, uint32_t cmd_id);
int runtime_flag_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t cmd_id);
int maintenance_switch_request_ver2(pm_package *pkg, int32_t sub_op, const uint32_t *node_ids, uint32_t num_ids,
                                    uint32_t cmd_id);
int set_current_site_id_request_ver2(pm_package *pkg);
int reconfig_failed_clear_request_ver2(pm_package *pkg, uint32_t cmd_id);
int set_package_state_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id,
                                   int32_t state, int32_t type);
void pm_set_pkg_dep_status(pm_package *pkg, pe_dependee *dep);
int pm_check_pkg_dependencies_in_maintenance(pm_package *pkg, std::string *names);
void pm_setup_notify_request(pm_package *pkg, uint32_t op, uint32_t reason);
int pm_check_subnet_status(pm_package *pkg);
int pm_check_subnet6_status(pm_package *pkg);
int pm_genres_check_package(pm_package *pkg, int skip_during_start, int severity);
// Callers of the owner's service and health seams above. Unset: a package
// without services needs no maintenance change (1), one with services is
// refused (0); health is the owner evaluation; a reset is refused
// PM_STATUS_UNKNOWN_MSG.
int pm_part_service_maintenance(pm_package *pkg, int kind);
int pm_part_check_pkg_health(pm_package *pkg);
int pm_part_service_reset_restart_count(pm_package *pkg, const char *service_name, cl_comm_msg_t *msg);
