// Status database callbacks (see cl_sdb_client.h): the registration list,
// registering and removing with the daemon, and delivering notifications.
//
// The daemon keeps one registration per client, node, type, name (or all
// names) and priority; several local registrations may share it, so only
// the first one is sent and only the removal of the last one is. Delivery
// walks the list in order; a client function may remove registrations,
// so the walk works on a snapshot and re-checks membership after any
// removal (O(n) per check, paid only when a callback removed something).
// A registration removed while its own function runs is only marked and
// goes when the function returns.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "sdbapi/cl_sdb_client.h"
#include "sdbapi/cl_sdb_private.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

cl_list cl_sdb_cb_info = {nullptr, nullptr, 0};

namespace {

uint64_t removals = 0;

bool same_name(const char *a, const char *b)
{
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

bool listed(sdb_callback_info *info)
{
    for (cl_list_node *n = cl_sdb_cb_info.first; n != nullptr; n = n->next)
        if (reinterpret_cast<sdb_callback_info *>(n) == info)
            return true;
    return false;
}

sdb_name_seen *find_seen(sdb_callback_info *info, const char *name)
{
    for (cl_list_node *n = info->names.first; n != nullptr; n = n->next) {
        auto *s = reinterpret_cast<sdb_name_seen *>(n);
        if (strcmp(s->name, name) == 0)
            return s;
    }
    return nullptr;
}

void free_seen(cl_list *names, sdb_name_seen *s)
{
    cl_list_remove(names, s);
    hm_free(s->name);
    hm_free(s);
}

const char *or_null(const char *s)
{
    return s ? s : "(null)";
}

void free_record(cl_sdb_callback *cb)
{
    if (cb == nullptr)
        return;
    hm_free(cb->name);
    hm_free(cb->value);
    cl_local_cl_free(&cb->msg);
    hm_free(cb);
}

// The current-layout callback message of a delivery, its fields read once
// and checked against the bytes received.
struct Notice {
    uint32_t version, flags, type, priority, sequence, change_time;
    const char *name;
    const uint8_t *value;
    uint32_t value_len;
};

bool decode_notice(const lcomm_msg *msg, Notice *n)
{
    const void *m = msg->data;
    uint32_t len = msg->data_length;
    n->version = sdbapi_word(m, len, SDBAPI_OFF_VERSION);
    bool extra = n->version >= SDBAPI_CB_EXTRA_VERSION;
    // Words up to the priority always exist; sequence and time from
    // version 3 on.
    if (len < (extra ? SDBAPI_CB_MSG_LEN : 48) ||
        !sdbapi_text(m, len, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH, &n->name) ||
        n->name == nullptr || !sdbapi_part(m, len, 36, 40, &n->value, &n->value_len)) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_STA,
                "Dropped a status callback message of %u bytes from node %u: name or value "
                "outside the message\n",
                len, msg->node_id);
        return false;
    }
    n->flags = extra ? sdbapi_word(m, len, SDBAPI_OFF_FLAGS) : 0;
    n->type = sdbapi_word(m, len, SDBAPI_OFF_TYPE);
    n->priority = sdbapi_word(m, len, 44);
    n->sequence = extra ? sdbapi_word(m, len, 52) : 0;
    n->change_time = extra ? sdbapi_word(m, len, 56) : 0;
    return true;
}

void sync_cb_reply(lcomm_msg *msg)
{
    uint32_t len = msg->data_length;
    uint32_t version = sdbapi_word(msg->data, len, SDBAPI_OFF_VERSION);
    if (version < SDBAPI_CB_EXTRA_VERSION ||
        (sdbapi_word(msg->data, len, SDBAPI_OFF_FLAGS) & SDBAPI_FLAG_INITIAL_VALUE))
        return;
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA, "Replying to callback msg %p\n",
            static_cast<void *>(msg));
    int fd = -1;
    int rc = cl_com_open_target(nullptr, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, nullptr);
    if (rc != 0) {
        int err = errno;
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA,
                "Could not open CL_COM_ONLINE_TARGET %d: %s(%d)\n", rc, strerror(err), err);
        return;
    }
    // CB_DONE is the bare header with the client id and zero elsewhere
    // after the version words.
    std::vector<uint8_t> done = sdbapi_encode_bare(SDBAPI_CB_DONE, sdbp::client(), 0);
    if (cl_local_cl_reply(fd, msg, done.data(), static_cast<uint32_t>(done.size()), nullptr) != 0)
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA,
                "Could not reply to synchronous status callback: %s\n", strerror(errno));
    cl_com_close_target(nullptr, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, nullptr);
}

} // namespace

// ---- registration list

sdb_callback_info *cl_sdb_find_callbk_info(uint32_t node_id, uint32_t type, const char *name,
                                           cl_sdb_callback_fn fn, int target_fd,
                                           uint32_t priority)
{
    for (cl_list_node *n = cl_sdb_cb_info.first; n != nullptr; n = n->next) {
        auto *i = reinterpret_cast<sdb_callback_info *>(n);
        if (i->node_id == node_id && i->type == type && i->func == fn && i->target_fd == target_fd &&
            i->sdb_priority == priority && same_name(i->name, name))
            return i;
    }
    return nullptr;
}

int cl_sdb_get_num_callbks(uint32_t node_id, uint32_t type, const char *name, uint32_t priority,
                           uint32_t flags)
{
    int count = 0;
    bool all = flags & CL_SDB_CB_ALL_NAMES;
    for (cl_list_node *n = cl_sdb_cb_info.first; n != nullptr; n = n->next) {
        auto *i = reinterpret_cast<sdb_callback_info *>(n);
        if (i->node_id == node_id && i->type == type && i->sdb_priority == priority &&
            same_name(i->name, name) && ((i->flags & SDB_CB_ALL_NAMES) != 0) == all)
            count++;
    }
    return count;
}

int cl_sdb_find_inconsistency(uint32_t node_id, uint32_t type, const char *name,
                              uint32_t priority, uint32_t flags)
{
    bool asks_all = (flags & CL_SDB_CB_ALL_NAMES) || name == nullptr;
    for (cl_list_node *n = cl_sdb_cb_info.first; n != nullptr; n = n->next) {
        auto *i = reinterpret_cast<sdb_callback_info *>(n);
        if (i->node_id != node_id || i->type != type || i->sdb_priority != priority)
            continue;
        bool is_all = i->name == nullptr || (i->flags & SDB_CB_ALL_NAMES);
        if (is_all != asks_all)
            return 1;
    }
    return 0;
}

void cl_sdb_delete_callbk_info(sdb_callback_info *info)
{
    if (info == nullptr)
        return;
    while (auto *s = static_cast<sdb_name_seen *>(cl_list_dequeue(&info->names))) {
        hm_free(s->name);
        hm_free(s);
    }
    hm_free(info->name);
    cl_list_remove(&cl_sdb_cb_info, info);
    hm_free(info);
    removals++;
}

// ---- registering

namespace {

// The caller checks of both registrations: priority 0 takes the generic
// client name and skips them.
bool registration_allowed(cl_com_handle *h, uint32_t type, const char *name, uint32_t priority,
                          const char **client_name, uint32_t flags)
{
    if (priority == 0) {
        *client_name = CL_SDB_GENERIC_CLIENT;
        return true;
    }
    const char *c = *client_name;
    return cl_com_is_local_node(h) && priority <= SDBAPI_PRIORITY_MAX && c != nullptr && c[0] != 0 &&
           strlen(c) <= SDBAPI_NAME_MAX &&
           cl_sdb_get_num_callbks(cl_com_see_node_id(h), type, name, priority, flags) == 0;
}

} // namespace

int cl_sdb_set_callback(cl_com_handle *h, uint32_t type, const char *name, cl_sdb_callback_fn fn,
                        void *key, uint32_t priority, const char *client_name, int *target_fd,
                        uint32_t flags)
{
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA,
            "cl_sdb_set_callback: type %d name %s func %p key %p prio %u cli %s flags 0x%x\n",
            static_cast<int>(type), or_null(name), reinterpret_cast<void *>(fn), key, priority,
            or_null(client_name), flags);
    if (!registration_allowed(h, type, name, priority, &client_name, flags))
        return EINVAL;
    return cl_sdb_private_set_callback(h, type, name, fn, key, priority, 0, client_name, target_fd,
                                       flags);
}

int cl_sdb_set_sync_callback(cl_com_handle *h, uint32_t type, const char *name,
                             cl_sdb_callback_fn fn, void *key, uint32_t priority,
                             uint32_t timeout_s, const char *client_name, uint32_t flags)
{
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA,
            "cl_sdb_set_sync_callback: type %d name %s func %p key %p prio %u to %u cli %s flags 0x%x\n",
            static_cast<int>(type), or_null(name), reinterpret_cast<void *>(fn), key, priority,
            timeout_s, or_null(client_name), flags);
    if (timeout_s < 1 || timeout_s > SDBAPI_SYNC_TIMEOUT_MAX || (flags & CL_SDB_CB_OWN_CONNECTION))
        return EINVAL;
    if (!registration_allowed(h, type, name, priority, &client_name, flags))
        return EINVAL;
    return cl_sdb_private_set_callback(h, type, name, fn, key, priority, timeout_s, client_name,
                                       nullptr, flags);
}

int cl_sdb_private_set_callback(cl_com_handle *h, uint32_t type, const char *name,
                                cl_sdb_callback_fn fn, void *key, uint32_t priority,
                                uint32_t timeout_s, const char *client_name, int *target_fd,
                                uint32_t flags)
{
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA,
            "cl_sdb_private_set_callback: type %d name %s func %p key %p prio %u to %u cli %s flags 0x%x\n",
            static_cast<int>(type), or_null(name), reinterpret_cast<void *>(fn), key, priority,
            timeout_s, or_null(client_name), flags);
    if (sdbp::ensure_init() != 0)
        return CL_SDB_E_INIT;
    bool all = flags & CL_SDB_CB_ALL_NAMES;
    bool own = flags & CL_SDB_CB_OWN_CONNECTION;
    if (type < ST_MIN_TYPE || type > ST_MAX_TYPE || fn == nullptr || client_name == nullptr ||
        (!all && (name == nullptr || name[0] == 0 || strlen(name) > SDBAPI_NAME_MAX)))
        return CL_SDB_E_PARAM;
    if (all)
        name = nullptr; // an all-names registration carries no name
    uint32_t node_id = cl_com_see_node_id(h);
    // Calls the callers never make get a refusal, not a guess: no node id
    // outside the offline target, an own connection without a place for
    // its descriptor, one name mixed with all names.
    if ((node_id == 0 && !cl_com_on_offline_target()) || (own && target_fd == nullptr))
        return CL_SDB_E_PARAM;
    if (!own) {
        if (cl_sdb_find_callbk_info(node_id, type, name, fn, -1, priority) != nullptr)
            return CL_SDB_E_EXISTS;
    }
    if (cl_sdb_find_inconsistency(node_id, type, name, priority, flags))
        return CL_SDB_E_PARAM;

    auto *info = static_cast<sdb_callback_info *>(cl_list_add(&cl_sdb_cb_info, sizeof(sdb_callback_info)));
    info->node_id = node_id;
    info->type = type;
    info->name = name ? hm_strdup(name) : nullptr;
    info->func = fn;
    info->target_fd = -1;
    info->key = key;
    info->flags = static_cast<uint8_t>(((flags & CL_SDB_CB_INITIAL_VALUE) ? SDB_CB_INITIAL_VALUE : 0) |
                                       (all ? SDB_CB_ALL_NAMES : 0));
    info->sdb_priority = priority;
    cl_list_init(&info->names);
    info->sync_timeout = static_cast<int>(timeout_s);

    if (!own && cl_sdb_get_num_callbks(node_id, type, name, priority, flags) > 1)
        return 0; // the daemon knows this interest already

    uint32_t hflags = ((flags & CL_SDB_CB_INITIAL_VALUE) ? SDBAPI_FLAG_INITIAL_VALUE : 0) |
                      (all ? SDBAPI_FLAG_ALL_NAMES : 0);
    std::vector<uint8_t> msg = sdbapi_encode_set_cb_req(sdbp::client(), hflags, type, name, priority,
                                                        timeout_s, client_name);
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA, "Sending set callback req: prio %u to %u client %s\n",
            priority, timeout_s, client_name);
    int fd = -1;
    int rc = sdbp::request(h, msg, own ? CL_COM_NEW_CONNECTION : 0, own ? &fd : nullptr, nullptr);
    if (rc != 0) {
        cl_sdb_delete_callbk_info(info);
        return rc;
    }
    if (own) {
        info->target_fd = fd;
        *target_fd = fd;
    }
    return 0;
}

// ---- removing

int cl_sdb_private_delete_callback(cl_com_handle *h, uint32_t type, const char *name,
                                   cl_sdb_callback_fn fn, int local_only, uint32_t priority,
                                   int target_fd, uint32_t flags)
{
    if (sdbp::ensure_init() != 0)
        return CL_SDB_E_INIT;
    bool all = flags & CL_SDB_CB_ALL_NAMES;
    if (type < ST_MIN_TYPE || type > ST_MAX_TYPE ||
        (!all && (name == nullptr || name[0] == 0 || strlen(name) > SDBAPI_NAME_MAX)))
        return CL_SDB_E_PARAM;
    if (all)
        name = nullptr;
    uint32_t node_id = cl_com_see_node_id(h);
    sdb_callback_info *info = cl_sdb_find_callbk_info(node_id, type, name, fn, target_fd, priority);
    if (info == nullptr)
        return CL_SDB_E_NO_CALLBACK;
    if (info->flags & SDB_CB_RUNNING)
        info->flags |= SDB_CB_DELETED;
    else
        cl_sdb_delete_callbk_info(info);

    int left = 0;
    for (cl_list_node *n = cl_sdb_cb_info.first; n != nullptr; n = n->next) {
        auto *i = reinterpret_cast<sdb_callback_info *>(n);
        if (i->node_id == node_id && i->type == type && i->sdb_priority == priority &&
            same_name(i->name, name) && ((i->flags & SDB_CB_ALL_NAMES) != 0) == all &&
            !(i->flags & SDB_CB_DELETED))
            left++;
    }
    if ((target_fd == -1 && local_only) || left > 0 ||
        (target_fd == -1 && !cl_com_target_is_ready(h, CL_COM_ONLINE_TARGET)))
        return 0;

    int fd = target_fd;
    if (fd == -1 && sdbp::open_online(h, 0, &fd, nullptr) != 0)
        return CL_SDB_E_OPEN;
    std::vector<uint8_t> msg = sdbapi_encode_del_cb_req(sdbp::client(), all ? SDBAPI_FLAG_ALL_NAMES : 0,
                                                        type, name, priority);
    lcomm_msg *reply = nullptr;
    int rc = sdbp::send_on(h, fd, msg, &reply, nullptr);
    if (rc != 0)
        return rc;
    rc = sdbapi_check_reply(reply->data, reply->data_length, nullptr, nullptr);
    cl_local_cl_free(&reply);
    sdbp::give_back(h, fd, CL_COM_RELEASE_KEEP, nullptr);
    return rc;
}

int cl_sdb_delete_callback(cl_com_handle *h, uint32_t type, const char *name,
                           cl_sdb_callback_fn fn, uint32_t priority, int target_fd, uint32_t flags)
{
    return cl_sdb_private_delete_callback(h, type, name, fn, 0, priority, target_fd, flags);
}

int cl_sdb_delete_sync_callback(cl_com_handle *h, uint32_t type, const char *name,
                                cl_sdb_callback_fn fn, uint32_t priority, uint32_t flags)
{
    return cl_sdb_private_delete_callback(h, type, name, fn, 0, priority, -1, flags);
}

int cl_sdb_delete_callback_local_only(cl_com_handle *h, uint32_t type, const char *name,
                                      cl_sdb_callback_fn fn, uint32_t priority, uint32_t flags)
{
    return cl_sdb_private_delete_callback(h, type, name, fn, 1, priority, -1, flags);
}

// ---- delivering

void cl_sdb_callback_done(cl_sdb_callback **cb)
{
    if (cb == nullptr || *cb == nullptr)
        return;
    CL_CASSERT(nullptr, CL_MOD_STA, (*cb)->sdb_priority > 0);
    if ((*cb)->msg != nullptr)
        sync_cb_reply((*cb)->msg);
    free_record(*cb);
    *cb = nullptr;
}

void cl_sdb_handle_notifications(lcomm_msg *msg)
{
    if (msg == nullptr)
        return;
    void *conv = nullptr;
    uint32_t conv_len = 0;
    int rc = sdbapi_check_reply(msg->data, msg->data_length, &conv, &conv_len);
    // An old-layout notification converts to a bare header without name:
    // nothing to deliver.
    hm_free(conv);
    Notice n = {};
    if (rc != 0 || conv != nullptr || sdbapi_word(msg->data, msg->data_length, SDBAPI_OFF_OP) != SDBAPI_CB_MSG ||
        !decode_notice(msg, &n)) {
        cl_local_cl_free(&msg);
        return;
    }
    bool extra = n.version >= SDBAPI_CB_EXTRA_VERSION;
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA, "cb msg received: type %u, name %s, seq %u, prio %u, flags 0x%x\n",
            n.type, n.name, n.sequence, n.priority, n.flags);

    std::vector<sdb_callback_info *> walk;
    for (cl_list_node *p = cl_sdb_cb_info.first; p != nullptr; p = p->next)
        walk.push_back(reinterpret_cast<sdb_callback_info *>(p));
    uint64_t removals_at_start = removals;
    bool kept = false;
    for (sdb_callback_info *info : walk) {
        if (removals != removals_at_start && !listed(info))
            continue;
        if (info->flags & SDB_CB_DELETED)
            continue;
        bool all = info->flags & SDB_CB_ALL_NAMES;
        if ((info->node_id != 0 && info->node_id != msg->node_id) || info->type != n.type ||
            (!all && !same_name(info->name, n.name)) || info->sdb_priority != n.priority)
            continue;
        cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA, "msg for cb client %p: type %u, name %s, prio %u\n",
                static_cast<void *>(info), n.type, n.name, n.priority);
        sdb_name_seen *seen = all ? find_seen(info, n.name) : nullptr;
        bool initial = extra && (n.flags & SDBAPI_FLAG_INITIAL_VALUE);
        if (initial) {
            if (all && (!(info->flags & SDB_CB_INITIAL_VALUE) || (seen && !seen->want_initial))) {
                cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA,
                        "Skipping client %p for %s: don't need or want initial value\n",
                        static_cast<void *>(info), n.name);
                continue;
            }
            if (!all && !(info->flags & SDB_CB_INITIAL_VALUE)) {
                cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA,
                        "Skipping client %p: don't need or want initial value\n", static_cast<void *>(info));
                continue;
            }
        }
        if (extra && (n.flags & SDBAPI_FLAG_DELETE)) {
            if (all && seen)
                free_seen(&info->names, seen);
            else if (!all)
                info->last_sequence = 0;
            continue;
        }
        if (extra) {
            if (all && seen == nullptr) {
                seen = static_cast<sdb_name_seen *>(cl_list_add(&info->names, sizeof(sdb_name_seen)));
                seen->name = hm_strdup(n.name);
                seen->want_initial = (info->flags & SDB_CB_INITIAL_VALUE) ? 1 : 0;
            }
            uint32_t &last = all ? seen->last_sequence : info->last_sequence;
            bool newer = last < n.sequence || (n.sequence == 1 && last == 0xFFFFFFFFu);
            if (!newer) {
                if (all)
                    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA,
                            "Skip client %p for %s: sequence too small (%u v %u)\n",
                            static_cast<void *>(info), n.name, n.sequence, last);
                else
                    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_STA,
                            "Skip client %p: sequence too small (%u v %u)\n", static_cast<void *>(info),
                            n.sequence, last);
                continue;
            }
            last = n.sequence;
        }
        auto *cb = static_cast<cl_sdb_callback *>(hm_alloc(sizeof(cl_sdb_callback)));
        memset(cb, 0, sizeof *cb);
        cb->type = n.type;
        cb->name = hm_strdup(n.name);
        if (n.value_len > 0) {
            cb->value = hm_alloc(n.value_len);
            memcpy(cb->value, n.value, n.value_len);
            cb->value_length = n.value_len;
        }
        cb->node_id = msg->node_id;
        cb->key = info->key;
        cb->sdb_priority = n.priority;
        cb->change_time = n.change_time;
        cb->initial_value = initial ? 1 : 0;
        bool sync = info->sync_timeout != 0;
        if (sync)
            cb->msg = msg;
        info->flags |= SDB_CB_RUNNING;
        info->func(cb);
        info->flags &= ~SDB_CB_RUNNING;
        if (!sync)
            free_record(cb);
        // The per-name element may have gone if the function removed other
        // registrations; it belongs to this one, which is still listed.
        if (all) {
            if (sdb_name_seen *s = find_seen(info, n.name))
                s->want_initial = 0;
        } else {
            info->flags &= ~SDB_CB_INITIAL_VALUE;
        }
        if (info->flags & SDB_CB_DELETED)
            cl_sdb_delete_callbk_info(info);
        if (sync) {
            kept = true;
            break;
        }
    }
    if (!kept) {
        if (extra && (n.flags & SDBAPI_FLAG_SYNC))
            sync_cb_reply(msg);
        cl_local_cl_free(&msg);
    }
}
