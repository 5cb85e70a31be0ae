// The storage discovery engine: every node's disks and volume groups
// queried at the same time over several connections per node, one request
// outstanding per connection, disks in batches of up to six of one scope
// word, all connections waited on with one poll(), deadlines on the
// monotonic clock. Nodes older than the engine go through the one-node-at-
// a-time paths of the disk and volume-group queries.
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_progress_bar.h"
#include "config/discovery/cf_storage_query.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

#define CNF CL_MOD_CNF

namespace {

const int disks_per_query = 5;
int procs_adjust = 0;
int disks_started = 0;
int deadline_scale_ms = 1000; // milliseconds per second of a request's time

enum { OP_DISK_SCAN = 1, OP_DISK_QUERY = 2, OP_VG_SCAN = 4 };

// ---- the default transport ------------------------------------------------

int def_open_primary(void *, cl_com_handle *clh, const cf_node *n, cl_com_handle **nh, int *fd, cl_clogh *log)
{
    if (cf_private_open_node_target(clh, n, nh, fd, nullptr, log) != 0)
        return errno != 0 ? errno : EIO;
    if (cl_com_has_remote_node(*nh) == 1 && cf_fullhostname_init(log) != 0) {
        int e = errno != 0 ? errno : EIO;
        cf_private_close_node_target(*nh, *fd, CL_COM_RELEASE_CLOSE, log);
        *nh = nullptr;
        *fd = -1;
        return e;
    }
    return 0;
}

int def_open_extra(void *, cl_com_handle *nh, const cf_node *, int *fd, cl_clogh *log)
{
    if (cl_com_open_target(nh, 1, CL_COM_NEW_CONNECTION, fd, nullptr, log) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

void def_close_extra(void *, cl_com_handle *nh, int fd, cl_clogh *log)
{
    cl_com_close_target(nh, 1, fd, CL_COM_RELEASE_CLOSE, log);
}

void def_close_primary(void *, cl_com_handle *nh, int fd, int how, cl_clogh *log)
{
    cf_private_close_node_target(nh, fd, how, log);
}

const cf_stor_transport default_transport = {nullptr, def_open_primary, def_open_extra, def_close_extra,
                                             def_close_primary};
const cf_stor_transport *transport = &default_transport;

// ---- records --------------------------------------------------------------

struct stor_query_conn {
    int fd = -1;
    bool inuse = false;
    uint32_t op = 0;
    int results = 0;
    int first_vg = 0;
    int first_disk = 0;
    struct timespec sent = {0, 0};
    int timeout = 0;
};

struct snode {
    cf_node *node = nullptr;
    cl_com_handle *handle = nullptr;
    std::vector<std::unique_ptr<stor_query_conn>> conns;
    int state = STOR_NEW;
    int primary_fd = -1;
    bool primary_reopened = false;
    std::vector<cf_diskd> diskds;
    std::vector<uint32_t> scopes;
    int sent = 0;
    int first_pv = 0;
    cf_vgd *vgds = nullptr;
    int num_vgds = 0;
    int vgds_sent = 0;
    cf_pvd **pvds = nullptr;
    int *num_pvds = nullptr;
    cf_lvd **lvds = nullptr;
    int *num_lvds = nullptr;
    int num_diskds() const { return int(diskds.size()); }
    ~snode() { cf_free_lvm_tables(&vgds, num_vgds, &pvds, &num_pvds, &lvds, &num_lvds); }
};

using snode_list = std::vector<std::unique_ptr<snode>>;

const char *nname(const snode *s)
{
    return s->node->node.node_name;
}

bool os_needs_hw_path(const cf_node *n)
{
    return n->os_release[0] != 0 && strncmp(n->os_release, "Windows", 7) != 0 &&
           strncmp(n->os_release, "Linux", 5) != 0;
}

int read_mono(struct timespec *t)
{
    return clock_gettime(CLOCK_MONOTONIC, t) == 0 ? 0 : (errno != 0 ? errno : EINVAL);
}

int (*read_clock)(struct timespec *) = read_mono;

int now_mono(struct timespec *t)
{
    return read_clock(t);
}

// Milliseconds left until sent + timeout (0 when past).
long remaining_ms(const stor_query_conn &c, const struct timespec &now)
{
    long long dl = (long long)c.sent.tv_sec * 1000 + c.sent.tv_nsec / 1000000 + (long long)c.timeout * deadline_scale_ms;
    long long nw = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    return dl > nw ? long(dl - nw) : 0;
}

bool past_deadline(const stor_query_conn &c, const struct timespec &now)
{
    long long ns = c.sent.tv_nsec + (long long)c.timeout * deadline_scale_ms * 1000000LL;
    struct timespec dl = {time_t(c.sent.tv_sec + ns / 1000000000LL), long(ns % 1000000000LL)};
    return now.tv_sec > dl.tv_sec || (now.tv_sec == dl.tv_sec && now.tv_nsec > dl.tv_nsec);
}

void snode_shutdown(snode *s, int new_state, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Stopping storage queries on node %s\n", nname(s));
    if (new_state != STOR_DONE && new_state != STOR_FAILED)
        cl_cassfail(log, CNF, "((new_state == STOR_DONE) || (new_state == STOR_FAILED))", __FILE__, __LINE__);
    int how = (s->primary_reopened || new_state == STOR_FAILED) ? CL_COM_RELEASE_CLOSE : CL_COM_RELEASE_KEEP;
    s->state = new_state;
    for (auto &c : s->conns)
        if (c->fd >= 0 && c->fd != s->primary_fd)
            transport->close_extra(transport->ctx, s->handle, c->fd, log);
    s->conns.clear();
    if (s->primary_fd >= 0) {
        transport->close_primary(transport->ctx, s->handle, s->primary_fd, how, log);
        s->primary_fd = -1;
        s->handle = nullptr;
    }
}

int snode_add_conn(snode *s, cl_clogh *log)
{
    int fd = -1;
    int e = transport->open_extra(transport->ctx, s->handle, s->node, &fd, log);
    if (e != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to connect to node %s: %s\n", nname(s), strerror(e));
        return e;
    }
    auto c = std::make_unique<stor_query_conn>();
    c->fd = fd;
    s->conns.push_back(std::move(c));
    return 0;
}

int snode_reopen_conn(snode *s, stor_query_conn *c, cl_clogh *log)
{
    if (c->fd == s->primary_fd)
        s->primary_reopened = true; // closed with the node handle at shutdown
    else if (c->fd >= 0)
        transport->close_extra(transport->ctx, s->handle, c->fd, log);
    c->fd = -1;
    int fd = -1;
    int e = transport->open_extra(transport->ctx, s->handle, s->node, &fd, log);
    if (e != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to connect to node %s: %s\n", nname(s), strerror(e));
        return e;
    }
    c->fd = fd;
    return 0;
}

void snode_del_conn(snode *s, stor_query_conn *c, cl_clogh *log)
{
    if (c->fd >= 0 && c->fd != s->primary_fd)
        transport->close_extra(transport->ctx, s->handle, c->fd, log);
    s->conns.erase(std::remove_if(s->conns.begin(), s->conns.end(), [&](auto &p) { return p.get() == c; }),
                   s->conns.end());
}

void snode_append_disks(snode *s, const cf_diskd *d, int n, cl_clogh *log)
{
    if (n <= 0)
        cl_cassfail(log, CNF, "num_to_add > 0", __FILE__, __LINE__);
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "allocating %d new diskds for node %s\n", n, nname(s));
    size_t old = s->diskds.size();
    s->diskds.resize(old + size_t(n));
    if (d != nullptr)
        memcpy(&s->diskds[old], d, sizeof(cf_diskd) * size_t(n));
    else
        memset(&s->diskds[old], 0, sizeof(cf_diskd) * size_t(n));
    s->scopes.resize(old + size_t(n), 0);
}

void snode_del_disks(snode *s, int start, int n, cl_clogh *log)
{
    if (start + n > s->num_diskds())
        cl_cassfail(log, CNF, "((del_start + num_to_del) <= snode->num_diskds)", __FILE__, __LINE__);
    if (n <= 0)
        return;
    char f[129];
    memcpy(f, s->diskds[size_t(start)].dev_file, 128);
    f[128] = 0;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "deleting %d disks from node %s, starting at disk %s (%d)\n", n, nname(s), f,
            start);
    s->diskds.erase(s->diskds.begin() + start, s->diskds.begin() + start + n);
    s->scopes.erase(s->scopes.begin() + start, s->scopes.begin() + start + n);
    if (s->sent > start)
        s->sent = std::max(start, s->sent - n);
    auto adjust = [&](int &v) {
        if (v >= start + n)
            v -= n;
        else if (v >= start)
            v = start;
    };
    if (s->first_pv > 0)
        adjust(s->first_pv);
    for (auto &c : s->conns)
        if (c->inuse && c->op == OP_DISK_QUERY)
            adjust(c->first_disk);
}

void snode_create_vgs(snode *s, int n, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "creating %d vgs for node %s\n", n, nname(s));
    s->vgds = static_cast<cf_vgd *>(hm_alloc(sizeof(cf_vgd) * size_t(n)));
    memset(s->vgds, 0, sizeof(cf_vgd) * size_t(n));
    s->num_vgds = n;
}

const cf_pkg_vg *package_entry(const cl *c, const cf_node *n)
{
    uint32_t id = ntohl(n->node.node_id);
    return cf_find<cf_pkg_vg>(c->vm_vgs, [&](cf_pkg_vg *e) { return e->node_id == id; });
}

snode *snode_add(snode_list &list, cl *c, cf_node *n, int scope, cl_clogh *log)
{
    int disks = ((scope & 0x1c0) && !(scope & 0x40)) ? get_num_node_device_paths(n) : 0;
    int vgs = 0, source = 0;
    if ((scope & 0xe00) && !(scope & 0x200)) {
        const cf_pkg_vg *pe = nullptr;
        if ((vgs = n->vgs.count) > 0)
            source = 1;
        else if ((pe = package_entry(c, n)) != nullptr && (vgs = pe->names.count) > 0)
            source = 2;
        else if ((vgs = c->cl_vgs.count) > 0)
            source = 3;
    }
    list.push_back(std::make_unique<snode>());
    snode *s = list.back().get();
    s->node = n;
    if (disks > 0) {
        snode_append_disks(s, nullptr, disks, log);
        node_devs_to_diskds(n, s->diskds.data(), disks, log);
    }
    if (vgs > 0) {
        snode_create_vgs(s, vgs, log);
        if (source == 1)
            node_vgs_to_vgds(n, s->vgds, vgs, log);
        else if (source == 2)
            package_vgs_to_vgds(package_entry(c, n), s->vgds, vgs, log);
        else
            cl_vgs_to_vgds(c, s->vgds, vgs, log);
    }
    return s;
}

int snode_startup(cl_com_handle *clh, snode *s, cl_clogh *log)
{
    if (!s->conns.empty())
        cl_cassfail(log, CNF, "cl_list_size(snode->conns) == 0", __FILE__, __LINE__);
    int fd = -1;
    int e = transport->open_primary(transport->ctx, clh, s->node, &s->handle, &fd, log);
    if (e != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to connect to node %s: %s\n", nname(s), strerror(e));
        s->state = STOR_FAILED;
        return e;
    }
    s->primary_fd = fd;
    auto c = std::make_unique<stor_query_conn>();
    c->fd = fd;
    s->conns.push_back(std::move(c));
    s->state = STOR_RUNNING;
    return 0;
}

void log_snode(const snode *s, int level, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, level, CNF, "snode %s:\n", nname(s));
    cl_clog(log, CL_LOG_ACTION, level, CNF, "state %d, primary_fd %d, %d conns:\n", s->state, s->primary_fd,
            int(s->conns.size()));
    for (auto &c : s->conns) {
        cl_clog(log, CL_LOG_ACTION, level, CNF, "conn fd %d:\n", c->fd);
        cl_clog(log, CL_LOG_ACTION, level, CNF,
                "inuse %u, op %u, results %d, 1st vg %d, 1st disk %d, sent %lu.%06ld, timeout %d\n", unsigned(c->inuse),
                c->op, c->results, c->first_vg, c->first_disk, (unsigned long)c->sent.tv_sec, c->sent.tv_nsec / 1000,
                c->timeout);
    }
    cl_clog(log, CL_LOG_ACTION, level, CNF, "%d diskds, %d sent, first_pv %d, %d vgds, %d sent\n", s->num_diskds(),
            s->sent, s->first_pv, s->num_vgds, s->vgds_sent);
}

// ---- connections ----------------------------------------------------------

// The round-robin walk over every connection of every running node.
struct cursor {
    size_t node = 0;
    size_t conn = 0;
    bool none = true;
};

stor_query_conn *next_idle_conn(snode_list &list, cursor &cur)
{
    size_t ni = cur.none ? 0 : cur.node, ci = cur.none ? 0 : cur.conn + 1;
    for (; ni < list.size(); ni++, ci = 0) {
        snode *s = list[ni].get();
        if (s->state != STOR_RUNNING)
            continue;
        for (; ci < s->conns.size(); ci++)
            if (!s->conns[ci]->inuse) {
                cur = {ni, ci, false};
                return s->conns[ci].get();
            }
    }
    cur = {};
    return nullptr;
}

stor_query_conn *idle_conn_of(snode *s)
{
    for (auto &c : s->conns)
        if (!c->inuse)
            return c.get();
    return nullptr;
}

int queries_to_send(const snode_list &list, int kind, cl_clogh *log)
{
    if (kind != 1 && kind != 2)
        cl_cassfail(log, CNF, "vg_or_disk invalid", __FILE__, __LINE__);
    for (auto &s : list)
        if (s->state == STOR_RUNNING &&
            (kind == 1 ? s->sent < s->num_diskds() : s->vgds_sent < s->num_vgds))
            return 1;
    return 0;
}

int send_storage_query(snode *s, stor_query_conn *c, uint32_t op, int flags, cl_clogh *log)
{
    if (c->inuse)
        cl_cassfail(log, CNF, "!conn->inuse", __FILE__, __LINE__);
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "op %d to %s, fd %d\n", int(op), nname(s), c->fd);
    c->op = op;
    int rc = 0;
    if (op == OP_DISK_SCAN) {
        c->results = c->first_vg = c->first_disk = 0;
        c->timeout = 120;
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Send disk scan to %s: num %d timeout %d\n", nname(s), 0, c->timeout);
        rc = disk_query_req_send(s->node, c->fd, 0x40, flags, nullptr, 0, log);
    } else if (op == OP_DISK_QUERY) {
        int start = s->sent, n = 1;
        uint32_t w = s->scopes[size_t(start)];
        while (start + n < s->num_diskds() && n <= disks_per_query && s->scopes[size_t(start + n)] == w)
            n++;
        c->results = n;
        c->first_disk = start;
        c->first_vg = 0;
        c->timeout = (w & 0x100) ? 120 : 60;
        char f[129];
        memcpy(f, s->diskds[size_t(start)].dev_file, 128);
        f[128] = 0;
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Send disk query to %s %d: disk %s num %d timeout %d\n", nname(s), c->fd, f,
                n, c->timeout);
        rc = disk_query_req_send(s->node, c->fd, w & ~0x40u, flags, &s->diskds[size_t(start)], n, log);
        s->sent += n;
    } else if (op == OP_VG_SCAN) {
        c->results = s->num_vgds;
        c->first_vg = c->first_disk = 0;
        c->timeout = 120;
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Send vg scan to %s: num %d timeout %d\n", nname(s), s->num_vgds,
                c->timeout);
        rc = lvm_query_req_send(s->node, c->fd, 0x200, s->vgds, s->num_vgds, log);
        s->vgds_sent = s->num_vgds;
    } else {
        cl_cassfail(log, CNF, "Bad op", __FILE__, __LINE__);
    }
    if (rc != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Could not send message to node %s: %s\n", nname(s), strerror(rc));
        snode_shutdown(s, STOR_FAILED, log);
        return rc;
    }
    int e = now_mono(&c->sent);
    if (e != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "clock_gettime failed: %s\n", strerror(e));
        snode_shutdown(s, STOR_FAILED, log);
        return e;
    }
    c->inuse = true;
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Sent at %lu\n", (unsigned long)c->sent.tv_sec);
    return 0;
}

int recv_storage_reply(snode *s, stor_query_conn *c, long wait_ms, cl_clogh *log)
{
    if (!c->inuse)
        cl_cassfail(log, CNF, "conn->inuse", __FILE__, __LINE__);
    c->inuse = false;
    void *msg = nullptr;
    uint32_t len = 0;
    // The frame is read within what is left of the request's time.
    struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
    if (tv.tv_sec == 0 && tv.tv_usec < 100000)
        tv.tv_usec = 100000;
    if (cl_msg_tcp_recv(c->fd, &msg, &len, &tv, log) != 0) {
        int e = errno != 0 ? errno : EIO;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to receive device query message from %s: %s\n", nname(s),
                strerror(e));
        return e;
    }
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Got message from %s\n", nname(s));
    uint32_t expect = c->op == OP_VG_SCAN ? LVM_QUERY_ACK : DISK_QUERY_ACK;
    if (c->op != OP_DISK_SCAN && c->op != OP_DISK_QUERY && c->op != OP_VG_SCAN)
        cl_cassfail(log, CNF, "Bad expected op", __FILE__, __LINE__);
    if (cf_check_ack_msg(msg, len, expect, nname(s), log) != 0) {
        int e = errno != 0 ? errno : EPROTO;
        cl_msg_free(&msg);
        return e;
    }
    int rc = 0;
    if (c->op == OP_DISK_SCAN) {
        if (s->num_diskds() != 0)
            cl_cassfail(log, CNF, "(snode->num_diskds == 0)", __FILE__, __LINE__);
        cf_diskd *d = nullptr;
        int n = 0;
        rc = disk_query_ack_save(msg, s->node, &d, &n, len, log);
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Received disk scan reply from %s: num %d\n", nname(s), n);
        if (rc == 0 && n > 0)
            snode_append_disks(s, d, n, log);
        hm_free(d);
    } else if (c->op == OP_DISK_QUERY) {
        cf_diskd *d = &s->diskds[size_t(c->first_disk)];
        int n = c->results;
        rc = disk_query_ack_save(msg, s->node, &d, &n, len, log);
        char f[129];
        memcpy(f, s->diskds[size_t(c->first_disk)].dev_file, 128);
        f[128] = 0;
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Received disk query reply from %s %d: disk %s num %d\n", nname(s), c->fd,
                f, n);
        if (rc == 0 && n < c->results)
            snode_del_disks(s, c->first_disk + n, c->results - n, log);
    } else {
        int n = s->num_vgds;
        rc = lvm_query_ack_save(msg, s->node, &s->vgds, &n, &s->pvds, &s->num_pvds, &s->lvds, &s->num_lvds, len, log);
        if (rc == 0)
            s->num_vgds = n;
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Received lvm scan reply from %s: vgs %d\n", nname(s), n);
    }
    cl_msg_free(&msg);
    return rc;
}

int recv_next_storage_reply(snode_list &list, bool fail_on_timeout, int *saved_error, cl_clogh *log)
{
    struct timespec now;
    int e = now_mono(&now);
    if (e != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "clock_gettime failed: %s\n", strerror(e));
        *saved_error = e;
        return -1;
    }
    std::vector<struct pollfd> pfds;
    long wait = -1;
    for (auto &s : list) {
        if (s->state != STOR_RUNNING)
            continue;
        for (auto &c : s->conns) {
            if (!c->inuse)
                continue;
            long r = remaining_ms(*c, now);
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "fd %d sent %lu, to_delta %d, now %lu, timeout %lu, soon %lu\n", c->fd,
                    (unsigned long)c->sent.tv_sec, c->timeout, (unsigned long)now.tv_sec, (unsigned long)(r / 1000),
                    (unsigned long)(wait < 0 ? r / 1000 : std::min(wait, r) / 1000));
            if (wait < 0 || r < wait)
                wait = r;
            pfds.push_back({c->fd, POLLIN, 0});
        }
    }
    if (pfds.empty()) {
        *saved_error = EINVAL;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "No remote connections are active. Check syslog for details \n");
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Waiting %lu sec with %d max fds\n", (unsigned long)(wait / 1000),
            int(pfds.size()));
    // Round up so that a deadline is past when the wait ends.
    int ready;
    for (;;) {
        ready = poll(pfds.data(), pfds.size(), int(wait) + 1);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    if (ready < 0) {
        *saved_error = errno;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Error waiting for messages: %s\n", strerror(errno));
        return -1;
    }
    if ((e = now_mono(&now)) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "clock_gettime failed: %s\n", strerror(e));
        *saved_error = e;
        return -1;
    }
    if (ready > 0)
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "%d replies\n", ready);
    else
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "select timed out\n");
    auto readable = [&](int fd) {
        for (auto &p : pfds)
            if (p.fd == fd)
                return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        return false;
    };
    int timed_out = 0, handled = 0;
    for (auto &sp : list) {
        snode *s = sp.get();
        if (s->state != STOR_RUNNING)
            continue;
        std::vector<stor_query_conn *> conns;
        for (auto &c : s->conns)
            conns.push_back(c.get());
        for (stor_query_conn *c : conns) {
            if (s->state != STOR_RUNNING)
                break;
            if (!c->inuse)
                continue;
            if (readable(c->fd)) {
                handled++;
                int rc = recv_storage_reply(s, c, remaining_ms(*c, now), log);
                if (rc != 0) {
                    *saved_error = rc;
                    snode_shutdown(s, STOR_FAILED, log);
                    break;
                }
                continue;
            }
            if (!past_deadline(*c, now))
                continue;
            c->inuse = false;
            timed_out++;
            if (c->op == OP_DISK_SCAN) {
                printf("\nTimed out trying to scan disks on node %s\n", nname(s));
            } else if (c->op == OP_DISK_QUERY) {
                printf("\nTimed out trying to query the following disk(s) on node %s\n", nname(s));
                for (int i = 0; i < c->results && c->first_disk + i < s->num_diskds(); i++) {
                    char f[129];
                    memcpy(f, s->diskds[size_t(c->first_disk + i)].dev_file, 128);
                    f[128] = 0;
                    printf("  %s\n", f);
                }
                *saved_error = ENXIO;
            } else {
                printf("\nTimed out trying to scan volume groups on node %s\n", nname(s));
            }
            fflush(stdout);
            if (fail_on_timeout) {
                snode_shutdown(s, STOR_FAILED, log);
                break;
            }
            int re = snode_reopen_conn(s, c, log);
            if (re != 0) {
                snode_del_conn(s, c, log);
                if (s->conns.empty()) {
                    *saved_error = re;
                    snode_shutdown(s, STOR_FAILED, log);
                    break;
                }
            }
        }
    }
    return handled + timed_out;
}

// ---- phases ---------------------------------------------------------------

void add_conns_for_disks(snode_list &list, cl_clogh *log)
{
    for (auto &s : list) {
        if (s->state != STOR_RUNNING)
            continue;
        int want = cf_stor_conns_for_disks(s->num_diskds(), procs_adjust);
        int cur = int(s->conns.size());
        if (cur <= 0)
            cl_cassfail(log, CNF, "cur_conns > 0", __FILE__, __LINE__);
        if (cur >= want)
            continue;
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Adding %d connections to node %s\n", want - cur, nname(s.get()));
        while (int(s->conns.size()) < want)
            if (snode_add_conn(s.get(), log) != 0)
                return;
    }
}

int prepare_diskds(snode_list &list, int scope, cl_clogh *log)
{
    for (auto &sp : list) {
        snode *s = sp.get();
        if (s->state != STOR_RUNNING)
            continue;
        auto unknown = [](const char *n) {
            return strncmp(n, "unknown device", 40) == 0 || strncmp(n, "[unknown]", 40) == 0;
        };
        int extra = 0;
        for (int i = 0; i < s->num_vgds; i++)
            for (int k = 0; s->num_pvds != nullptr && k < s->num_pvds[i]; k++)
                if (diskd_find(s->diskds.data(), s->num_diskds(), s->pvds[i][k].name) < 0)
                    extra++;
        int base = s->num_diskds(), next_new = -1;
        if (extra > 0) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Found %d pvs on node %s not in diskd array\n", extra, nname(s));
            s->first_pv = base;
            next_new = base;
            snode_append_disks(s, nullptr, extra, log);
        }
        const char *lock_lun = s->node->node.first_lock_pv;
        for (int i = 0; i < s->num_diskds(); i++) {
            s->scopes[size_t(i)] = (uint32_t(scope) & 0x140) | 0x80;
            if (lock_lun[0] != 0 && strncmp(s->diskds[size_t(i)].dev_file, lock_lun, 40) == 0) {
                s->scopes[size_t(i)] |= 0x100;
                cl_clog(log, CL_LOG_ACTION, 3, CNF, "probing cluster lock lun %s on node %s\n", lock_lun, nname(s));
            }
        }
        for (int i = 0; i < s->num_vgds; i++) {
            bool marked = false;
            for (int k = 0; s->num_pvds != nullptr && k < s->num_pvds[i]; k++) {
                cf_pvd &p = s->pvds[i][k];
                int idx = diskd_find(s->diskds.data(), base, p.name);
                if ((idx < 0 || unknown(p.name)) && next_new >= 0 && next_new < s->num_diskds()) {
                    idx = next_new++;
                    cf_diskd &d = s->diskds[size_t(idx)];
                    memcpy(d.dev_file, p.name, sizeof d.dev_file);
                    memcpy(d.intf_type, p.intf_type, sizeof d.intf_type);
                    memcpy(d.hw_path, p.attr, sizeof d.hw_path);
                    memcpy(d.id, p.id, sizeof d.id);
                }
                if (idx < 0)
                    continue;
                const bconfig_node &b = s->node->node;
                if ((b.first_lock_pv[0] != 0 && strncmp(p.name, b.first_lock_pv, 40) == 0) ||
                    (b.second_lock_pv[0] != 0 && strncmp(p.name, b.second_lock_pv, 40) == 0)) {
                    cl_clog(log, CL_LOG_ACTION, 3, CNF, "probing cluster lock disk %s on node %s\n", p.name, nname(s));
                    s->scopes[size_t(idx)] |= 0x100;
                    marked = true;
                }
                if ((scope & 0x800) || !marked) {
                    cl_clog(log, CL_LOG_ACTION, 3, CNF, "probing disk %s on node %s\n", p.name, nname(s));
                    s->scopes[size_t(idx)] |= 0x100;
                    marked = true;
                }
            }
        }
        if (!(next_new < 0 || next_new == s->num_diskds()))
            cl_cassfail(log, CNF, "( (next_new_diskd == 0) || (next_new_diskd == snode->num_diskds) )", __FILE__,
                        __LINE__);
        log_snode(s, 5, log);
    }
    return 0;
}

void fill_in_pvds(snode_list &list, cl_clogh *log)
{
    for (auto &sp : list) {
        snode *s = sp.get();
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "fill in pvds %s, %d vgs %d diskds\n", nname(s), s->num_vgds,
                s->num_diskds());
        for (int i = 0; i < s->num_vgds; i++)
            for (int k = 0; s->num_pvds != nullptr && k < s->num_pvds[i]; k++) {
                cf_pvd &p = s->pvds[i][k];
                int idx = diskd_find(s->diskds.data(), s->num_diskds(), p.name);
                if (idx < 0)
                    continue;
                const cf_diskd &d = s->diskds[size_t(idx)];
                log_diskd(&d, 5, log);
                memcpy(p.intf_type, d.intf_type, sizeof p.intf_type);
                memcpy(p.attr, d.hw_path, sizeof p.attr);
                memcpy(p.id, d.id, sizeof d.id);
            }
        if (s->first_pv > 0) {
            s->diskds.resize(size_t(s->first_pv));
            s->scopes.resize(size_t(s->first_pv));
        }
    }
}

void save_diskds(snode_list &list, int flags, cl_clogh *log)
{
    for (auto &s : list)
        for (int i = 0; i < s->num_diskds(); i++) {
            if (!(s->scopes[size_t(i)] & 0x100))
                continue;
            if (os_needs_hw_path(s->node) && s->diskds[size_t(i)].hw_path[0] == 0)
                continue;
            diskd_to_node(s->node, &s->diskds[size_t(i)], flags, log);
        }
}

void print_disk_progress(snode_list &list, int flags)
{
    long outstanding = 0, total = 0, sent = 0;
    for (auto &s : list) {
        total += s->num_diskds();
        sent += s->sent;
        if (s->state == STOR_RUNNING)
            for (auto &c : s->conns)
                if (c->inuse)
                    outstanding += c->results;
    }
    if (!disks_started) {
        long best = 0;
        for (auto &s : list) {
            if (!(flags & 0x8000) || (flags & 0x100000))
                printf("Found %u devices on node %s\n", unsigned(s->num_diskds()), nname(s.get()));
            long ms = 0;
            for (uint32_t w : s->scopes)
                ms += (w & 0x100) ? 250 : 30;
            size_t c = s->conns.size();
            if (c > 1)
                ms = long(double(ms) * (0.78 / exp(double(c - 1)) + 0.22));
            for (int k = 0; k < disks_per_query - 1; k++)
                ms = long(double(ms) * 0.95);
            best = std::max(best, ms);
        }
        if (total > 0 && (!(flags & 0x8000) || (flags & 0x1))) {
            if (best <= 90000)
                printf("Analysis of %d devices should take approximately %d seconds\n", int(total), int(best / 1000 + 1));
            else
                printf("Analysis of %d devices should take approximately %d minutes\n", int(total),
                       int(best / 60000 + 1));
        }
        disks_started = 1;
    }
    if (!(flags & 0x8000) || (flags & 0x1))
        cf_private_print_progress_bar(int(sent - outstanding), int(total));
    fflush(stdout);
}

// Requests still outstanding on running nodes (a stopped node's are gone).
bool in_flight(const snode_list &list)
{
    for (auto &s : list)
        if (s->state == STOR_RUNNING)
            for (auto &c : s->conns)
                if (c->inuse)
                    return true;
    return false;
}

// Waits until every request of a scan phase is answered or timed out.
void wait_phase(snode_list &list, int sent, int *saved_error, cl_clogh *log)
{
    int done = 0;
    while (done < sent && in_flight(list)) {
        int r = recv_next_storage_reply(list, true, saved_error, log);
        if (r < 0)
            break;
        done += r;
    }
}

} // namespace

void cf_set_storage_transport_for_test(const cf_stor_transport *t)
{
    transport = t != nullptr ? t : &default_transport;
}

void cf_set_storage_deadline_scale_for_test(int ms_per_s)
{
    deadline_scale_ms = ms_per_s > 0 ? ms_per_s : 1000;
}

void cf_reset_disk_progress_for_test(void)
{
    disks_started = 0;
}

void cf_set_storage_clock_for_test(int (*clock)(struct timespec *now))
{
    read_clock = clock != nullptr ? clock : read_mono;
}

int cf_stor_conns_for_disks(int n, int adjust)
{
    int want = 1;
    if (n > 0) {
        int x = int(trunc(0.7881503462981808 * log(double(n)) - 1.0832622864546435));
        want = (adjust != 0 && x + adjust < n) ? x + adjust : x;
    }
    if (want < 1)
        want = 1;
    return std::min(want, int(CF_STOR_MAX_CONNS));
}

int gather_storage_data(cl *c, int scope, int flags, cl_clogh *log)
{
    int saved_error = 0;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Gathering storage info\n");
    cl_com_handle *clh = nullptr;
    if (transport == &default_transport) {
        clh = cf_private_get_cluster_handle(c, 0, log);
        if (clh == nullptr) {
            int e = errno;
            printf("get cl handle failed: %d\n", e);
            c->verify_counts[2]++; // the error count
            errno = e;
            return -1;
        }
    }
    const char *adj = get_platform_var("HM_STOR_PROCS_ADJUST");
    if (adj != nullptr && adj[0] != 0 && atoi(adj) != 0) {
        procs_adjust = atoi(adj);
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Using HM_STOR_PROCS_ADJUST %d\n", procs_adjust);
    }
    snode_list list;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if ((n->flags & CF_NODE_EXPIRED) || n->config_message_version < CF_STORAGE_ENGINE_VERSION)
            continue;
        snode *s = snode_add(list, c, n, scope, log);
        int e = snode_startup(clh, s, log);
        if (e != 0) {
            saved_error = e;
            list.pop_back();
            continue;
        }
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Gather storage info for node %s: %d disks, %d vgs\n", nname(s),
                s->num_diskds(), s->num_vgds);
        log_snode(s, 5, log);
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "storage init done\n");

    if (scope & 0x40) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Scanning disks\n");
        int sent = 0;
        for (auto &s : list) {
            if (s->state != STOR_RUNNING || !os_needs_hw_path(s->node))
                continue;
            stor_query_conn *cn = idle_conn_of(s.get());
            if (cn == nullptr)
                continue;
            int rc = send_storage_query(s.get(), cn, OP_DISK_SCAN, flags, log);
            if (rc == 0)
                sent++;
            else
                saved_error = rc;
        }
        wait_phase(list, sent, &saved_error, log);
    }
    if (scope & 0xe00) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Scanning volume groups\n");
        int sent = 0;
        for (auto &s : list) {
            if (s->state != STOR_RUNNING || s->num_vgds <= 0)
                continue;
            stor_query_conn *cn = idle_conn_of(s.get());
            if (cn == nullptr)
                continue;
            int rc = send_storage_query(s.get(), cn, OP_VG_SCAN, flags, log);
            if (rc == 0)
                sent++;
            else
                saved_error = rc;
        }
        wait_phase(list, sent, &saved_error, log);
    }
    if (scope & 0xc00)
        prepare_diskds(list, scope, log);
    if (scope & 0xd80) {
        add_conns_for_disks(list, log);
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Querying disks\n");
        long sent = 0, completed = 0;
        cursor cur;
        while (queries_to_send(list, 1, log) || in_flight(list)) {
            stor_query_conn *cn;
            while ((cn = next_idle_conn(list, cur)) != nullptr) {
                snode *s = list[cur.node].get();
                cl_clog(log, CL_LOG_ACTION, 5, CNF,
                        "node %s, conn %d, msgs- sent %ld recvd %ld, disks- sent %d of %d, scope 0x%x\n", nname(s),
                        cn->fd, sent, completed, s->sent, s->num_diskds(),
                        s->sent < s->num_diskds() ? s->scopes[size_t(s->sent)] : unsigned(scope));
                if (s->sent >= s->num_diskds())
                    continue;
                int rc = send_storage_query(s, cn, OP_DISK_QUERY, flags, log);
                if (rc == 0) {
                    sent++;
                } else {
                    saved_error = rc;
                    if (s->state == STOR_FAILED)
                        cur = {};
                }
            }
            if (in_flight(list)) {
                int r = recv_next_storage_reply(list, false, &saved_error, log);
                if (r < 0)
                    break;
                completed += r;
                if (flags & 0x2)
                    print_disk_progress(list, flags);
            } else if (!queries_to_send(list, 1, log)) {
                break;
            }
        }
        fill_in_pvds(list, log);
    }
    save_diskds(list, flags, log);
    if (scope & 0xe00)
        for (auto &s : list)
            after_recv_lvm_query(s->node, scope, s->vgds, s->num_vgds, s->pvds, s->num_pvds, s->lvds, s->num_lvds,
                                 &saved_error, log);
    for (auto &s : list)
        if (s->state == STOR_RUNNING)
            snode_shutdown(s.get(), STOR_DONE, log);
    list.clear();
    if (clh != nullptr)
        cl_com_close_cluster(clh);
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "gather_storage_data saved_error %d\n", saved_error);
    if (saved_error != 0) {
        errno = saved_error;
        return -1;
    }
    return 0;
}

int cf_private_gather_storage_config(cl *c, int scope, int flags, cl_clogh *log)
{
    bool lock_lun = (ntohl(c->cluster.flags) & 0x40) != 0;
    if (((flags & 0x1) && !(flags & 0x8000)) || ((flags & 0x100000) && (lock_lun || (flags & 0x2000))))
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Gathering storage information\n");
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "gather storage: scope 0x%x, flags 0x%d\n", unsigned(scope), flags);
    int current = 0, older = 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (n->flags & CF_NODE_EXPIRED)
            continue;
        if (n->config_message_version >= CF_STORAGE_ENGINE_VERSION)
            current++;
        else
            older++;
    }
    int kept = 0;
    if (current > 0 && gather_storage_data(c, scope, flags, log) != 0)
        kept = errno;
    if (older > 0) {
        if (flags & 0x1)
            cl_clog(log, CL_LOG_ACTION, 0, CNF,
                    "Gathering storage information from older versions of Hexmoor.\nThis may take some time.\n");
        if (cf_private_gather_device_config(c, scope, flags, log) != 0 && kept == 0)
            kept = errno;
        if (cf_private_gather_lvm_config(c, scope, flags, log) != 0 && kept == 0)
            kept = errno;
    }
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "cf_private_gather_storage_config returns %d, errno %d\n", kept ? -1 : 0,
            kept);
    if (kept != 0) {
        errno = kept;
        return -1;
    }
    return 0;
}

int cf_private_evaluate_storage_config(cl *c, int scope, int flags, cl_clogh *log)
{
    int kept = 0;
    if (cf_private_evaluate_device_config(c, scope, log) != 0)
        kept = errno;
    if (cf_private_evaluate_lvm_config(c, scope, flags, log) != 0 && kept == 0)
        kept = errno;
    if (kept != 0) {
        errno = kept;
        return -1;
    }
    return 0;
}
