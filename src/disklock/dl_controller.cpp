// The lock controller: the node's configured cluster-lock devices, each
// driven through eight states by four steps (check, get, clear, reset), and
// the folding of their results into one answer. A device kind is a table of
// operations; the lock LUN is the only kind on this platform.
//
// A device that answers an error with errno ETIMEDOUT is taken as still
// busy and keeps its state - but only while more than one device is
// configured (a time-out is in force). With one device there is no time-out,
// so that answer is an ordinary error and no entry can be left in an
// operation state.
#include "disklock/disklock.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/core/cl_log.h"

#define DLK(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_DLK, __VA_ARGS__)

const char *const dl_state_strings[DL_STATE_COUNT] = {
    "???", "UNKNOWN", "READY", "GETTING", "ABORTING", "GOT", "CLEARING", "UNKNOWN_ABORTING",
};

// Rows: prior state; columns: new state.
const int dl_state_good_transitions[DL_STATE_COUNT][DL_STATE_COUNT] = {
    /* ???      */ {0, 1, 0, 0, 0, 0, 0, 0},
    /* UNKNOWN  */ {0, 1, 1, 0, 0, 1, 0, 1},
    /* READY    */ {0, 1, 1, 1, 0, 0, 0, 0},
    /* GETTING  */ {0, 1, 1, 1, 1, 1, 0, 0},
    /* ABORTING */ {0, 0, 1, 1, 1, 0, 1, 1},
    /* GOT      */ {0, 1, 0, 0, 0, 1, 1, 0},
    /* CLEARING */ {0, 0, 1, 0, 0, 0, 1, 1},
    /* UNK_ABRT */ {0, 0, 1, 0, 0, 1, 0, 1},
};

int dl_enforce_states = 1;
int dl_current_timeout = 0;
int disklock_enable_mutex_clear = 0;

namespace {

struct lock {
    std::string method;
    std::string path;
    int state = DL_STATE_UNSET;
    int status = DL_STATUS_NONE;
    dl_status_fn status_cb = nullptr;
    void *device = nullptr;
    const dl_device_ops *ops = nullptr;
    int last_result = 0;
    int owner = 0;
};

std::vector<std::unique_ptr<lock>> *dl_locks;
int dl_inaccessible_log_frequency;
const dl_device_ops *lun_ops = &dl_lun_ops;

bool request_state(int s) { return s == DL_STATE_GETTING || s == DL_STATE_ABORTING || s == DL_STATE_CLEARING; }
bool inaccessible_state(int s) { return s == DL_STATE_UNKNOWN || s == DL_STATE_UNKNOWN_ABORTING; }

// errno ETIMEDOUT from a device: the operation is still under way.
bool still_running() { return errno == ETIMEDOUT && dl_current_timeout > 0; }

void set_status(lock *l, int status)
{
    DLK(CL_LOG_TRACE, 3, "Prior status is %s\n", dl_status_to_string(l->status));
    if (l->status_cb == nullptr)
        return;
    if ((status == DL_STATUS_INACCESSIBLE && l->status != DL_STATUS_INACCESSIBLE) ||
        (status == DL_STATUS_ACCESSIBLE && l->status != DL_STATUS_ACCESSIBLE)) {
        l->status = status;
        l->status_cb(l->method.c_str(), l->path.c_str(), status);
    }
}

void set_status_from_state(lock *l)
{
    if (!request_state(l->state))
        set_status(l, inaccessible_state(l->state) ? DL_STATUS_INACCESSIBLE : DL_STATUS_ACCESSIBLE);
}

// The move itself: the state, its trace line and the status that shows it.
void store_state(lock *l, int state)
{
    l->state = state;
    DLK(CL_LOG_TRACE, 3, "Disk lock state is %s\n", dl_state_strings[state]);
    set_status_from_state(l);
}

void set_state(lock *l, int state)
{
    int prior_state = l->state;
    if (dl_enforce_states)
        CL_CASSERT(nullptr, CL_MOD_DLK, (dl_state_good_transitions[(prior_state)][(state)] == 1));
    store_state(l, state);
}

// A check reports what the disk holds, and the disk is written by other
// nodes and the administrator's tools too: a record that changed under this
// node (held for it while it was ready, or cleared or taken while it held
// the lock) is followed and logged, never a fatal stop.
void set_checked_state(lock *l, int state)
{
    if (dl_enforce_states && dl_state_good_transitions[l->state][state] != 1) {
        DLK(CL_LOG_EVENT, 0, "Lock disk %s changed outside this node: %s after %s\n", l->path.c_str(),
            dl_state_strings[state], dl_state_strings[l->state]);
        store_state(l, state);
        return;
    }
    set_state(l, state);
}

void check_lock(lock *l)
{
    errno = 0;
    l->last_result = l->ops->check(l->device, &l->owner, dl_current_timeout);
    switch (l->last_result) {
    case DL_RESULT_CLEARED:
    case DL_RESULT_DENIED: set_checked_state(l, DL_STATE_READY); break;
    case DL_RESULT_GRANTED: set_checked_state(l, DL_STATE_GOT); break;
    case DL_RESULT_ERROR:
        if (still_running() || inaccessible_state(l->state))
            break;
        if (l->state == DL_STATE_CLEARING || l->state == DL_STATE_ABORTING)
            set_state(l, DL_STATE_UNKNOWN_ABORTING);
        else
            set_state(l, DL_STATE_UNKNOWN);
        break;
    default: CL_CABORT(CL_MOD_DLK, "Unexpected result to check");
    }
    CL_CASSERT(nullptr, CL_MOD_DLK, (dl_current_timeout > 0) || !request_state(l->state));
}

void get_lock(lock *l)
{
    set_state(l, DL_STATE_GETTING);
    errno = 0;
    l->last_result = l->ops->get(l->device, &l->owner, dl_current_timeout);
    switch (l->last_result) {
    case DL_RESULT_GRANTED: set_state(l, DL_STATE_GOT); break;
    case DL_RESULT_DENIED: set_state(l, DL_STATE_READY); break;
    case DL_RESULT_ERROR:
        if (!still_running())
            set_state(l, DL_STATE_UNKNOWN);
        break;
    default: CL_CABORT(CL_MOD_DLK, "Unexpected result to get");
    }
}

void clear_lock(lock *l)
{
    CL_CASSERT(nullptr, CL_MOD_DLK, DL_STATE_GOT == l->state);
    set_state(l, DL_STATE_CLEARING);
    errno = 0;
    l->last_result = l->ops->clear(l->device, dl_current_timeout);
    switch (l->last_result) {
    case DL_RESULT_CLEARED:
        set_state(l, DL_STATE_READY);
        l->owner = 0;
        break;
    case DL_RESULT_ERROR:
        if (!still_running())
            set_state(l, DL_STATE_UNKNOWN_ABORTING);
        break;
    default: CL_CABORT(CL_MOD_DLK, "Unexpected result to clear");
    }
}

void reset_lock(lock *l, int force)
{
    set_state(l, DL_STATE_CLEARING);
    errno = 0;
    l->last_result = l->ops->reset(l->device, dl_current_timeout, force);
    switch (l->last_result) {
    case DL_RESULT_CLEARED:
        set_state(l, DL_STATE_READY);
        l->owner = 0;
        break;
    case DL_RESULT_ERROR:
        if (!still_running())
            set_state(l, DL_STATE_UNKNOWN);
        break;
    default: CL_CABORT(CL_MOD_DLK, "Unexpected result to reset");
    }
}

int aggregate_ready()
{
    int result = DL_RESULT_CLEARED;
    for (auto &l : *dl_locks) {
        if (l->state != DL_STATE_READY)
            result = DL_RESULT_ERROR;
        else if (l->last_result == DL_RESULT_DENIED)
            return DL_RESULT_DENIED;
    }
    return result;
}

void give_back_all()
{
    for (auto &l : *dl_locks)
        if (l->state == DL_STATE_GOT)
            clear_lock(l.get());
}

void free_lock(lock *l)
{
    if (l->device != nullptr)
        l->ops->destroy(&l->device);
}

void *lun_create(const char *path, int node_id, int log_frequency)
{
    return dl_ll_create(path, node_id, log_frequency);
}
void lun_destroy(void **dev)
{
    auto *d = static_cast<lock_lun_device *>(*dev);
    dl_ll_delete(&d);
    *dev = nullptr;
}
int lun_check(void *dev, int *owner, int timeout)
{
    return dl_ll_check(static_cast<lock_lun_device *>(dev), owner, timeout);
}
int lun_get(void *dev, int *owner, int timeout) { return dl_ll_get(static_cast<lock_lun_device *>(dev), owner, timeout); }
int lun_clear(void *dev, int timeout) { return dl_ll_clear(static_cast<lock_lun_device *>(dev), timeout); }
int lun_reset(void *dev, int timeout, int force)
{
    return dl_ll_reset(static_cast<lock_lun_device *>(dev), timeout, force);
}
int lun_valid(void *dev) { return dl_is_lock_valid_disk(static_cast<lock_lun_device *>(dev)); }

} // namespace

const dl_device_ops dl_lun_ops = {lun_create, lun_destroy, lun_check, lun_get, lun_clear, lun_reset, lun_valid};

void dl_set_lun_ops(const dl_device_ops *ops) { lun_ops = ops != nullptr ? ops : &dl_lun_ops; }

const char *dl_status_to_string(int status)
{
    switch (status) {
    case DL_STATUS_INACCESSIBLE: return "inaccessible";
    case DL_STATUS_ACCESSIBLE: return "accessible";
    default: return "???";
    }
}

int dl_init(int log_frequency, int flags)
{
    if (dl_locks == nullptr)
        dl_locks = new std::vector<std::unique_ptr<lock>>();
    dl_inaccessible_log_frequency = log_frequency;
    dl_enforce_states = (flags & DL_FLAG_ENFORCE_STATES) ? 1 : 0;
    dl_current_timeout = 0;
    return 0;
}

void dl_shutdown(void)
{
    if (dl_locks == nullptr)
        return;
    for (auto &l : *dl_locks)
        free_lock(l.get());
    delete dl_locks;
    dl_locks = nullptr;
    dl_current_timeout = 0;
}

int dl_add(int node_id, const char *method, const char *path, dl_status_fn status_cb)
{
    CL_CASSERT(nullptr, CL_MOD_DLK, dl_locks != nullptr);
    DLK(CL_LOG_ACTION, 2, "adding %s disk path %s\n", method, path);
    auto l = std::make_unique<lock>();
    l->method = method;
    l->path = path;
    if (strcmp(method, "lvm") == 0) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "LVM disk locks are not supported on this platform\n");
        errno = ENOSYS;
        return -1;
    }
    if (strcmp(method, "lun") != 0) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Unknown disk lock type: %s\n", method);
        errno = EINVAL;
        return -1;
    }
    l->ops = lun_ops;
    errno = 0;
    l->device = l->ops->create(path, node_id, dl_inaccessible_log_frequency);
    if (l->device == nullptr)
        return -1;
    if (!l->ops->valid(l->device)) {
        int err = errno != 0 ? errno : EBUSY;
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Using an LVM disk as quorum mechanism is not supported on linux.\n");
        free_lock(l.get());
        errno = err;
        return -1;
    }
    lock *raw = l.get();
    set_state(raw, DL_STATE_UNKNOWN);
    raw->status = DL_STATUS_NONE;
    dl_locks->push_back(std::move(l));
    if (dl_locks->size() > 1)
        dl_current_timeout = dl_multi_lock_timeout;
    check_lock(raw);
    raw->status_cb = status_cb;
    set_status_from_state(raw);
    return 0;
}

int dl_delete(const char *path)
{
    if (dl_locks != nullptr)
        for (auto it = dl_locks->begin(); it != dl_locks->end(); ++it) {
            if ((*it)->path != path)
                continue;
            free_lock(it->get());
            dl_locks->erase(it);
            if (dl_locks->size() < 2)
                dl_current_timeout = 0;
            return 0;
        }
    errno = ENOENT;
    return -1;
}

int dl_check(void)
{
    for (auto &l : *dl_locks) {
        int before = l->state;
        check_lock(l.get());
        if ((before == DL_STATE_ABORTING || before == DL_STATE_CLEARING || before == DL_STATE_UNKNOWN_ABORTING) &&
            l->state == DL_STATE_GOT)
            clear_lock(l.get());
    }
    int result = DL_RESULT_CLEARED;
    for (auto &l : *dl_locks) {
        if (l->state == DL_STATE_READY && l->last_result == DL_RESULT_DENIED) {
            result = DL_RESULT_DENIED;
            break;
        }
        if (l->state == DL_STATE_GOT || l->state == DL_STATE_CLEARING) {
            result = DL_RESULT_GRANTED;
        } else if (result == DL_RESULT_CLEARED && inaccessible_state(l->state)) {
            result = DL_RESULT_ERROR;
            errno = ENXIO;
        }
    }
    if (result == DL_RESULT_DENIED)
        give_back_all();
    return result;
}

int dl_get(void)
{
    for (auto &l : *dl_locks) {
        lock *e = l.get();
        if (e->state == DL_STATE_READY) {
            get_lock(e);
            if (e->last_result == DL_RESULT_DENIED)
                break;
        } else if (e->state == DL_STATE_GETTING) {
            check_lock(e);
        } else if (e->state == DL_STATE_ABORTING) {
            set_state(e, DL_STATE_GETTING);
            check_lock(e);
        } else if (e->state != DL_STATE_GOT) {
            DLK(CL_LOG_EVENT, 0, "Unable to obtain cluster lock %s now\n", e->path.c_str());
            DLK(CL_LOG_EVENT, 0, e->state == DL_STATE_CLEARING ? "Prior clear operation is still in progress\n"
                                                                : "Device is currently inaccessible\n");
        }
    }
    int result = DL_RESULT_ERROR;
    for (auto &l : *dl_locks) {
        if (l->last_result == DL_RESULT_DENIED) {
            result = DL_RESULT_DENIED;
            break;
        }
        if (l->state == DL_STATE_GOT)
            result = DL_RESULT_GRANTED;
    }
    if (result == DL_RESULT_DENIED)
        give_back_all();
    return result;
}

int dl_clear(void)
{
    for (auto &l : *dl_locks) {
        if (l->state == DL_STATE_GOT)
            clear_lock(l.get());
        else if (l->state == DL_STATE_GETTING)
            set_state(l.get(), DL_STATE_ABORTING);
        else if (l->state == DL_STATE_UNKNOWN)
            set_state(l.get(), DL_STATE_UNKNOWN_ABORTING);
    }
    return aggregate_ready();
}

int dl_reset(int force)
{
    for (auto &l : *dl_locks)
        reset_lock(l.get(), force);
    return aggregate_ready();
}

int dl_get_owning_node_id(void)
{
    if (dl_locks != nullptr)
        for (auto &l : *dl_locks)
            if (l->owner != 0)
                return l->owner;
    return 0;
}

void dl_enable_mutex_clear(void) { disklock_enable_mutex_clear = 1; }
void dl_disable_mutex_clear(void) { disklock_enable_mutex_clear = 0; }

int dl_lock_state(const char *path)
{
    if (dl_locks != nullptr)
        for (auto &l : *dl_locks)
            if (l->path == path)
                return l->state;
    return -1;
}
