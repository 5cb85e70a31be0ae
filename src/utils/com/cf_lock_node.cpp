// Configuration lock of one node (cf_lock.h): lock with nesting, unlock,
// the lock test and the clean-up of the node attachment.
//
// The lock lives on the node's primary configuration-daemon connection:
// after a successful lock the connection is given back for reuse (it stays
// open while the node handle lives), so the daemon keeps the lock until the
// unlock or until the connection closes.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include "utils/com/cf_lock.h"
#include "utils/com/cf_lock_io.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"

#define CNF CL_MOD_CNF

namespace {

cf_lock_node_data *node_data(cl_com_handle *nh, cl_clogh *log)
{
    return static_cast<cf_lock_node_data *>(
        cl_com_lookup_attachment(nh, CF_LOCK_NODE_ATTACHMENT, log));
}

const char *name_of(cl_com_handle *nh)
{
    return nh->pnode != nullptr ? nh->pnode->name : "";
}

void node_cleanup(cl_com_handle *nh, cl_clogh *log)
{
    cf_lock_node_destructor(nh, log);
}

// Frees the reply on every path out of the lock and unlock requests.
struct Reply {
    void *data = nullptr;
    uint32_t len = 0;
    ~Reply() { cl_msg_free(&data); }
};

// Steps shared by both unlock forms up to the request: one nesting level
// off, and at the last one the local state forgotten, the path chosen and
// the sender name resolved. 1 when a request must go out (path set), 0
// when the call is done, -1 with errno.
int unlock_begin(cl_com_handle *nh, const char *release, const char **path, cl_clogh *log)
{
    const char *name = name_of(nh);
    cf_lock_node_data *d = node_data(nh, log);
    if (d == nullptr) {
        cl_clog(log, CL_LOG_USER_MSG, 3, CNF, "Node %s is not locked.\n", name);
        return 0;
    }
    if (--d->lock_count > 0) {
        cl_clog(log, CL_LOG_USER_MSG, 3, CNF,
                "Node %s has nested locks by this process. Decreasing lock count to %d.\n", name,
                d->lock_count);
        return 0;
    }
    // The process considers the lock released whatever the node answers.
    cl_com_delete_attachment(nh, CF_LOCK_NODE_ATTACHMENT, log);
    hm_free(d);
    *path = cf_lock_file_for_release(release);
    cl_clog(log, CL_LOG_USER_MSG, 5, CNF, "Will unlock file %s on node %s.\n", *path, name);
    if ((nh->pnode == nullptr || !(nh->pnode->flags & LOCAL_NODE)) &&
        cf_fullhostname_init(log) != 0)
        return -1;
    return 1;
}

// The unlock's reply: 0, or -1 with errno.
int unlock_result(const Reply &r, const char *name, cl_clogh *log)
{
    if (cf_check_ack_msg(r.data, r.len, GENERIC_ACK, name, log) == 0) {
        cl_clog(log, CL_LOG_USER_MSG, 2, CNF,
                "Successfully released cluster configuration lock on node %s.\n", name);
        return 0;
    }
    int e = errno != 0 ? errno : EPROTO;
    if (e == ENXIO)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                "Unable to unlock cluster configuration lock on node %s: Unexpected loss of lock "
                "detected (configuration lock was lost since last time we locked it).\n",
                name);
    else
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                "Unable to unlock cluster configuration lock on node %s: %s\n", name, strerror(e));
    errno = e;
    return -1;
}

void log_exchange_failure(int r, const char *name, int e, cl_clogh *log)
{
    if (r == CF_LOCK_SEND_FAILED)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF, "Unable to send unlock request to node %s: %s\n",
                name, strerror(e));
    else
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                "Unable to receive lock reply from node %s: %s\n", name, strerror(e));
}

} // namespace

extern "C" int cf_lock_node(cl_com_handle *nh, cl_clogh *log)
{
    if (!cl_com_is_node(nh)) {
        errno = EINVAL;
        return CF_LOCK_NO_CONNECTION;
    }
    const char *name = name_of(nh);
    if (cf_lock_node_data *d = node_data(nh, log)) {
        ++d->lock_count;
        cl_clog(log, CL_LOG_USER_MSG, 3, CNF,
                "Node %s already locked by this process. Increasing lock count to %d.\n", name,
                d->lock_count);
        return 0;
    }
    const char *path = cf_lock_file_for_release(cl_com_see_hm_version(nh));
    cl_clog(log, CL_LOG_USER_MSG, 5, CNF, "Locking file %s on node %s.\n", path, name);
    if (!cl_com_is_local_node(nh) && cf_fullhostname_init(log) != 0)
        return CF_LOCK_NO_HOSTNAME;

    int fd = -1;
    timeval tv = cf_lock_p_connect_timeout();
    if (cl_com_open_target(nh, CL_COM_OFFLINE_TARGET, 0, &fd, &tv, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_USER_MSG, 1, CNF, "Unable to establish a connection to node %s: %s\n",
                name, strerror(e));
        errno = e;
        return CF_LOCK_NO_CONNECTION;
    }
    Reply r;
    int x = cf_lock_p_exchange(fd, CONF_LOCK_REQ, path, &r.data, &r.len, log);
    if (x != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_USER_MSG, 1, CNF,
                x == CF_LOCK_SEND_FAILED ? "Unable to send lock request to node %s: %s\n"
                                         : "Unable to receive lock reply from node %s: %s\n",
                name, strerror(e));
        cl_com_close_target(nh, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return x;
    }
    if (cf_check_ack_msg(r.data, r.len, GENERIC_ACK, name, log) != 0) {
        int e = errno != 0 ? errno : EPROTO;
        if (e == EAGAIN || e == EACCES)
            cl_clog(log, CL_LOG_USER_MSG, 1, CNF,
                    "Failed to obtain configuration lock on node %s due to other process holding "
                    "the lock.\n",
                    name);
        else
            cl_clog(log, CL_LOG_USER_MSG, 1, CNF,
                    "Failed to obtain configuration lock on node %s due to %s\n", name,
                    strerror(e));
        cl_com_close_target(nh, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return CF_LOCK_REFUSED;
    }
    // The check accepted the reply, so it holds a whole acknowledgement.
    cf_generic_ack ack{};
    cf_generic_ack_decode(r.data, r.len, &ack);
    cl_com_close_target(nh, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
    if (ack.error != 0) {
        errno = (int)ack.error;
        return CF_LOCK_REFUSED;
    }
    auto *d = static_cast<cf_lock_node_data *>(hm_alloc(sizeof(cf_lock_node_data)));
    d->lock_count = 1;
    cl_com_add_attachment(nh, CF_LOCK_NODE_ATTACHMENT, d, node_cleanup, nullptr, nullptr, log);
    cl_clog(log, CL_LOG_USER_MSG, 2, CNF,
            "Successfully obtained cluster configuration lock on node %s.\n", name);
    return 0;
}

extern "C" int cf_unlock_node(cl_com_handle *nh, cl_clogh *log)
{
    if (!cl_com_is_node(nh)) {
        errno = EINVAL;
        return -1;
    }
    const char *name = name_of(nh);
    const char *path = nullptr;
    int b = unlock_begin(nh, cl_com_see_hm_version(nh), &path, log);
    if (b <= 0)
        return b;
    int fd = -1;
    timeval tv = cf_lock_p_connect_timeout();
    if (cl_com_open_target(nh, CL_COM_OFFLINE_TARGET, 0, &fd, &tv, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                "Unable to establish a connection to node %s: %s\n", name, strerror(e));
        errno = e;
        return -1;
    }
    if (!cl_com_target_available(nh, CL_COM_OFFLINE_TARGET)) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF, "Unable to send unlock request to node %s\n",
                name);
        cl_com_close_target(nh, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
        errno = ETIMEDOUT;
        return -1;
    }
    Reply r;
    int x = cf_lock_p_exchange(fd, CONF_UNLOCK_REQ, path, &r.data, &r.len, log);
    if (x != 0) {
        int e = errno;
        log_exchange_failure(x, name, e, log);
        cl_com_close_target(nh, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return -1;
    }
    cl_com_close_target(nh, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
    return unlock_result(r, name, log);
}

int cf_lock_p_unlock_node_held(cl_com_handle *nh, cl_clogh *log)
{
    const char *name = name_of(nh);
    const char *release = (nh->flags & EXPIRED) ? nullptr : nh->release_version;
    const char *path = nullptr;
    int b = unlock_begin(nh, release, &path, log);
    if (b <= 0)
        return b;
    pconn *c = nh->pnode != nullptr ? &nh->pnode->offline_conn : nullptr;
    if (c == nullptr || !c->open) {
        cl_clog(log, CL_LOG_USER_MSG, 3, CNF,
                "Configuration lock on node %s went with its closed connection.\n", name);
        return 0;
    }
    Reply r;
    int x = cf_lock_p_exchange(c->fd, CONF_UNLOCK_REQ, path, &r.data, &r.len, log);
    if (x != 0) {
        int e = errno;
        log_exchange_failure(x, name, e, log);
        errno = e;
        return -1;
    }
    return unlock_result(r, name, log);
}

extern "C" int cf_is_node_locked(cl_com_handle *nh, cl_clogh *log)
{
    if (!cl_com_is_node(nh))
        return 0;
    cf_lock_node_data *lock_data = node_data(nh, log);
    if (lock_data == nullptr) {
        cl_clog(log, CL_LOG_USER_MSG, 3, CNF, "Node %s is not locked.\n", name_of(nh));
        return 0;
    }
    CL_CASSERT(log, CNF, lock_data->lock_count > 0);
    cl_clog(log, CL_LOG_USER_MSG, 3, CNF, "Node %s is locked with a lock count of %d.\n",
            name_of(nh), lock_data->lock_count);
    return 1;
}

extern "C" int cf_lock_node_destructor(cl_com_handle *nh, cl_clogh *log)
{
    cf_lock_node_data *lock_data = node_data(nh, log);
    CL_CASSERT(log, CNF, lock_data != NULL);
    CL_CASSERT(log, CNF, lock_data->lock_count > 0);
    // Whatever the nesting, a destroyed handle gives its lock back.
    lock_data->lock_count = 1;
    cf_lock_p_unlock_node_held(nh, log);
    return 0;
}
