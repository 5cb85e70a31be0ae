// Reformation, inquiries and the setting requests of the package manager.
//
// Reformation (pm_reform.cpp). Every change of this node's cluster status
// entry (a new incarnation and coordinator) starts one: the old
// coordinator's commands end with 26, and all members pass the steps 0, 1
// and final (-1) of the step barrier under activity 2. Between steps 0
// and 1 the next coordinator asks every member about every package
// (INQUIRY_REQ, P_DO_UPDATE) and rebuilds each package from the replies;
// at step 1 it becomes the package coordinator; after the final step the
// owner events held meanwhile run again, in the order they arrived and
// before anything newer, and the coordinator resumes its pending work and
// places every package. An aborted step leaves PM_RECONFIG_PENDING until
// the next status change. At daemon start the link
// "pm_re_attach_packages" takes back the packages that the detached-node
// record of this node names.
//
// Inquiries (pm_inquiry.cpp): the coordinator side of INQUIRY_REQ, its
// reformation replies (node words from each node, package globals from
// the highest status version, the first of equals; the owner from the
// node that claims it) and its online replies (eligibility only). Two
// nodes claiming a failover package: the last claimant stays owner, the
// others are halted once this node is the coordinator.
//
// Settings (pm_setting.cpp): the coordinator's UPDATE_REQ,
// SWITCH_ENABLED_REQ, NODE_ENABLED_REQ, NODE_FLAG_REQ, RESET_RC_REQ,
// RUNTIME_FLAG_REQ, MAINTENANCE_REQ, CURRENT_SITE_ID_REQ,
// RECONFIG_FAILED_CLEAR_REQ, RECONFIGURE_REQ and SET_STATE_REQ with their
// replies. A reply status outside what a request allows takes that node
// out of the request (its command ended 5 there), as the start and halt
// replies do.
//
// The owner side (pm_owner_setting.cpp): the inquiry reply, the update,
// flag, maintenance, reset and status-copy requests. Inquiries and setting
// requests are taken only from pkg_coordinator, and while a reformation
// runs also from the next coordinator (26 otherwise); status copies
// (UPDATE_SDB_REQ) only from members, their value read within its length
// (else dropped and logged).
#pragma once

#include <stdint.h>

#include "pkg/pm_private.h"

struct cl_chain;
struct cl_chain_link;
struct cl_comm_msg_t;
struct cl_comm_replies;
struct cl_event;
struct cl_event_queue;
struct pm_req;
struct yo;

// ---- reformation states (pm_reform_state; PM_NONE is 1)
#define PM_RECONFIG_SYNC_0 2
#define PM_RECONFIG_INQUIRY 3
#define PM_RECONFIG_SYNC_1 4
#define PM_RECONFIG_SYNC_DONE 5
#define PM_RECONFIG_PENDING 6

#define PKGMGR_ACTIVITY 2

// Inquiry types (p_coord_inquiry_type) and their sub-ops.
#define P_DO_UPDATE 1
#define P_FIND_OWNER 2
#define PM_INQUIRY_SUBOP_FIND_OWNER 3
#define PM_INQUIRY_SUBOP_DO_UPDATE 4
// Word 8 of an inquiry reply.
#define P_OWN_IT 1
#define P_NOT_OWN_IT 2

// Global flag bit an owner's view never keeps from an update.
#define PM_GLOBAL_FLAG_TRANSIENT 0x4000u

// ---- globals of the reformation
extern uint32_t pm_next_coordinator;
extern uint32_t pm_cluster_id;
extern uint32_t pm_outstanding_inquiries;
extern uint32_t pm_v2_lifecycle;
extern uint32_t pm_version_changed;

// ---- reformation (pm_reform.cpp)

// A change of this node's "CLUSTER_STATUS_NAME" entry (the event's data
// is the status request; it is handed back with st_done in every case).
void pm_reconfig_status_event(cl_event *event);
// CL_SYNC_EVENT: a barrier answer (the record is freed with the event).
void pm_sync_event(cl_event *event);
// One package's reformation inquiry is finished; the last starts step 1.
void pm_check_reconfig_inquiry_completion(int status);
// Abandons (incarnation == pkg_incarnation: PM_RECONFIG_PENDING) or ends
// (else PM_NONE) a reformation.
void pm_reset_reconfig(uint32_t incarnation);
// The start-chain link "pm_re_attach_packages"; always completes its link.
void pm_reattach_start(cl_chain *chain, cl_chain_link *link, void *data);
// Moves every event of a parking queue to the head of "Package manager
// Main", keeping their order, logging line (level 3) for each.
void pm_replay_parked_events(cl_event_queue *parked, const char *line);
// The yo list of /detachednodes/<node_name> (caller frees), or none when
// the object does not exist or cannot be read (logged).
yo *pm_populate_detached_pkg_list(const char *node_name);
// Reattaches one package named by a text of the record: 0, or -1 when the
// element is no text, names no configured package or a package without
// this node (logged, skipped).
int pm_remonitor_pkg(yo *name);
// The node of a failover package that a reformation found claimed by more
// than one node, to be halted once this node coordinates.
void pm_note_extra_owner(pm_package *pkg, uint32_t node_id);
// Forgets every reformation global and held list (pm_reset, tests).
void pm_reform_reset(void);

// ---- inquiries (pm_inquiry.cpp)
int pm_inquiry_request_ver2(pm_package *pkg, int32_t inquiry_type);
void inquiry_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies);
void inquiry_online_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies);
void inquiry_reformation_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies);

// ---- the coordinator's setting requests (pm_setting.cpp): members of
// pm_parts. Each returns 0 when on its way, 26 when the membership changed.
int pm_update_request_ver2(pm_package *pkg);
int pm_reconfig_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id);
int pm_switch_enabled_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t cmd_id);
int pm_node_enabled_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t node_id, uint32_t cmd_id);
int pm_set_node_flag_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t node_id);
int pm_reset_rc_request_ver2(pm_package *pkg, const char *service_name, uint32_t node_id, uint32_t cmd_id);
int pm_runtime_flag_request_ver2(pm_package *pkg, int32_t sub_op, uint32_t cmd_id);
int pm_maintenance_switch_request_ver2(pm_package *pkg, int32_t sub_op, const uint32_t *node_ids, uint32_t num_ids,
                                       uint32_t cmd_id);
int pm_set_current_site_id_request_ver2(pm_package *pkg);
int pm_reconfig_failed_clear_request_ver2(pm_package *pkg, uint32_t cmd_id);
int pm_set_package_state_request_ver2(pm_package *pkg, const uint32_t *node_ids, uint32_t num_ids, uint32_t cmd_id,
                                      int32_t state, int32_t type);
// Halts a failover package on a node that claimed it beside its owner
// (halt wait, then halt, as a user halt), outside the package's request
// queue: the coordinator's view of the owner is not touched.
void pm_halt_extra_owner(pm_package *pkg, uint32_t node_id);
// Reply handlers (cmd_id: the key's value).
void update_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies);
void reconfigure_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void switch_enabled_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void reconfig_failed_clear_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void node_enabled_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void set_node_flag_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies);
void reset_rc_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void runtime_flag_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void maintenance_switch_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id);
void set_current_site_id_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies);
// 1 when the replies were handled here (the setting requests, the
// inquiry, the halt of an extra owner), 0 for the caller to route.
int pm_setting_reply_dispatch(pm_package *pkg, cl_comm_replies *replies, const pm_reply_key *key);

// ---- the owner side (pm_owner_setting.cpp)
// 1 when the op is handled here.
int pm_owner_setting_op(uint32_t op);
// Handles one received request of those ops (pkg: none when unknown).
// Checks the sender first. Returns 1 when it kept the message (a reset
// waiting for the service daemon), else 0 and the caller frees it.
int pm_owner_setting_request(cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg);
