#include "daemon/dl_client.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utd/cl_utd2.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

#define DLK(h, cat, level, ...) cl_clog((h), (cat), (level), CL_MOD_DLK, __VA_ARGS__)

namespace {

hm_thread_mutex dl_client_mutex;
bool mutex_made;
int dl_initialized;
int dl_client_state;
std::string pending_idle_op;
int mutex_clear_enabled;
int hxlockvold_fd = -1;
bool own_channel; // started by dl_client_start (killed at stop)
cl_event_queue *notify_queue;
cl_event_queue *disklockd_queue;

struct lock_guard {
    lock_guard() { hm_thread_mutex_lock(&dl_client_mutex); }
    ~lock_guard() { hm_thread_mutex_unlock(&dl_client_mutex); }
};

char *copy_text(const char *t)
{
    if (t == nullptr)
        return nullptr;
    size_t n = strlen(t) + 1;
    char *c = static_cast<char *>(hm_alloc(n));
    memcpy(c, t, n);
    return c;
}

void free_status(void *p)
{
    dl_status *s = static_cast<dl_status *>(p);
    hm_free(s->method);
    hm_free(s->disk);
    hm_free(s);
}

void send_op(const char *op, cl_clogh *log)
{
    if (hxlockvold_fd < 0)
        return;
    yo *m = yo_map_create();
    yo_set_string(m, "op", op);
    cl_utd2_send(hxlockvold_fd, m, log);
    yo_delete(&m);
}

void state_set(int state, cl_clogh *log)
{
    DLK(log, CL_LOG_ACTION, 3, "Setting client state to %s\n", dl_client_state_to_string(state));
    dl_client_state = state;
    if (state == DL_CLIENT_IDLE && !pending_idle_op.empty()) {
        std::string op = pending_idle_op;
        pending_idle_op.clear();
        send_op(op.c_str(), log);
        DLK(log, CL_LOG_ACTION, 3, "Sent %s request\n", op.c_str());
    }
}

void post_status(const char *method, const char *disk, int access)
{
    if (notify_queue == nullptr)
        return;
    dl_status *s = static_cast<dl_status *>(hm_alloc(sizeof(dl_status)));
    s->method = copy_text(method);
    s->disk = copy_text(disk);
    s->accessibility = access;
    cl_enqueue_event(notify_queue, cl_create_event(CL_DISKLOCK_STATUS_EVENT, s, free_status));
}

void handle_get(yo *m)
{
    const char *result = yo_get_string(m, "result");
    if (result == nullptr || dl_string_to_result(result) == 0) {
        DLK(NULL, CL_LOG_EXTERNAL_ERROR, 0, "Unable to parse disklock result %s; dropped\n",
            result != nullptr ? result : "(none)");
        return;
    }
    lock_guard g;
    DLK(NULL, CL_LOG_ACTION, 1, "Received get reply (result %s) in state %s\n", result,
        dl_client_state_to_string(dl_client_state));
    if (dl_client_state == DL_CLIENT_GETTING) {
        state_set(DL_CLIENT_IDLE, nullptr);
        if (notify_queue != nullptr)
            cl_enqueue_event(notify_queue, cl_create_event(CL_DISKLOCK_RESULT_EVENT, copy_text(result), nullptr));
    } else if (dl_client_state == DL_CLIENT_GETTING_THEN_CLEAR) {
        if (dl_string_to_result(result) == DL_RESULT_GRANTED) {
            state_set(DL_CLIENT_CLEARING, nullptr);
            send_op("clear", nullptr);
        } else {
            state_set(DL_CLIENT_IDLE, nullptr);
        }
    } else {
        DLK(NULL, CL_LOG_INTERNAL_ERROR, 0, "Unexpected get reply in state %s\n",
            dl_client_state_to_string(dl_client_state));
    }
}

void handle_clear()
{
    lock_guard g;
    DLK(NULL, CL_LOG_ACTION, 1, "Received clear reply in state %s\n", dl_client_state_to_string(dl_client_state));
    if (dl_client_state == DL_CLIENT_CLEARING)
        state_set(DL_CLIENT_IDLE, nullptr);
    else if (dl_client_state == DL_CLIENT_CLEARING_THEN_IDLE)
        state_set(DL_CLIENT_CLEARING, nullptr);
    else
        DLK(NULL, CL_LOG_INTERNAL_ERROR, 0, "Unexpected clear reply in state %s\n",
            dl_client_state_to_string(dl_client_state));
}

void handle_message(yo *m)
{
    const char *op = yo_get_string(m, "op");
    std::string o = op != nullptr ? op : "";
    {
        lock_guard g;
        if (!dl_initialized) {
            DLK(NULL, CL_LOG_ACTION, 1, "Ignored %s message after shutting down\n", o.c_str());
            return;
        }
    }
    if (o == "status") {
        const char *st = yo_get_string(m, "status");
        int access = st == nullptr ? 0 : strcmp(st, "accessible") == 0 ? DL_ACCESSIBLE
                                     : strcmp(st, "inaccessible") == 0 ? DL_INACCESSIBLE
                                                                       : 0;
        if (access == 0) {
            DLK(NULL, CL_LOG_EXTERNAL_ERROR, 0, "Unknown lock disk status %s; dropped\n", st != nullptr ? st : "(none)");
            return;
        }
        post_status(yo_get_string(m, "method"), yo_get_string(m, "disk"), access);
    } else if (o == "get") {
        handle_get(m);
    } else if (o == "clear") {
        handle_clear();
    } else {
        DLK(NULL, CL_LOG_INTERNAL_ERROR, 0, "Unknown reply type %s\n", o.c_str());
    }
}

int start_common(cl_event_queue *notify, cl_clogh *)
{
    if (notify_queue != nullptr)
        CL_CABORT(CL_MOD_DLK, "Lock-disk client started twice");
    notify_queue = notify;
    dl_client_state = DL_CLIENT_IDLE;
    pending_idle_op.clear();
    mutex_clear_enabled = 0;
    return 0;
}

} // namespace

const char *dl_client_state_to_string(int state)
{
    switch (state) {
    case DL_CLIENT_IDLE: return "idle";
    case DL_CLIENT_GETTING: return "getting";
    case DL_CLIENT_GETTING_THEN_CLEAR: return "getting_then_clear";
    case DL_CLIENT_CLEARING: return "clearing";
    case DL_CLIENT_CLEARING_THEN_IDLE: return "clearing_then_idle";
    default: return "UNDEFINED";
    }
}

void dl_client_init(void)
{
    if (!mutex_made)
        hm_thread_mutex_init(&dl_client_mutex, 0);
    mutex_made = true;
    disklockd_queue = cl_create_event_queue("disklockd", dl_event_handler, CL_EVENT_QUEUE_HI_PRIORITY);
}

int dl_client_start(cl_event_queue *notify, yo *config, cl_clogh *log)
{
    start_common(notify, log);
    char path[PLATFORM_VAR_BUF_SIZE] = "";
    const char *p = config != nullptr ? yo_get_string(config, "hxlockvold/path") : nullptr;
    if (p != nullptr && p[0] != '\0' && strlen(p) < sizeof path)
        snprintf(path, sizeof path, "%s", p);
    else if (expand_platform_vars("$HMLBIN/hxlockvold", path, sizeof path) != 0)
        path[0] = '\0';
    const char *file = config != nullptr ? yo_get_string(config, "hxlockvold/log_file") : nullptr;
    const char *lvl = config != nullptr ? yo_get_string(config, "hxlockvold/log_level") : nullptr;
    unsigned level = lvl != nullptr ? (unsigned)strtoul(lvl, nullptr, 10) : 0;
    std::string level_text = std::to_string(level);
    std::vector<char *> argv = {path};
    if (level != 0) {
        argv.push_back(const_cast<char *>("-D"));
        argv.push_back(level_text.data());
    }
    if (file != nullptr && file[0] != '\0') {
        argv.push_back(const_cast<char *>("-O"));
        argv.push_back(const_cast<char *>(file));
    }
    DLK(log, CL_LOG_ACTION, 1, "Starting %s\n", path);
    DLK(log, CL_LOG_ACTION, 1, "log_level %u, file %s\n", level, file != nullptr && file[0] ? file : "<none>");
    DLK(log, CL_LOG_ACTION, 1, "passing %d args\n", (int)argv.size());
    argv.push_back(nullptr);
    int fd = path[0] != '\0' ? cl_utd2_start(path, argv.data(), disklockd_queue, log) : -1;
    if (fd < 0) {
        notify_queue = nullptr;
        return -1;
    }
    own_channel = true;
    hxlockvold_fd = fd;
    send_op("init", log);
    DLK(log, CL_LOG_ACTION, 3, "Sent init msg\n");
    dl_initialized = 1;
    return 0;
}

int dl_client_start_on_channel(cl_event_queue *notify, int fd, cl_clogh *log)
{
    start_common(notify, log);
    own_channel = false;
    hxlockvold_fd = fd;
    send_op("init", log);
    dl_initialized = 1;
    return 0;
}

void dl_client_configure(uint32_t local_node_id, yo *cluster_map, cl_clogh *log)
{
    lock_guard g;
    DLK(log, CL_LOG_ACTION, 1, "Received configure request in state %s\n",
        dl_client_state_to_string(dl_client_state));
    if (!dl_initialized) {
        DLK(log, CL_LOG_ACTION, 1, "Ignored attempt to configure after shutting down");
        return;
    }
    yo *m = yo_map_create();
    yo_set_string(m, "op", "configure");
    yo_set_string(m, "local_node_id", std::to_string(local_node_id).c_str());
    if (cluster_map != nullptr) {
        yo *copy = yo_duplicate(cluster_map);
        if (yo *members = yo_map_get(copy, "members"); members != nullptr && yo_is_list(members)) {
            for (int i = 0; i < yo_list_size(members); i++) {
                yo *member = yo_get_yo(members, std::to_string(i).c_str());
                if (member != nullptr && yo_is_map(member)) {
                    for (const char *k : {"lans", "ip_addresses"})
                        if (yo *x = yo_map_get(member, k)) {
                            yo_delete(&x);
                        }
                }
            }
        }
        yo_set_yo(m, "config", copy);
    }
    cl_utd2_send(hxlockvold_fd, m, log);
    yo_delete(&m);
    DLK(log, CL_LOG_ACTION, 3, "Sent configure msg\n");
}

int dl_client_get(cl_clogh *log)
{
    lock_guard g;
    if (!dl_initialized) {
        DLK(log, CL_LOG_ACTION, 1, "Ignored attempt to get cluster lock after shutting down\n");
        return 1;
    }
    DLK(log, CL_LOG_ACTION, 1, "Disklock get request in state %s\n", dl_client_state_to_string(dl_client_state));
    switch (dl_client_state) {
    case DL_CLIENT_IDLE:
        send_op("get", log);
        DLK(log, CL_LOG_ACTION, 3, "Sent get request\n");
        state_set(DL_CLIENT_GETTING, log);
        return 0;
    case DL_CLIENT_GETTING_THEN_CLEAR:
        state_set(DL_CLIENT_GETTING, log);
        [[fallthrough]];
    case DL_CLIENT_GETTING:
        DLK(log, CL_LOG_ACTION, 1, "Already obtaining cluster lock, new request ignored.\n");
        return 2;
    case DL_CLIENT_CLEARING:
        DLK(log, CL_LOG_ACTION, 1, "Currently clearing cluster lock, request to obtain lock rejected.\n");
        send_op("clear", log);
        state_set(DL_CLIENT_CLEARING_THEN_IDLE, log);
        return 1;
    default:
        DLK(log, CL_LOG_ACTION, 1, "Currently clearing cluster lock, request to obtain lock rejected.\n");
        return 1;
    }
}

void dl_client_clear(cl_clogh *log)
{
    lock_guard g;
    if (!dl_initialized) {
        DLK(log, CL_LOG_ACTION, 1, "Ignored attempt to clear after shutting down");
        return;
    }
    DLK(log, CL_LOG_ACTION, 1, "Disklock clear request in state %s\n", dl_client_state_to_string(dl_client_state));
    if (dl_client_state == DL_CLIENT_IDLE) {
        state_set(DL_CLIENT_CLEARING, log);
        send_op("clear", log);
        DLK(log, CL_LOG_ACTION, 3, "Sent clear request\n");
    } else if (dl_client_state == DL_CLIENT_GETTING) {
        state_set(DL_CLIENT_GETTING_THEN_CLEAR, log);
    }
}

namespace {

void mutex_clear(bool enable, cl_clogh *log)
{
    lock_guard g;
    if (!dl_initialized) {
        DLK(log, CL_LOG_ACTION, 1,
            enable ? "Ignored attempt to enable mutex clear after shutting down"
                   : "Ignored attempt to disable mutex clear after shutting down");
        return;
    }
    if ((enable ? 1 : 0) == mutex_clear_enabled)
        return;
    const char *op = enable ? "enable_mutex_clear" : "disable_mutex_clear";
    if (dl_client_state == DL_CLIENT_IDLE) {
        send_op(op, log);
        DLK(log, CL_LOG_ACTION, 3, "Sent %s request\n", op);
    } else {
        pending_idle_op = op;
        DLK(log, CL_LOG_ACTION, 3, "%s request pending\n", op);
    }
    mutex_clear_enabled = enable ? 1 : 0;
    DLK(log, CL_LOG_ACTION, 1, enable ? "Enabled mutex clear in state %s\n" : "Disabled mutex clear in state %s\n",
        dl_client_state_to_string(dl_client_state));
}

} // namespace

void dl_client_enable_mutex_clear(cl_clogh *log) { mutex_clear(true, log); }
void dl_client_disable_mutex_clear(cl_clogh *log) { mutex_clear(false, log); }

void dl_client_stop(cl_clogh *log)
{
    lock_guard g;
    if (!dl_initialized)
        CL_CABORT(CL_MOD_DLK, "Lock-disk client stopped while not started");
    if (dl_client_state != DL_CLIENT_IDLE)
        DLK(log, CL_LOG_EXTERNAL_ERROR, 0, "%s is being killed during lock operation.\n", "hxlockvold");
    dl_initialized = 0;
    notify_queue = nullptr;
    if (hxlockvold_fd >= 0) {
        DLK(log, CL_LOG_ACTION, 1, "Killing disk lock daemon.\n");
        if (own_channel) {
            cl_utd2_close(hxlockvold_fd, 1, 0, log);
            close(hxlockvold_fd);
        }
        hxlockvold_fd = -1;
    }
}

void dl_client_shutdown(cl_clogh *log)
{
    {
        lock_guard g;
        if (dl_initialized && dl_client_state != DL_CLIENT_IDLE)
            DLK(log, CL_LOG_EXTERNAL_ERROR, 0,
                "%s is being halted during lock operation.\nIt may be necessary to reinitialize the lock disk(s).\n",
                "hxlockvold");
        dl_initialized = 0;
        if (hxlockvold_fd >= 0) {
            DLK(log, CL_LOG_ACTION, 1, "Shutting down disk lock daemon.\n");
            if (own_channel) {
                cl_utd2_close(hxlockvold_fd, 1, 0, log);
                close(hxlockvold_fd);
            }
            hxlockvold_fd = -1;
        }
        if (disklockd_queue != nullptr)
            cl_delete_event_queue(disklockd_queue);
        disklockd_queue = nullptr;
        notify_queue = nullptr;
    }
    if (mutex_made)
        hm_thread_mutex_destroy(&dl_client_mutex);
    mutex_made = false;
}

void dl_event_handler(cl_event *e)
{
    switch (cl_get_event_type(e)) {
    case CL_UTD_MSG_EVENT:
        handle_message(static_cast<yo *>(cl_get_event(e)));
        break;
    case CL_UTD_STATUS_EVENT: {
        lock_guard g;
        if (dl_initialized)
            post_status(nullptr, nullptr, DL_INACCESSIBLE);
        break;
    }
    default:
        CL_CABORT(CL_MOD_DLK, "Unknown event\n");
    }
    cl_delete_event(e);
}

int dl_client_get_state(void) { return dl_client_state; }
const char *dl_client_pending_op(void) { return pending_idle_op.c_str(); }
