// The command server's front: the queue and its handler, the checks every
// command's request passes (length, version, privilege, node, package),
// the yo form of the parallel package requests, and the keys of requests
// that wait.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cmdsrv/cs_private.h"
#include "gmsg/gmsg.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo_text.h"

const cs_env *cs_env_now = &cs_default_env;
void (*cs_local_event_fn)(cl_event *event) = nullptr;
int (*cs_fr_manual_dump_hook)(const char *path, void *key) = nullptr;

namespace {

cl_event_queue *cmdsrv_queue = nullptr;
uint32_t cs_cmd_id = 0;
uint64_t next_serial = 1;
std::map<uint64_t, cmdsrv_key *> keys;

const uint32_t cs_full_admin_ops[] = {6, 7, 15, 16, 17, 18, 19, 20, 21, 32};
const uint32_t cs_pkg_admin_ops[] = {0, 1, 2, 3, 4, 34, 35, 5, 22, 23, 24, 29, 30, 31, 33, 36, 37};
// A dump makes the daemon write where the requester says: root only, so
// the dump request is in no table.
const uint32_t cs_unprivileged_ops[] = {12, 25};

template <size_t N> bool in_table(const uint32_t (&t)[N], uint32_t op)
{
    for (uint32_t v : t)
        if (v == op)
            return true;
    return false;
}

bool audited_op(uint32_t op)
{
    return op <= 5 || op == 29 || op == 30 || op == 31 || op == 33;
}

// The port's host name, or this node's for a Unix-socket port; cut at the
// first '.'. 0 or the error of the host-name call.
int cs_get_hostname_strip_domain_name(const cs_request *req, char out[CS_HOST_MAX + 1])
{
    if (strcmp(req->host, "localhost") == 0) {
        char buf[256] = {};
        int rc = cs_env_now->hostname(buf, sizeof buf);
        if (rc != 0) {
            CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Error with gethostname: %s.\n", strerror(rc));
            return rc;
        }
        snprintf(out, CS_HOST_MAX + 1, "%s", buf);
    } else {
        snprintf(out, CS_HOST_MAX + 1, "%s", req->host);
    }
    char *dot = strchr(out, '.');
    if (dot != nullptr)
        *dot = '\0';
    return 0;
}

bool cs_check_user_privilege(const cs_request *req, const char *host, const char *pkg, uint32_t op)
{
    int priv = cs_env_now->privilege(req->user, host, pkg);
    CSV_LOG(CL_LOG_ACTION, 3, "User %s from node %s has privilege %d\n", req->user, host, priv);
    if (cs_user_has_privilege(op, priv))
        return true;
    CSV_LOG(CL_LOG_EVENT, 0,
            "WARNING: User %s from node %s does not have %s privileges on this cluster.  Denying Access.\n",
            req->user, host, cs_get_priv_name(op));
    return false;
}

struct pkg_check {
    const cs_request *req;
    const char *host;
    uint32_t op;
    int passed;
};

void check_one_package(yo *map, void *arg)
{
    auto *c = static_cast<pkg_check *>(arg);
    if (!yo_is_map(map))
        return;
    const char *name = yo_get_string(map, "package_name");
    if (cs_check_user_privilege(c->req, c->host, name != nullptr ? name : "", c->op))
        c->passed++;
    else
        yo_set_int(map, "pkg_error", 1);
}

void cs_local_yo_msg(cs_request *&req, const cs_hdr &h)
{
    char host[CS_HOST_MAX + 1];
    int rc = cs_get_hostname_strip_domain_name(req, host);
    if (rc != 0) {
        cs_local_ack_and_free(req, GENERAL_ACK, uint32_t(rc));
        return;
    }
    uint64_t end = uint64_t(h.data_offset) + h.data_length;
    if (h.data_length == 0 || end >= req->length || req->data[end] != 0) {
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "command server message corrupt: String overflows data region.\n");
        cs_local_ack_and_free(req, GENERAL_ACK, CS_CORRUPT);
        return;
    }
    const char *text = reinterpret_cast<const char *>(req->data + h.data_offset);
    yo *tree = yo_unserialize(text, h.data_length);
    if (tree == nullptr) {
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read an incoming %s message (%s).\n", cs_op_name(h.op),
                strerror(EINVAL));
        cs_local_ack_and_free(req, GENERAL_ACK, EINVAL);
        return;
    }
    pkg_check check{req, host, h.op, 0};
    yo *list = yo_is_map(tree) ? yo_map_get(tree, "packages") : nullptr;
    if (list != nullptr && yo_is_list(list))
        yo_list_each(list, check_one_package, &check);
    if (check.passed == 0) {
        yo_delete(&tree);
        cs_local_ack_and_free(req, GENERAL_ACK, 1);
        return;
    }
    if (h.op < PKG_PARALLEL_START_REQ || h.op > PKG_PARALLEL_RECONFIG_FAILED_CLEAR_REQ) {
        yo_delete(&tree);
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "%s (%d) is an invalid type of request message.\n", cs_op_name(h.op),
                int(h.op));
        cs_local_ack_and_free(req, BAD_OP_TYPE_ACK, 0);
        return;
    }
    if (h.version > 1) {
        const char *audit = yo_get_string(tree, "audit_msg");
        if (audit != nullptr && audit[0] != '\0')
            cs_log_audit_text(audit);
    }
    CSV_LOG(CL_LOG_ACTION, 3, "Received a %s message.\n", cs_op_name(h.op));
    cs_next_cmd_id();
    size_t len = 0;
    char *out = yo_serialize(tree, &len);
    yo_delete(&tree);
    if (out == nullptr) {
        cs_local_ack_and_free(req, GENERAL_ACK, EINVAL);
        return;
    }
    std::string copy(out);
    hm_free(out);
    cs_pkg_request_ver2(req, h.op, copy.c_str());
}

void dispatch(cs_request *&req, const cs_hdr &h, const cs_data &d, uint32_t node_id, uint32_t package_id)
{
    switch (h.op) {
    case PKG_SW_ENABLE_REQ:
    case PKG_SW_DISABLE_REQ:
    case PKG_NODE_ENABLE_REQ:
    case PKG_NODE_DISABLE_REQ:
    case PKG_START_REQ:
    case PKG_HALT_REQ:
    case PKG_RELOCATE_REQ:
    case PKG_MAINTENANCE_ON_REQ:
    case PKG_MAINTENANCE_OFF_REQ:
        if (d.environment[0] != '\0')
            CSV_LOG(CL_LOG_ACTION, 3, "environment variable(s) %s.\n", d.environment);
        cs_pkg_request(req, node_id, package_id, h.op, 0, d.environment);
        break;
    case PKG_RESET_RC_REQ:
        cs_pkg_request(req, node_id, package_id, h.op, 0, d.service_name);
        break;
    case PKG_CLEAR_DETACHED_REQ:
        cs_pkg_request(req, node_id, package_id, h.op, h.result, "");
        break;
    case NODE_DISABLE_REQ:
    case NODE_DISABLE_FORCE_REQ:
    case NODE_DISABLE_DETACH_REQ:
        cs_daemon_halt(req, node_id, h.op);
        break;
    case GET_HEALTH_REQ:
        cs_get_health(req, node_id, d.status_name, d.status_type);
        break;
    case SET_SAFETY_REQ:
        cs_safety_time_cmd(req, d.safety_state);
        break;
    case AUDIT_MSG_REQ:
        cs_audit_msg_req(req, node_id, h.op);
        break;
    case FR_DUMP_REQ:
        cs_fr_manual_dump(req, d.daemon_id, d.dump_file);
        break;
    default:
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "%s (%d) is an invalid type of request message.\n", cs_op_name(h.op),
                int(h.op));
        cs_local_ack_and_free(req, BAD_OP_TYPE_ACK, 0);
    }
}

void free_timer_event(void *p)
{
    auto *t = static_cast<cl_timer2_event *>(p);
    if (t != nullptr)
        hm_free(t->name);
    hm_free(t);
}

void cmdsrv_reply_event_handler(cl_event *event)
{
    auto *r = static_cast<cl_comm_replies *>(cl_get_event(event));
    cmdsrv_key *key = r != nullptr ? cs_key_find(r->key) : nullptr;
    if (key == nullptr) {
        // The request was answered already (its node left the membership
        // before the reply came, or the server stopped): nothing waits.
        CSV_LOG(CL_LOG_ACTION, 2, "Dropping a reply for a request that was answered already.\n");
        cl_delete_event(event);
        return;
    }
    CSV_LOG(CL_LOG_ACTION, 5, " key type is %s\n", cs_key_type_name(key->type));
    switch (key->type) {
    case CS_PKG_KEY: cs_pkg_reply(event); break;
    case CS_HALT_KEY: cs_daemon_halt_reply(event, key); break;
    case CS_STATUS_KEY: cs_get_health_reply(event, key); break;
    case CS_AUDIT_KEY: cs_reply_audit_msg(event, key); break;
    default:
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid command server event key %d\n", key->type);
        cl_delete_event(event);
        CL_CABORT(CL_MOD_CSV, "Invalid remote reply key type.\n");
    }
}

void cmdsrv_timer_event_handler(cl_event *event)
{
    auto *t = static_cast<cl_timer2_event *>(cl_get_event(event));
    const char *name = t != nullptr && t->name != nullptr ? t->name : "";
    CSV_LOG(CL_LOG_ACTION, 5, "Handling %s timer event\n", name);
    if (strcmp(name, CS_HALT_DELAY_TIMER) == 0) {
        cl_delete_event(event);
        cs_shutdown_complete();
        return;
    }
    cmdsrv_key *key = cs_key_find(t != nullptr ? t->user_data : nullptr);
    if (key == nullptr) {
        // The name lives in the event: logged before the event goes.
        CSV_LOG(CL_LOG_ACTION, 2, "Dropping the %s timer of a request that was answered already.\n", name);
        cl_delete_event(event);
        return;
    }
    cl_delete_event(event);
    CSV_LOG(CL_LOG_ACTION, 5, " key type is %s\n", cs_key_type_name(key->type));
    switch (key->type) {
    case CS_PKG_KEY: cs_pkg_timeout(key); break;
    case CS_HALT_KEY: cs_daemon_halt_timeout(key); break;
    default:
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid command server event key %d\n", key->type);
        CL_CABORT(CL_MOD_CSV, "Invalid timer key type.\n");
    }
}

} // namespace

// ---- keys

cmdsrv_key *alloc_cmdsrv_key(int type, cs_request *req, uint32_t node_id, uint32_t op)
{
    auto *k = new cmdsrv_key{};
    k->serial = next_serial++;
    k->type = type;
    k->req = req;
    k->node_id = node_id;
    k->op = op;
    k->cmd_id = cs_cmd_id;
    keys[k->serial] = k;
    return k;
}

void destroy_cmdsrv_key(cmdsrv_key *key)
{
    if (key == nullptr)
        return;
    keys.erase(key->serial);
    if (key->req != nullptr) {
        key->req->release(key->req->origin);
        delete key->req;
    }
    delete key;
}

void *cs_key_handle(const cmdsrv_key *key)
{
    return reinterpret_cast<void *>(uintptr_t(key->serial));
}

cmdsrv_key *cs_key_find(void *handle)
{
    auto it = keys.find(uint64_t(reinterpret_cast<uintptr_t>(handle)));
    return it == keys.end() ? nullptr : it->second;
}

uint32_t cs_next_cmd_id(void)
{
    if (++cs_cmd_id == 0)
        cs_cmd_id = 1;
    return cs_cmd_id;
}

size_t cs_keys_alive(void) { return keys.size(); }
uint32_t cs_cmd_id_value(void) { return cs_cmd_id; }

// ---- answers

void cs_handle_lcomm_error(int result)
{
    if (result == ENOTCONN)
        CSV_LOG(CL_LOG_ACTION, 2,
                "Unable to send local reply message to command. The command had already terminated.\n");
    else
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to send local reply message to command.\n");
}

void cs_answer_and_free(cs_request *&req, const void *data, uint32_t length)
{
    int rc = req->reply(req->origin, data, length);
    if (rc == ENOTCONN)
        CSV_LOG(CL_LOG_ACTION, 2,
                "Unable to send local reply message to command. The command had already terminated.\n");
    else if (rc != 0)
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to send local reply message to command.\n");
    req->release(req->origin);
    delete req;
    req = nullptr;
}

void cs_build_reply(uint8_t out[CS_HDR_LEN], uint32_t op, uint32_t result, uint32_t style)
{
    cs_build_hdr(out, op, result, 0, 0, 0);
    cs_set_msg_style(out, style);
}

void cs_local_ack_and_free(cs_request *&req, uint32_t op, uint32_t result)
{
    uint32_t style = 0;
    if (req->length >= CS_HDR_LEN && hm_get_be32(req->data + 4) > 3)
        style = hm_get_be32(req->data + 36);
    uint8_t out[CS_HDR_LEN];
    cs_build_reply(out, op, result, style);
    cs_answer_and_free(req, out, CS_HDR_LEN);
}

void cs_log_audit_text(const char *text)
{
    // Item 24 holds 255 characters; a yo form's text may be longer and is
    // cut in the log.
    char escaped[4 * CS_AUDIT_MAX * 4];
    cs_escape_text(text, escaped, sizeof escaped);
    CSV_LOG(CL_LOG_ACTION, 0, "%s\n", escaped);
}

void cs_escape_text(const char *text, char *out, size_t out_size)
{
    size_t o = 0;
    if (out_size == 0)
        return;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
        char esc[8];
        int n;
        switch (*p) {
        case '\n': n = snprintf(esc, sizeof esc, "\\n"); break;
        case '\r': n = snprintf(esc, sizeof esc, "\\r"); break;
        case '\t': n = snprintf(esc, sizeof esc, "\\t"); break;
        case '\\': n = snprintf(esc, sizeof esc, "\\\\"); break;
        default:
            if (*p < 0x20 || *p == 0x7f)
                n = snprintf(esc, sizeof esc, "\\x%02x", *p);
            else {
                esc[0] = char(*p);
                esc[1] = '\0';
                n = 1;
            }
        }
        if (o + size_t(n) >= out_size)
            break;
        memcpy(out + o, esc, size_t(n));
        o += size_t(n);
    }
    out[o] = '\0';
}

// ---- names and privileges

const char *cs_key_type_name(int type)
{
    switch (type) {
    case CS_PKG_KEY: return "PACKAGE";
    case CS_HALT_KEY: return "DAEMON_HALT";
    case CS_STATUS_KEY: return "GET_STATUS";
    case CS_AUDIT_KEY: return "AUDIT_MSG";
    case CS_FR_DUMP_KEY: return "FR_DUMP";
    default: return "UNKNOWN";
    }
}

const char *cs_get_priv_name(uint32_t op)
{
    if (in_table(cs_full_admin_ops, op))
        return "administrative";
    if (in_table(cs_pkg_admin_ops, op))
        return "package administrative";
    if (in_table(cs_unprivileged_ops, op))
        return "monitor";
    return "root";
}

int cs_user_has_privilege(uint32_t op, int priv)
{
    if (in_table(cs_full_admin_ops, op) && priv >= CS_PRIV_FULL_ADMIN) {
        CSV_LOG(CL_LOG_ACTION, 3, "op %d is full admin command and the user's privilege level is %d\n", int(op), priv);
        return 1;
    }
    if (in_table(cs_pkg_admin_ops, op) && priv >= CS_PRIV_PKG_ADMIN) {
        CSV_LOG(CL_LOG_ACTION, 3, "op %d is pkg admin command and the user's privilege level is %d\n", int(op), priv);
        return 1;
    }
    if (in_table(cs_unprivileged_ops, op) && priv >= CS_PRIV_MONITOR) {
        CSV_LOG(CL_LOG_ACTION, 3, "op %d is un-privileged and the user's privilege level is %d\n", int(op), priv);
        return 1;
    }
    if (priv == CS_PRIV_ROOT) {
        CSV_LOG(CL_LOG_ACTION, 3, "The user has root privileges, so he can do any command.\n");
        return 1;
    }
    return 0;
}

// ---- the module

void cs_set_env(const cs_env *env)
{
    cs_env_now = env != nullptr ? env : &cs_default_env;
}

cl_event_queue *cs_queue(void) { return cmdsrv_queue; }

int cs_create_queue(void)
{
    cmdsrv_queue = cl_create_event_queue("Command server", cmdsrv_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (cmdsrv_queue == nullptr) {
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to create the command server event queue (%s).\n",
                strerror(errno));
        return 1;
    }
    return 0;
}

int cs_start(void)
{
    if (cs_create_queue() != 0)
        return 1;
    int rc = cl_comm_bind_e(1, CS_REMOTE_PORT, cmdsrv_queue);
    if (rc != 0) {
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to start the command server function.\n");
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to connect to the remote communication services.\n");
        return rc;
    }
    return 0;
}

void cs_stop(void)
{
    while (!keys.empty())
        destroy_cmdsrv_key(keys.begin()->second);
    cs_node_reset();
    if (cmdsrv_queue != nullptr)
        cl_delete_event_queue(cmdsrv_queue);
    cmdsrv_queue = nullptr;
    cs_cmd_id = 0;
}

void cmdsrv_event_handler(cl_event *event)
{
    int type = cl_get_event_type(event);
    const char *tname = cl_get_event_type_name(event);
    CSV_LOG(CL_LOG_ACTION, 5, "Received %s\n", tname != nullptr ? tname : "?");
    switch (type) {
    case CL_LOCAL_MSG_EVENT:
        if (cs_local_event_fn == nullptr)
            break;
        cs_local_event_fn(event);
        return;
    case CL_REMOTE_MSG_EVENT: {
        auto *m = static_cast<cl_comm_msg_t *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        cl_delete_event(event);
        cs_remote_msg(m);
        return;
    }
    case CL_REMOTE_REPLY_EVENT: cmdsrv_reply_event_handler(event); return;
    case CL_TIMER2_EVENT: cmdsrv_timer_event_handler(event); return;
    case CL_STATUS_EVENT: cs_daemon_halt_status(event); return;
    default: break;
    }
    CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid command server event type %d (%s)\n", type,
            tname != nullptr ? tname : "?");
    cl_delete_event(event);
    CL_CABORT(CL_MOD_CSV, "Invalid command server event type.\n");
}

// Used by tests to hand a timer's pop to the handler as the timer service
// would: the event owns a copy of the name.
cl_event *cs_make_timer_event(const char *name, int32_t index, void *data);
cl_event *cs_make_timer_event(const char *name, int32_t index, void *data)
{
    auto *t = static_cast<cl_timer2_event *>(hm_alloc(sizeof(cl_timer2_event)));
    size_t n = strlen(name) + 1;
    t->name = static_cast<char *>(hm_alloc(n));
    memcpy(t->name, name, n);
    t->index = index;
    t->lateness = 0;
    t->user_data = data;
    return cl_create_event(CL_TIMER2_EVENT, t, free_timer_event);
}

void cs_local_request(cs_request *req)
{
    if (req->length < CS_HDR_LEN) {
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "command server request of %u bytes is shorter than its %d-byte header\n", req->length, CS_HDR_LEN);
        cs_local_ack_and_free(req, GENERAL_ACK, CS_CORRUPT);
        return;
    }
    uint32_t op = hm_get_be32(req->data);
    uint32_t min_version = hm_get_be32(req->data + 8);
    if (min_version > CS_VERSION) {
        CSV_LOG(CL_LOG_ACTION, 2, "Received %s message with incompatible version (min_version = %d).\n",
                cs_op_name(op), int(min_version));
        cs_local_ack_and_free(req, WRONG_VERSION_ACK, 0);
        return;
    }
    cs_hdr h;
    if (cs_read_hdr(req->data, req->length, &h) != 0 || (h.data_length != 0 && h.data_offset < CS_HDR_LEN)) {
        uint64_t need = uint64_t(hm_get_be32(req->data + 28)) + hm_get_be32(req->data + 32);
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "command server request message truncated, got %d out of %llu bytes\n",
                int(req->length), (unsigned long long)need);
        cs_local_ack_and_free(req, GENERAL_ACK, CS_CORRUPT);
        return;
    }
    if (h.version > 3 && h.msg_style == CS_STYLE_YO) {
        cs_local_yo_msg(req, h);
        return;
    }
    auto d = std::make_unique<cs_data>();
    int rc = cs_unpack_msg(req->data, req->length, d.get(), nullptr);
    if (rc != 0) {
        CSV_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read an incoming %s message (%s).\n", cs_op_name(op),
                strerror(rc));
        cs_local_ack_and_free(req, GENERAL_ACK, uint32_t(rc));
        return;
    }
    char host[CS_HOST_MAX + 1];
    rc = cs_get_hostname_strip_domain_name(req, host);
    if (rc != 0) {
        cs_local_ack_and_free(req, GENERAL_ACK, uint32_t(rc));
        return;
    }
    if (!cs_check_user_privilege(req, host, d->pkg_name, op)) {
        cs_local_ack_and_free(req, GENERAL_ACK, 1);
        return;
    }
    if (audited_op(op) && h.version > 1 && d->audit_msg[0] != '\0')
        cs_log_audit_text(d->audit_msg);
    if (op != GET_HEALTH_REQ)
        CSV_LOG(CL_LOG_ACTION, 3, "Received a %s message.\n", cs_op_name(op));
    uint32_t node_id = cs_env_now->local_node_id();
    if (d->node_name[0] != '\0') {
        rc = cs_env_now->node_id(d->node_name, &node_id);
        if (rc != 0) {
            if (rc == ENOENT)
                CSV_LOG(CL_LOG_ACTION, 2, "Unable to look up node %s.\n", d->node_name);
            else
                CSV_LOG(CL_LOG_ACTION, 2, "Unable to get local cluster info.\n");
            cs_local_ack_and_free(req, GENERAL_ACK, ENOENT);
            return;
        }
        CSV_LOG(CL_LOG_ACTION, 5, "The node id is (%d) for node (%s).\n", int(node_id), d->node_name);
    }
    uint32_t package_id = 0;
    if (d->pkg_name[0] != '\0') {
        if (cs_env_now->package_id(d->pkg_name, &package_id) != 0 || package_id == 0) {
            CSV_LOG(CL_LOG_ACTION, 2, "Unable to lookup package %s.\n", d->pkg_name);
            cs_local_ack_and_free(req, GENERAL_ACK, ENOENT);
            return;
        }
        CSV_LOG(CL_LOG_ACTION, 5, "The package id is (%d) for the (%s) package.\n", int(package_id), d->pkg_name);
    }
    cs_next_cmd_id();
    dispatch(req, h, *d, node_id, package_id);
}
