// The package coordinator's command queue: reception of text-form and
// yo-form commands, the per-package pending and running queues, the choice
// of the next command with its idle test, completion and answer, the end
// of a running command, the flush at reformation and the reset of a
// service's restart count.
//
// Load: a command is a few hundred bytes; at most PM_PENDING_CMDS_MAX wait
// per package, so the walks over a queue are short. Every received command
// is answered exactly once (its sender always waits), at the latest when
// a reformation flushes the queues.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

uint32_t next_cmd_id = 1;

void free_command(void *data)
{
    auto *cmd = static_cast<pm_command *>(data);
    if (cmd == nullptr)
        return;
    pm_cmd_share *s = cmd->share;
    if (s != nullptr && --s->refs == 0) {
        if (s->yo_req != nullptr)
            yo_delete(&s->yo_req);
        if (s->msg != nullptr)
            cl_comm_free(&s->msg, 1);
        hm_free(s);
    }
    hm_free(cmd);
}

bool in_queue(cl_event_queue *q, cl_event *ev)
{
    for (cl_event *e = cl_first_event(q); e != nullptr; e = cl_next_event(e))
        if (e == ev)
            return true;
    return false;
}

// Takes the command off whichever of the package's queues holds it.
void take_out(pm_package *pkg, cl_event *ev, uint32_t cmd_id)
{
    if (in_queue(pkg->p_coord_pending_cmds, ev)) {
        cl_remove_event(pkg->p_coord_pending_cmds, ev);
        PKG_LOG(CL_LOG_ACTION, 5, "Found the command id = %d in the pending queue.\n", (int)cmd_id);
    } else if (in_queue(pkg->p_coord_running_cmds, ev)) {
        cl_remove_event(pkg->p_coord_running_cmds, ev);
        PKG_LOG(CL_LOG_ACTION, 5, "Found the command id = %d in the running cmds queue.\n", (int)cmd_id);
    } else {
        PM_ABORT("Failed to find command event in package\n");
    }
}

// A whole unsigned 32-bit decimal text.
bool parse_u32(const char *text, uint32_t *out)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    *out = (uint32_t)v;
    return true;
}

// A whole signed 32-bit decimal text.
bool parse_i32(const char *text, int32_t *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = (int32_t)v;
    return true;
}

const char *string_of(yo *map, const char *key)
{
    yo *v = yo_is_map(map) ? yo_map_get(map, key) : nullptr;
    return v != nullptr && yo_is_string(v) ? yo_string_get(v) : nullptr;
}

struct yo_check {
    bool run_or_halt;
    const char *why = nullptr;
};

// One "packages" element: a map with a numeric "package_id", a numeric
// "pkg_error" (absent: not failed yet, written as -77), and for run and
// halt a "nodes" list of maps with a numeric "node_id" and a text
// "environment" when there is one.
int check_element(yo *e, void *arg)
{
    auto *c = static_cast<yo_check *>(arg);
    uint32_t id;
    int32_t err;
    if (!yo_is_map(e))
        c->why = "an element of \"packages\" is not a map";
    else if (!parse_u32(string_of(e, "package_id"), &id))
        c->why = "an element without a \"package_id\" number";
    else if (yo_map_get(e, "pkg_error") != nullptr && !parse_i32(string_of(e, "pkg_error"), &err))
        c->why = "a \"pkg_error\" that is no number";
    else if (c->run_or_halt) {
        yo *nodes = yo_map_get(e, "nodes");
        yo *env = yo_map_get(e, "environment");
        if (nodes == nullptr || !yo_is_list(nodes))
            c->why = "an element without a \"nodes\" list";
        else if (env != nullptr && !yo_is_string(env))
            c->why = "an \"environment\" that is no text";
        else {
            for (cl_list2_element *n = yo_get_list(nodes)->first; n != nullptr && c->why == nullptr; n = n->next) {
                yo *node = static_cast<yo *>(cl_list2_element_get_data(n));
                if (!parse_u32(string_of(node, "node_id"), &id))
                    c->why = "a node without a \"node_id\" number";
            }
        }
    }
    if (c->why != nullptr)
        return 1;
    if (yo_map_get(e, "pkg_error") == nullptr)
        pm_yo_put_int(e, "pkg_error", PM_YO_PKG_NOT_FAILED);
    return 0;
}

// Why the yo of a yo-form command cannot be used, or null.
const char *yo_unreadable(pm_command *cmd)
{
    if (cmd->yo_req == nullptr)
        return "its attachment is no yo text";
    if (!yo_is_map(cmd->yo_req))
        return "its yo is not a map";
    yo *list = yo_map_get(cmd->yo_req, "packages");
    if (list == nullptr || !yo_is_list(list))
        return "it has no \"packages\" list";
    yo_check c{cmd->op == PM_CMD_RUN || cmd->op == PM_CMD_HALT};
    yo_list_each_until(list, check_element, &c);
    return c.why;
}

yo *packages_of(pm_command *cmd) { return cmd->yo_req != nullptr ? yo_map_get(cmd->yo_req, "packages") : nullptr; }

int32_t pkg_error_of(yo *element)
{
    int32_t v = 0;
    return parse_i32(string_of(element, "pkg_error"), &v) ? v : 0;
}

uint32_t package_id_of(yo *element)
{
    uint32_t v = 0;
    return parse_u32(string_of(element, "package_id"), &v) ? v : 0;
}

// A refusal before queueing: the status (and "cmd_error" in a yo form),
// the answer, and the command freed.
void refuse(cl_event *ev, uint32_t status)
{
    pm_command *cmd = pm_cmd_of(ev);
    cmd->status = status;
    if (cmd->yo_flag == 1 && cmd->yo_req != nullptr && !yo_is_map(cmd->yo_req)) {
        // Nothing to write the result into: a plain answer.
        yo_delete(&cmd->yo_req);
        cmd->share->yo_req = nullptr;
    }
    if (cmd->yo_flag == 1 && cmd->yo_req != nullptr)
        pm_yo_put_int(cmd->yo_req, "cmd_error", (int)status);
    pkg_complete_command(nullptr, ev, 0);
}

// Steps of both receptions: coordinator, incarnation and reformation, then
// the sender in the membership view. false: refused and answered.
bool accepted(cl_event *ev)
{
    pm_command *cmd = pm_cmd_of(ev);
    pm_req r = pm_cmd_req(cmd);
    if (active_coordinator != 1 || r.incarnation != pkg_incarnation || pm_reform_state != PM_NONE) {
        PKG_LOG(CL_LOG_ACTION, 1, "Cluster reformation occurred, not processing command request\n");
        refuse(ev, ETXTBSY);
        return false;
    }
    uint32_t sender = pm_cmd_sender(cmd);
    if (!pm_node_in_view(sender)) {
        PKG_LOG(CL_LOG_ACTION, 1, "Node id %d is no longer in configuration to complete the package command.\n",
                (int)sender);
        refuse(ev, ENOSYS);
        return false;
    }
    return true;
}

// Appends the command to the package's pending queue, or answers it
// EAGAIN when the queue is full (the queue stays as it was). begin: then
// look for a command to begin. false when refused (and answered, unless
// the command is a copy, which is only freed).
bool enqueue(pm_package *pkg, cl_event *ev, bool begin, bool copy = false)
{
    pm_command *cmd = pm_cmd_of(ev);
    int size = cl_event_queue_size(pkg->p_coord_pending_cmds);
    if (size >= PM_PENDING_CMDS_MAX) {
        PKG_LOG(CL_LOG_ACTION, 0,
                "Command id %d of type %d refused: package %s(%d) already has %d pending commands.\n",
                (int)cmd->cmd_id, (int)cmd->op, pm_pkg_name(pkg), (int)pkg->id, size);
        if (copy)
            cl_delete_event(ev);
        else
            refuse(ev, EAGAIN);
        return false;
    }
    PKG_LOG(CL_LOG_ACTION, 3, "Enqueueing command id %d of type %d in the p_coord_pending_cmds queue for package %s(%d) \n",
            (int)cmd->cmd_id, (int)cmd->op, pm_pkg_name(pkg), (int)pkg->id);
    cl_enqueue_event(pkg->p_coord_pending_cmds, ev);
    if (begin)
        pm_check_and_begin_cmd(pkg);
    return true;
}

void sender_name(uint32_t sender, char *buf, size_t size) { pm_get_node_name_by_id(sender, buf, size); }

void begin(pm_package *pkg, cl_event *ev, uint32_t op)
{
    switch (op) {
    case PM_CMD_RUN: cmd_run_begin(pkg, ev); break;
    case PM_CMD_HALT: cmd_halt_begin(pkg, ev); break;
    case PM_CMD_NODE_ENABLE: cmd_n_enabled_begin(pkg, ev); break;
    case PM_CMD_SWITCH_ENABLE: cmd_s_enabled_begin(pkg, ev); break;
    case PM_CMD_MAINTENANCE: cmd_on_maintenance_begin(pkg, ev); break;
    case PM_CMD_CLEAR_DETACHED: cmd_clear_detached_begin(pkg, ev); break;
    case PM_CMD_RECONFIG_FAILED_CLEAR: cmd_online_reconfig_failed_clear_begin(pkg, ev); break;
    case PM_CMD_RESET_RC: cmd_reset_rc_begin(pkg, ev); break;
    default: PM_ABORT("Illegal command op\n");
    }
}

void flush_one(pm_package *pkg, cl_event *ev, uint32_t status)
{
    pm_command *cmd = pm_cmd_of(ev);
    cmd->status = status;
    if (cmd->yo_flag == 1 && cmd->yo_req != nullptr)
        pm_yo_put_int(cmd->yo_req, "cmd_error", (int)status);
    if (cmd->yo_flag == 1 && cmd->op == PM_CMD_SWITCH_ENABLE)
        cmd_s_enabled_end(pkg, ev, 0);
    else if (cmd->yo_flag == 1 && cmd->op == PM_CMD_RECONFIG_FAILED_CLEAR)
        cmd_online_reconfig_failed_clear_end(pkg, ev, 0);
    else
        pkg_complete_command(pkg, ev, 0);
}

void flush_queue(pm_package *pkg, cl_event_queue *q, uint32_t status)
{
    // Each command leaves the queue when it is answered.
    for (int left = cl_event_queue_size(q); left > 0; left--) {
        cl_event *ev = cl_first_event(q);
        if (ev == nullptr)
            break;
        flush_one(pkg, ev, status);
    }
    PM_ASSERT(cl_event_queue_size(q) == 0);
}

} // namespace

int pm_state_is_transitional(uint32_t s)
{
    switch (s) {
    case P_STARTING:
    case P_HALTING:
    case P_FAILING:
    case P_HALT_WAIT:
    case P_FAIL_WAIT:
    case P_START_WAIT:
    case P_RECONFIGURE_WAIT:
    case P_RECONFIGURING:
    case P_RELOCATE_WAIT: return 1;
    default: return 0;
    }
}

void pm_yo_put_int(yo *map, const char *key, int value)
{
    yo_map_set(map, key, yo_string_create(std::to_string(value).c_str()));
}

pm_command *pm_cmd_of(cl_event *ev) { return static_cast<pm_command *>(cl_get_event(ev)); }

pm_req pm_cmd_req(const pm_command *cmd)
{
    pm_req r{};
    pm_req_decode(cmd->msg->data, cmd->msg->data_length, &r);
    return r;
}

const char *pm_cmd_text(const pm_command *cmd)
{
    pm_req r = pm_cmd_req(cmd);
    // The attachment was checked on arrival: within the message, with its NUL.
    if (r.attach_length == 0 || r.attach_offset < PM_REQ_ATTACH_OFFSET)
        return "";
    return static_cast<const char *>(cmd->msg->data) + r.attach_offset;
}

uint32_t pm_cmd_sender(const pm_command *cmd) { return cmd->msg->node_id; }

void pm_cmd_event_create(pm_command **command, uint32_t reply_flag, cl_event **event, cl_comm_msg_t *msg)
{
    pm_req r{};
    PM_ASSERT(pm_req_decode(msg->data, msg->data_length, &r) == 0);
    auto *cmd = static_cast<pm_command *>(hm_alloc(sizeof(pm_command)));
    cmd->cmd_id = next_cmd_id++;
    if (next_cmd_id == 0)
        next_cmd_id = 1;
    cmd->op = r.op;
    cmd->msg = msg;
    cmd->status = 0;
    cmd->detail = 0;
    cmd->reply_flag = reply_flag;
    cmd->sub_op = r.sub_op;
    // The form follows the routing: a word 16 other than 1 is text form.
    cmd->yo_flag = r.version >= PM_REQ_VERSION && r.attach_yo == 1 ? 1 : 0;
    if (cmd->yo_flag == 1 && r.attach_length > 0 && r.attach_offset >= PM_REQ_ATTACH_OFFSET)
        cmd->yo_req = yo_unserialize(static_cast<const char *>(msg->data) + r.attach_offset, r.attach_length);
    cmd->share = static_cast<pm_cmd_share *>(hm_alloc(sizeof(pm_cmd_share)));
    *cmd->share = pm_cmd_share{1, msg, cmd->yo_req};
    *command = cmd;
    *event = cl_create_event(CL_PRIVATE_EVENT, cmd, free_command);
}

cl_event *pm_dup_cmd(cl_event *command_event)
{
    pm_command *src = pm_cmd_of(command_event);
    auto *cmd = static_cast<pm_command *>(hm_alloc(sizeof(pm_command)));
    *cmd = *src;
    cmd->share->refs++;
    return cl_create_event(CL_PRIVATE_EVENT, cmd, free_command);
}

// ---- reception

void cmd_msg_event_handler(cl_comm_msg_t *msg)
{
    pm_command *cmd = nullptr;
    cl_event *ev = nullptr;
    pm_cmd_event_create(&cmd, 1, &ev, msg);
    if (!accepted(ev))
        return;
    pm_req r = pm_cmd_req(cmd);
    if (cmd->op == PM_CMD_RECONFIG_FAILED_CLEAR) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Command id %d of type %d from node %d refused: it has a yo form only.\n",
                (int)cmd->cmd_id, (int)cmd->op, (int)pm_cmd_sender(cmd));
        refuse(ev, EINVAL);
        return;
    }
    pm_package *pkg = pm_find_pkg(r.package_id);
    if (pkg == nullptr) {
        char name[64];
        sender_name(pm_cmd_sender(cmd), name, sizeof name);
        PKG_LOG(CL_LOG_ACTION, 1,
                "Request from node %s to execute commands on an unconfigured package with id %d on node id %d.\n",
                name, (int)r.package_id, (int)r.node_id);
        refuse(ev, ENOENT);
        return;
    }
    enqueue(pkg, ev, true);
}

void cmd_yo_msg_event_handler(cl_comm_msg_t *msg)
{
    pm_command *cmd = nullptr;
    cl_event *ev = nullptr;
    pm_cmd_event_create(&cmd, 1, &ev, msg);
    if (!accepted(ev))
        return;
    if (const char *why = yo_unreadable(cmd)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Command id %d of type %d from node %d refused: %s.\n", (int)cmd->cmd_id,
                (int)cmd->op, (int)pm_cmd_sender(cmd), why);
        // An unreadable yo is answered with a plain reply.
        if (cmd->yo_req != nullptr) {
            yo_delete(&cmd->yo_req);
            cmd->share->yo_req = nullptr;
        }
        refuse(ev, EINVAL);
        return;
    }
    if (cmd->op != PM_CMD_RUN && cmd->op != PM_CMD_HALT && cmd->op != PM_CMD_SWITCH_ENABLE &&
        cmd->op != PM_CMD_RECONFIG_FAILED_CLEAR) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Command id %d of type %d from node %d refused: it has no yo form.\n",
                (int)cmd->cmd_id, (int)cmd->op, (int)pm_cmd_sender(cmd));
        refuse(ev, EINVAL);
        return;
    }
    yo *list = packages_of(cmd);
    char name[64];
    sender_name(pm_cmd_sender(cmd), name, sizeof name);
    // 1. The packages named.
    pm_package *last = nullptr;
    int found = 0;
    for (cl_list2_element *l = yo_get_list(list)->first; l != nullptr; l = l->next) {
        yo *e = static_cast<yo *>(cl_list2_element_get_data(l));
        if (pkg_error_of(e) != PM_YO_PKG_NOT_FAILED)
            continue;
        uint32_t id = package_id_of(e);
        pm_package *p = pm_find_pkg(id);
        if (p == nullptr) {
            PKG_LOG(CL_LOG_ACTION, 1,
                    "Request from node %s to execute commands on an unconfigured package with id %d.\n", name,
                    (int)id);
            pm_yo_put_int(e, "pkg_error", ENOENT);
            pm_yo_put_int(e, "pkg_status", ENOENT);
            continue;
        }
        found++;
        last = p;
    }
    // 2. None known.
    if (found == 0) {
        pkg_complete_command(nullptr, ev, 0);
        return;
    }
    if (cmd->op == PM_CMD_RUN || cmd->op == PM_CMD_HALT) {
        // 4. One command for all named packages.
        enqueue(last, ev, true);
        return;
    }
    // 3. One copy per package, each answering into the shared yo.
    int queued = 0;
    for (cl_list2_element *l = yo_get_list(list)->first; l != nullptr; l = l->next) {
        yo *e = static_cast<yo *>(cl_list2_element_get_data(l));
        if (pkg_error_of(e) != PM_YO_PKG_NOT_FAILED)
            continue;
        pm_package *p = pm_find_pkg(package_id_of(e));
        if (enqueue(p, pm_dup_cmd(ev), false, true)) {
            queued++;
        } else {
            pm_yo_put_int(e, "pkg_error", EAGAIN);
            pm_yo_put_int(e, "pkg_status", EAGAIN);
        }
    }
    pm_yo_put_int(cmd->yo_req, "reply_expected", queued);
    if (queued == 0) {
        pkg_complete_command(nullptr, ev, 0);
        return;
    }
    // Begun over a copy of the list: a begin may answer the command and
    // free the shared yo.
    yo *walk = yo_duplicate(cmd->yo_req);
    cl_delete_event(ev);
    for (cl_list2_element *l = yo_get_list(yo_map_get(walk, "packages"))->first; l != nullptr; l = l->next)
        pm_check_and_begin_cmd_yo(static_cast<yo *>(cl_list2_element_get_data(l)));
    yo_delete(&walk);
}

// ---- the next command

int pm_check_and_begin_cmd(pm_package *pkg)
{
    PM_ASSERT(active_coordinator == 1);
    PKG_LOG(CL_LOG_ACTION, 5, "package %s: p_coord_state = %s, p_config_state = %s \n", pm_pkg_name(pkg),
            pkg_coord_state_string(pkg->p_coord_state), pkg_config_state_string(pkg->p_config_state));
    PKG_LOG(CL_LOG_ACTION, 5, "package %s p_state info: p_coord_info.p_state = %s,p_owner_info.p_state = %s \n",
            pm_pkg_name(pkg), pkg_p_state_string(pm_w(pkg->p_coord_info[PC_STATE])),
            pkg_p_state_string(pm_w(pkg->p_owner_info[PO_STATE])));
    if (pkg->p_config_state != P_CONFIG_NONE) {
        PKG_LOG(CL_LOG_ACTION, 3, "Command postponed while working on config operation\n");
        return 0;
    }
    cl_event *next = nullptr;
    for (cl_event *ev = cl_first_event(pkg->p_coord_pending_cmds); ev != nullptr; ev = next) {
        // The idle test may answer and free a command that fails its checks.
        next = cl_next_event(ev);
        pm_command *cmd = pm_cmd_of(ev);
        switch (cmd->op) {
        case PM_CMD_RUN:
        case PM_CMD_HALT:
        case PM_CMD_NODE_ENABLE:
        case PM_CMD_SWITCH_ENABLE:
        case PM_CMD_MAINTENANCE:
        case PM_CMD_CLEAR_DETACHED:
        case PM_CMD_RECONFIG_FAILED_CLEAR:
            if (!pkg_is_idle_ver2(pkg, cmd, ev))
                continue;
            break;
        case PM_CMD_RESET_RC: break;
        default:
            PKG_LOG(CL_LOG_ACTION, 1, "Unknown package command message type %d\n", (int)cmd->op);
            cl_remove_event(pkg->p_coord_pending_cmds, ev);
            if (cmd->reply_flag == 1) {
                refuse(ev, PM_STATUS_UNKNOWN_MSG);
            } else {
                pm_check_comm_send(pm_env_now->send_nack(cmd->msg, 1));
                cl_delete_event(ev);
            }
            continue;
        }
        PKG_LOG(CL_LOG_ACTION, 3, "Running command id %d of type %d for package %s (%d)\n", (int)cmd->cmd_id,
                (int)cmd->op, pm_pkg_name(pkg), (int)pkg->id);
        cl_remove_event(pkg->p_coord_pending_cmds, ev);
        cl_enqueue_event(pkg->p_coord_running_cmds, ev);
        begin(pkg, ev, cmd->op);
        return 1;
    }
    PKG_LOG(CL_LOG_ACTION, 3, "Unable to find a command that can be run right now for package %s (%d)\n",
            pm_pkg_name(pkg), (int)pkg->id);
    return 0;
}

int pm_check_and_begin_cmd_yo(yo *element)
{
    int32_t err = pkg_error_of(element);
    if (err != PM_YO_PKG_NOT_FAILED)
        return err;
    pm_package *pkg = pm_find_pkg(package_id_of(element));
    return pkg != nullptr ? pm_check_and_begin_cmd(pkg) : 0;
}

int pkg_node_in_transient_state(pm_package *pkg, pm_command *cmd, uint32_t node_id, int yo_form)
{
    uint32_t node = node_id;
    if (cmd != nullptr && yo_form == 0 && cmd->reply_flag == 1)
        node = pm_cmd_req(cmd).node_id;
    auto busy = [](uint32_t s) {
        return s == P_STARTING || s == P_RECONFIGURE_WAIT || s == P_RECONFIGURING || s == P_HALTING ||
               s == P_FAILING || s == P_HALT_WAIT || s == P_FAIL_WAIT || s == P_START_WAIT;
    };
    if (node != 0)
        return busy(pm_get_node_p_state(pkg, (int32_t)node)) ? 1 : 0;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes))
        if (busy(pm_w(n->node_info[PN_STATE])))
            return 1;
    return 0;
}

int pkg_is_idle_ver2(pm_package *pkg, pm_command *cmd, cl_event *ev)
{
    if (pm_state_is_transitional(pm_w(pkg->p_coord_info[PC_STATE])))
        return 0;
    if (pkg->p_coord_state != P_COORD_NONE)
        return 0;
    int reqs = cl_event_queue_size(pkg->p_coord_pending_reqs);
    if (reqs != 0) {
        PKG_LOG(CL_LOG_ACTION, 3, "p_coord_pending_reqs queue size = %d. \n", reqs);
        return 0;
    }
    if (pkg->online_inquiry == 1) {
        PKG_LOG(CL_LOG_ACTION, 3, "Online inquiry is still in progress.\n");
        return 0;
    }
    if ((pm_global_flags(pkg) & P_TYPE_MASK) == P_MULTI_NODE && cmd->yo_flag == 0 &&
        pkg_node_in_transient_state(pkg, cmd, pm_cmd_req(cmd).node_id, 0))
        return 0;
    int running = cl_event_queue_size(pkg->p_coord_running_cmds);
    if (running != 0) {
        PKG_LOG(CL_LOG_ACTION, 3, "p_coord_running_cmds queue size = %d \n", running);
        return 0;
    }
    if ((cmd->op == PM_CMD_RUN || cmd->op == PM_CMD_HALT) && !pm_cmd_mocking(pkg, cmd, ev)) {
        PKG_LOG(CL_LOG_ACTION, 3, "Command mocking failed. \n");
        return 0;
    }
    if (cmd->op == PM_CMD_RUN)
        pm_site_prefer_manual_flag_op(pkg, 1);
    return 1;
}

// ---- finding, completing and ending

int pkg_command_event_match(cl_event *event, uint32_t cmd_id)
{
    pm_command *cmd = pm_cmd_of(event);
    PKG_LOG(CL_LOG_ACTION, 5, "Comparing the command id = %d with evt cmd id = %d, Command OP = %d.\n", (int)cmd_id,
            (int)cmd->cmd_id, (int)cmd->op);
    if (cmd_id != 0)
        return cmd->cmd_id == cmd_id ? 1 : 0;
    switch (cmd->op) {
    case PM_CMD_RUN:
    case PM_CMD_HALT:
    case PM_CMD_NODE_ENABLE:
    case PM_CMD_SWITCH_ENABLE:
    case PM_CMD_MAINTENANCE: return 1;
    // The commands that an end of the coordinator's own requests never
    // concerns.
    case PM_CMD_RESET_RC:
    case PM_CMD_CLEAR_DETACHED:
    case PM_CMD_RECONFIG_FAILED_CLEAR: return 0;
    default: PM_ABORT("Illegal command op\n");
    }
}

cl_event *pkg_get_pending_cmd(pm_package *pkg, uint32_t cmd_id)
{
    for (cl_event *e = cl_first_event(pkg->p_coord_pending_cmds); e != nullptr; e = cl_next_event(e))
        if (pkg_command_event_match(e, cmd_id))
            return e;
    return nullptr;
}

cl_event *pkg_get_running_cmd(pm_package *pkg, uint32_t cmd_id)
{
    for (cl_event *e = cl_first_event(pkg->p_coord_running_cmds); e != nullptr; e = cl_next_event(e))
        if (pkg_command_event_match(e, cmd_id))
            return e;
    return nullptr;
}

void pkg_complete_command(pm_package *pkg, cl_event *event, int begin_next)
{
    pm_command *cmd = pm_cmd_of(event);
    PKG_LOG(CL_LOG_ACTION, 5, "Looking for command id  = %d. \n", (int)cmd->cmd_id);
    if (pkg != nullptr)
        take_out(pkg, event, cmd->cmd_id);
    if (cmd->reply_flag == 1) {
        uint8_t plain[PM_REPLY_LEN];
        uint8_t *out = plain;
        uint32_t len = PM_REPLY_LEN;
        uint8_t *built = nullptr;
        if (cmd->yo_flag == 1 && cmd->yo_req != nullptr) {
            len = pm_build_reply_yo(&built, event);
            cmd->share->yo_req = nullptr;
            out = built;
        } else if (cmd->yo_flag > 1) {
            PM_ABORT("Failed to identify command event typein package\n");
        }
        if (out == nullptr) {
            // The yo could not be written back (logged): a plain answer.
            pm_build_reply(plain);
            hm_put_be32(plain, EINVAL);
            out = plain;
            len = PM_REPLY_LEN;
        } else if (out == plain) {
            pm_build_reply(plain);
            hm_put_be32(plain, cmd->status);
            hm_put_be32(plain + 20, cmd->detail);
        }
        pm_check_comm_reply(pm_env_now->comm_reply(cmd->msg, out, len));
        hm_free(built);
    }
    if (pkg != nullptr && (pm_global_flags(pkg) & P_TYPE_MASK) == P_FAILOVER_TYPE && cmd->op == PM_CMD_HALT)
        pm_cleanup_env_yo(pkg);
    cl_delete_event(event);
    // Only the coordinator begins commands; after a reformation the queues
    // are flushed.
    if (begin_next == 1 && pkg != nullptr && active_coordinator == 1)
        pm_check_and_begin_cmd(pkg);
}

void pm_cmd_take_out(pm_package *pkg, cl_event *event) { take_out(pkg, event, pm_cmd_of(event)->cmd_id); }

void pm_cmd_yo_copy_done(pm_package *pkg, cl_event *event, uint32_t status, int begin_next)
{
    pm_command *cmd = pm_cmd_of(event);
    PM_ASSERT(cmd->yo_flag == 1 && cmd->yo_req != nullptr);
    yo *e = yo_list_find_by_unsigned_value(packages_of(cmd), "package_id", pkg->id);
    if (e != nullptr) {
        pm_yo_put_int(e, "pkg_error", (int)status);
        pm_yo_put_int(e, "pkg_status", (int)status);
    }
    int left = yo_get_int(cmd->yo_req, "reply_expected") - 1;
    pm_yo_put_int(cmd->yo_req, "reply_expected", left > 0 ? left : 0);
    if (left <= 0) {
        pkg_complete_command(pkg, event, begin_next);
        return;
    }
    take_out(pkg, event, cmd->cmd_id);
    cl_delete_event(event);
    if (begin_next == 1 && active_coordinator == 1)
        pm_check_and_begin_cmd(pkg);
}

void pm_end_cmd(pm_package *pkg, uint32_t cmd_id, uint32_t status, uint32_t detail, uint32_t node_id)
{
    if (pm_reform_state != PM_NONE)
        return;
    if (cmd_id == 0 && cl_event_queue_size(pkg->p_coord_running_cmds) == 0) {
        if (cl_event_queue_size(pkg->p_coord_pending_cmds) != 0 && active_coordinator == 1)
            pm_check_and_begin_cmd(pkg);
        return;
    }
    cl_event *ev = pkg_get_running_cmd(pkg, cmd_id);
    if (ev == nullptr)
        return;
    pm_command *cmd = pm_cmd_of(ev);
    cmd->status = status;
    cmd->detail = detail;
    switch (cmd->op) {
    case PM_CMD_RUN: cmd_run_end(pkg, node_id, ev, status, detail); break;
    case PM_CMD_HALT: cmd_halt_end(pkg, node_id, ev, status, detail); break;
    case PM_CMD_NODE_ENABLE: cmd_n_enabled_end(pkg, ev); break;
    case PM_CMD_SWITCH_ENABLE: cmd_s_enabled_end(pkg, ev, 1); break;
    case PM_CMD_MAINTENANCE: cmd_on_maintenance_end(pkg, ev); break;
    case PM_CMD_CLEAR_DETACHED: cmd_clear_detached_end(pkg, ev); break;
    case PM_CMD_RECONFIG_FAILED_CLEAR: cmd_online_reconfig_failed_clear_end(pkg, ev, 1); break;
    case PM_CMD_RESET_RC: cmd_reset_rc_end(pkg, ev); break;
    default: PM_ABORT("Illegal command op\n");
    }
}

void pm_end_cmd_on_nodes(const cl_comm_msg_t *replies, uint32_t count, pm_package *pkg, uint32_t cmd_id,
                         uint32_t status, uint32_t detail, int per_reply)
{
    for (uint32_t i = 0; i < count; i++) {
        pm_reply r{};
        uint32_t node = replies[i].node_id;
        uint32_t st = status;
        if (pm_reply_decode(replies[i].data, replies[i].data_length, &r) == 0) {
            node = r.node_id;
            if (per_reply == 1)
                st = r.status;
        }
        pm_end_cmd(pkg, cmd_id, st, detail, node);
    }
}

void cmd_flush_coord_cmds_queue(pm_package *pkg, uint32_t status)
{
    PKG_LOG(CL_LOG_ACTION, 2, "Reconfiguration occurred, Flushing the command queues for the package %d.\n",
            (int)pkg->id);
    PKG_LOG(CL_LOG_ACTION, 3, "p_coord_running_cmds queue size = %d \n", cl_event_queue_size(pkg->p_coord_running_cmds));
    flush_queue(pkg, pkg->p_coord_running_cmds, ETXTBSY);
    PKG_LOG(CL_LOG_ACTION, 3, "p_coord_pending_cmds queue size = %d \n", cl_event_queue_size(pkg->p_coord_pending_cmds));
    flush_queue(pkg, pkg->p_coord_pending_cmds, status);
}

void pm_cleanup_env_yo(pm_package *pkg)
{
    for (p_node *n : cf_each<p_node>(pkg->p_nodes))
        if (n->node_env_yo != nullptr)
            yo_delete(&n->node_env_yo);
}

// ---- reset of a service's restart count

void cmd_reset_rc_begin(pm_package *pkg, cl_event *event)
{
    pm_command *cmd = pm_cmd_of(event);
    const char *service = pm_cmd_text(cmd);
    const char *name = pm_pkg_name(pkg);
    bool configured = false;
    for (bc_p_service *s : cf_each<bc_p_service>(pkg->p_config->services))
        if (strncmp(s->service.service_name, service, sizeof s->service.service_name) == 0)
            configured = true;
    uint32_t node = 0;
    uint32_t type = pm_global_flags(pkg) & P_TYPE_MASK;
    if (!configured) {
        PKG_LOG(CL_LOG_ACTION, 1, "Service %s not found in package %s. Unable to reset restart count.\n", service,
                name);
        cmd->status = ESRCH;
    } else if (type != P_FAILOVER_TYPE) {
        node = pm_cmd_req(cmd).node_id;
        if (pm_get_node_p_state(pkg, (int32_t)node) != P_RUNNING) {
            PKG_LOG(CL_LOG_ACTION, 1,
                    "Unable to reset restart count for service %s. Package %s is not running on node_id %d.\n", service,
                    name, (int)node);
            cmd->status = EACCES;
        }
    } else {
        int32_t owner = (int32_t)pm_w(pkg->p_coord_info[PC_OWNER]);
        if (owner == -1 || pm_w(pkg->p_coord_info[PC_STATE]) != P_RUNNING) {
            PKG_LOG(CL_LOG_ACTION, 1, "Unable to reset restart count for service %s. Package %s is not running.\n",
                    service, name);
            cmd->status = EACCES;
        }
        node = (uint32_t)owner;
    }
    if (cmd->status == 0) {
        int rc = reset_rc_request_ver2(pkg, service, node, cmd->cmd_id);
        if (rc == 0)
            return;
        PKG_LOG(CL_LOG_ACTION, 1, "Could not send reset_rc_request successfully. \n");
        cmd->status = (uint32_t)rc;
    }
    pkg_complete_command(pkg, event, 1);
}

void cmd_reset_rc_end(pm_package *pkg, cl_event *event)
{
    pm_command *cmd = pm_cmd_of(event);
    if (cmd->status == 0 && active_coordinator == 1) {
        PKG_LOG(CL_LOG_ACTION, 0, "Reset restart count for package %s.\n", pm_pkg_name(pkg));
    } else if (cmd->status == 0 || cmd->status == ETXTBSY) {
        cmd->status = ETXTBSY;
        PKG_LOG(CL_LOG_ACTION, 0, "Unable to reset resource count for package %s now. The cluster is reconfiguring.\n",
                pm_pkg_name(pkg));
    }
    pkg_complete_command(pkg, event, 1);
}
