// Target connections: choice of the serving node, open/share/give back of
// its connections (see cl_com_target.h).
#include "utils/com/cl_com_target.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_token.h"
#include "utils/core/cl_list.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

#define CNF CL_MOD_CNF

cl_com_target_entry target_table[3] = {
    {0, 0, "", 0},
    {CL_COM_OFFLINE_TARGET, 0, "hacl-cfg", 0},
    {CL_COM_ONLINE_TARGET, 0, "hacl-local", 0},
};
uint32_t invalid_target_mask = 0;
int cache_targets = 0;

namespace {


bool good_target(int t)
{
    return t == CL_COM_OFFLINE_TARGET || t == CL_COM_ONLINE_TARGET;
}

int fail(int e)
{
    errno = e;
    return -1;
}

const char *cluster_of(cl_com_handle *nh)
{
    return nh->parent != nullptr && nh->parent->cluster_name != nullptr ? nh->parent->cluster_name
                                                                        : "";
}

bool usable(pnode *p, int target)
{
    return !(p->flags & EXPIRED) && TARGET_MASK_IS_SET(p->valid_targets, target);
}

// The node serving target for h. Returns 0 with *out set, or -1 with errno;
// on ENOENT *out may still name the node.
int choose(cl_com_handle *h, int target, pnode **out, cl_clogh *log)
{
    *out = nullptr;
    if (!good_target(target))
        return fail(EINVAL);
    if (!TARGET_MASK_IS_SET(valid_target_mask, target))
        return fail(ENOENT);
    const char *tn = cl_com_p_get_target_name(target);
    if (h == nullptr) {
        if (local_pnode == nullptr)
            return fail(ENODEV);
        *out = local_pnode;
        if (!TARGET_MASK_IS_SET(local_pnode->valid_targets, target))
            return fail(ENOENT);
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Chose %s for local %s target\n", local_pnode->name, tn);
        return 0;
    }
    if (h->magic_number == CL_COM_NODE_MAGIC) {
        pnode *p = h->pnode;
        if (p == nullptr)
            return fail(EINVAL);
        *out = p;
        if (!TARGET_MASK_IS_SET(p->valid_targets, target)) {
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Chose %s but no %s target available in cluster %s\n",
                    p->name, tn, cluster_of(h));
            return fail(ENOENT);
        }
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Chose %s for node %s target in cluster %s\n", p->name,
                tn, cluster_of(h));
        return 0;
    }
    if (h->magic_number != CL_COM_CLUSTER_MAGIC)
        return fail(EINVAL);
    cl_com_p_update_cluster_handle(h, log);
    pnode *fallback = nullptr, *running = nullptr, *first = nullptr;
    bool local_present = false;
    for (cl_list_node *n = h->nodes.first; n != nullptr; n = n->next) {
        pnode *p = reinterpret_cast<cl_com_handle *>(n)->pnode;
        if (p == nullptr)
            continue;
        if (first == nullptr)
            first = p;
        if (p == local_pnode)
            local_present = true;
        if (!usable(p, target))
            continue;
        if (fallback == nullptr)
            fallback = p;
        if ((p->flags & CLUSTER_RUNNING) && !(p->flags & (CLUSTER_STARTING | CLUSTER_BUSY)) &&
            (running == nullptr || p == local_pnode))
            running = p;
    }
    pnode *choice;
    if (target == CL_COM_ONLINE_TARGET && running != nullptr)
        choice = running;
    else if (local_present)
        choice = usable(local_pnode, target) ? local_pnode
                 : fallback != nullptr       ? fallback
                                             : local_pnode;
    else
        choice = fallback != nullptr ? fallback : first;
    *out = choice;
    const char *cn = h->cluster_name != nullptr ? h->cluster_name : "";
    if (choice != nullptr && TARGET_MASK_IS_SET(h->available_targets, target)) {
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Chose %s for cluster %s %s target\n", choice->name, cn,
                tn);
        return 0;
    }
    if (choice != nullptr)
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Chose %s for cluster %s but no %s target\n",
                choice->name, cn, tn);
    else
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Cluster %s has no %s target\n", cn, tn);
    return fail(ENOENT);
}

cl_com_added_conn *find_added(pconn *c, int fd)
{
    for (cl_list_node *n = c->added.first; n != nullptr; n = n->next) {
        auto *a = reinterpret_cast<cl_com_added_conn *>(n);
        if (a->fd == fd)
            return a;
    }
    return nullptr;
}

// Closes one connection (open, fd): 0, or -1 when the disconnect failed.
int close_one(int target, int *open, int *fd, pnode *p, cl_clogh *log)
{
    if (!*open)
        return 0;
    if (!good_target(target))
        CL_CABORT(CNF, "Invalid target\n");
    cl_clog(log, CL_LOG_TRACE, 5, CNF, "Closing %s target for node %s using fd %d\n",
            cl_com_p_get_target_name(target), p->name, *fd);
    int r = cl_com_p_close_fd(target, *fd, log);
    if (target == CL_COM_OFFLINE_TARGET || cl_com_p_online_disconnect_func != nullptr)
        *fd = -1;
    *open = 0;
    return r;
}

// Closes the connection of fd: an added one alone, the primary with all
// added ones (which leave the list).
int close_target(pnode *p, int target, int fd, cl_clogh *log)
{
    pconn *c = cl_com_p_pnode_conn(p, target);
    if (c->open && c->fd == fd) {
        int r = 0;
        while (cl_list_node *n = c->added.first) {
            auto *a = reinterpret_cast<cl_com_added_conn *>(n);
            if (close_one(target, &a->open, &a->fd, p, log) != 0)
                r = -1;
            cl_list_delete(&c->added, a);
        }
        if (close_one(target, &c->open, &c->fd, p, log) != 0) {
            p->valid_targets &= ~CL_COM_TARGET_BIT(target);
            p->checked_targets &= ~CL_COM_TARGET_BIT(target);
            r = -1;
        }
        c->fd = -1;
        c->refs = 0;
        return r;
    }
    cl_com_added_conn *a = find_added(c, fd);
    CL_CASSERT(log, CNF, (a != NULL));
    return close_one(target, &a->open, &a->fd, p, log);
}

int exchange_wait_s = CL_COM_EXCHANGE_TIMEOUT_S;

int connect_cfg(pnode *p, uint32_t ip4, const uint8_t *ip6, int af, int *fd,
                const struct timeval *timeout, cl_clogh *log)
{
    static const uint8_t zero16[16] = {};
    const char *host = nullptr;
    const uint8_t *a6 = nullptr;
    uint32_t a4 = 0;
    if (af == PROTO_IPV4) {
        if (ip4 != 0)
            a4 = ip4;
        else if (p->best_af == PROTO_IPV4 && !cl_com_is_addr_not_set(PROTO_IPV4, p->best_addr))
            memcpy(&a4, p->best_addr, 4);
        else
            host = p->name;
    } else {
        if (ip6 != nullptr && memcmp(ip6, zero16, 16) != 0)
            a6 = ip6;
        else if (p->best_af == PROTO_IPV6 && !cl_com_is_addr_not_set(PROTO_IPV6, p->best_addr))
            a6 = p->best_addr;
        else
            host = p->name;
    }
    char text[64] = "";
    if (host == nullptr)
        hm_inet_ntop(af == PROTO_IPV4 ? AF_INET : AF_INET6,
                     af == PROTO_IPV4 ? static_cast<const void *>(&a4) : a6, text, sizeof text);
    cl_clog(log, CL_LOG_ACTION, 2, CNF,
            "About to call cl_msg_tcp_connect\nhostname:%s, af:%d, addr:%s\n", p->name, af, text);
    in_port_t port = target_table[CL_COM_OFFLINE_TARGET].port;
    int r = cl_msg_tcp_connect(fd, port, host, a4, a6, af, timeout, log);
    if (r != 0 && host != nullptr && hm_ipmode == IPMODE_BOTH) {
        int e = errno;
        if (*fd >= 0)
            cl_msg_close(*fd);
        *fd = -1;
        af = hm_switch_preferred_af();
        cl_clog(log, CL_LOG_ACTION, 2, CNF,
                "About to call cl_msg_tcp_connect\nhostname:%s, af:%d, addr:%s\n", p->name, af,
                "");
        r = cl_msg_tcp_connect(fd, port, host, 0, nullptr, af, timeout, log);
        if (r != 0 && errno == 0)
            errno = e;
    }
    if (r != 0) {
        int e = errno;
        p->valid_targets &= ~CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET);
        if (*fd >= 0)
            cl_msg_close(*fd);
        *fd = -1;
        return fail(e);
    }
    cl_clog(log, CL_LOG_ACTION, 2, CNF,
            "About to call cl_com_p_security_token_exchange\nhostname:%s, protocol:%d, addr:%s\n",
            p->name, af, text);
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "pconn->fd is %d\n", *fd);
    // A daemon that accepts but never answers must not hold com_lock for
    // ever: without the caller's time-out the exchange gets its own.
    struct timeval bound = {exchange_wait_s, 0};
    int t = cl_com_p_security_token_exchange(*fd, timeout ? timeout : &bound, log);
    if (t == 0)
        return 0;
    int e = errno;
    cl_msg_close(*fd);
    *fd = -1;
    if (t == -2) {
        // An older daemon answered with its version and closed its side: a
        // fresh connection is used without the exchange.
        if (cl_msg_tcp_connect(fd, port, host, a4, a6, af, timeout, log) == 0)
            return 0;
        e = errno;
        if (*fd >= 0)
            cl_msg_close(*fd);
        *fd = -1;
    }
    p->valid_targets &= ~CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET);
    return fail(e);
}

int open_target(cl_com_handle *h, int target, int flags, int *fd, const struct timeval *timeout,
                uint32_t ip4, const uint8_t *ip6, int af, cl_clogh *log);

int connect_online(pnode *p, int af, int *fd, const struct timeval *timeout, cl_clogh *log)
{
    int aux = -1;
    cl_com_handle tmp{};
    if (!cl_com_p_on_offline_target && !cl_com_p_on_local_online_root_target) {
        tmp.magic_number = CL_COM_NODE_MAGIC;
        tmp.pnode = p;
        if (open_target(&tmp, CL_COM_OFFLINE_TARGET, 0, &aux, timeout, 0, nullptr, af, log) != 0)
            return -1;
    }
    int r;
    int e = 0;
    if (cl_com_p_online_connect_func == nullptr) {
        r = -1;
        e = ENODEV;
    } else {
        r = cl_com_p_online_connect_func(p->name, fd, aux, timeout, log);
        e = errno;
    }
    if (aux >= 0) {
        pconn *c = cl_com_p_pnode_conn(p, CL_COM_OFFLINE_TARGET);
        if (c->open && c->fd == aux && c->refs > 0)
            --c->refs;
        if ((r != 0 && e == ECONNABORTED) || (c->refs == 0 && p->refcount <= 0 && !cache_targets))
            close_target(p, CL_COM_OFFLINE_TARGET, aux, log);
    }
    if (r != 0) {
        p->valid_targets &= ~CL_COM_TARGET_BIT(CL_COM_ONLINE_TARGET);
        return fail(e);
    }
    return 0;
}

int open_target(cl_com_handle *h, int target, int flags, int *fd, const struct timeval *timeout,
                uint32_t ip4, const uint8_t *ip6, int af, cl_clogh *log)
{
    CL_CASSERT(log, CNF, (af == PROTO_IPV4 || af == PROTO_IPV6));
    pnode *p;
    if (choose(h, target, &p, log) != 0)
        return -1;
    pconn *c = cl_com_p_pnode_conn(p, target);
    int *open_flag, *conn_fd, *refs;
    const char *added = "";
    if (!c->open) {
        CL_CASSERT(log, CNF, ((flags & CL_COM_NEW_CONNECTION) == 0));
        cl_list_init(&c->added);
        open_flag = &c->open;
        conn_fd = &c->fd;
        refs = &c->refs;
    } else if (flags & CL_COM_NEW_CONNECTION) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Adding connection for node %s\n", p->name);
        auto *a = static_cast<cl_com_added_conn *>(cl_list_add(&c->added, sizeof(cl_com_added_conn)));
        a->fd = -1;
        open_flag = &a->open;
        conn_fd = &a->fd;
        refs = &a->refs;
        added = "added ";
    } else {
        *fd = c->fd;
        ++c->refs;
        cl_clog(log, CL_LOG_TRACE, 5, CNF,
                "Target %sconnection reference count for the %s target of node %s on fd %d is now "
                "%d.\n",
                "", cl_com_p_get_target_name(target), p->name, c->fd, c->refs);
        return 0;
    }
    int nfd = -1;
    int r = target == CL_COM_OFFLINE_TARGET ? connect_cfg(p, ip4, ip6, af, &nfd, timeout, log)
                                            : connect_online(p, af, &nfd, timeout, log);
    if (r != 0)
        return -1;
    *conn_fd = nfd;
    *open_flag = 1;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s %s target for node %s using fd %d\n",
            *added ? "Added" : "Established", cl_com_p_get_target_name(target), p->name, nfd);
    *fd = nfd;
    ++*refs;
    cl_clog(log, CL_LOG_TRACE, 5, CNF,
            "Target %sconnection reference count for the %s target of node %s on fd %d is now "
            "%d.\n",
            added, cl_com_p_get_target_name(target), p->name, nfd, *refs);
    return 0;
}

int open_private(cl_com_handle *h, int target, int flags, int *fd, const struct timeval *timeout,
                 uint32_t ip4, const uint8_t *ip6, int af, cl_clogh *log)
{
    if (h == nullptr && cl_com_p_search_count == 0)
        cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
    ComLock lock;
    return open_target(h, target, flags, fd, timeout, ip4, ip6, af, log);
}

void set_mask(uint32_t *mask, const uint32_t *other, int target, const char *what, cl_clogh *log)
{
    if (TARGET_MASK_IS_SET(*other, target))
        cl_cassfail(log, CNF, what, HM_FILE, __LINE__);
    *mask |= CL_COM_TARGET_BIT(target);
}

} // namespace

extern "C" {

int cl_com_p_target_init(int local_only, cl_clogh *log)
{
    target_table[CL_COM_OFFLINE_TARGET].port = htons(CL_COM_CFG_PORT);
    target_table[CL_COM_ONLINE_TARGET].port = htons(CL_COM_LOCAL_PORT);
    return cl_com_p_search_init(htons(CL_COM_CFG_PORT), htons(CL_COM_CFG_PORT), local_only, log);
}

void cl_com_p_set_target_port_for_test(int target, uint16_t port)
{
    if (good_target(target))
        target_table[target].port = htons(port);
}

const char *cl_com_p_get_target_name(int target)
{
    return target == CL_COM_OFFLINE_TARGET  ? "offline"
           : target == CL_COM_ONLINE_TARGET ? "online"
                                            : "unknown";
}

int cl_com_open_target(cl_com_handle *h, int target, int flags, int *fd,
                       const struct timeval *timeout, cl_clogh *log)
{
    return open_private(h, target, flags, fd, timeout, 0, nullptr, hm_get_preferred_af(), log);
}

int cl_com_open_target_ip(cl_com_handle *h, int target, int *fd, const struct timeval *timeout,
                          uint32_t ip4, const uint8_t *ip6, int af, cl_clogh *log)
{
    return open_private(h, target, 0, fd, timeout, ip4, ip6, af, log);
}

int cl_com_close_target(cl_com_handle *h, int target, int fd, int how, cl_clogh *log)
{
    if (how != CL_COM_RELEASE_KEEP && how != CL_COM_RELEASE_CLOSE)
        return fail(EINVAL);
    ComLock lock;
    pnode *p;
    if (choose(h, target, &p, log) != 0)
        return -1;
    pconn *c = cl_com_p_pnode_conn(p, target);
    const char *tn = cl_com_p_get_target_name(target);
    if (!c->open) {
        if (find_added(c, fd) != nullptr) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                    "Inappropriate added connection close: primary state invalid, fds %d %d\n",
                    c->fd, fd);
            cl_cassfail(log, CNF, "Bad added connection close", HM_FILE, __LINE__);
        }
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Inappropriate target close: state invalid fd %d\n", fd);
        return fail(EEXIST);
    }
    if (c->fd == fd) {
        if (c->refs > 0)
            --c->refs;
        cl_clog(log, CL_LOG_TRACE, 5, CNF,
                "Target connection reference count for the %s target of node %s on fd %d is now "
                "%d.\n",
                tn, p->name, fd, c->refs);
        if (how == CL_COM_RELEASE_CLOSE)
            p->checked_targets &= ~CL_COM_TARGET_BIT(target);
        if (how == CL_COM_RELEASE_CLOSE || (p->refcount <= 0 && c->refs == 0))
            close_target(p, target, fd, log);
        return 0;
    }
    cl_com_added_conn *a = find_added(c, fd);
    if (a == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Bad added conn close: fd %d not found\n", fd);
        cl_cassfail(log, CNF, "Bad added connection close", HM_FILE, __LINE__);
    }
    if (!a->open) {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Bad added conn close: state invalid for fd %d\n", fd);
        cl_cassfail(log, CNF, "Bad added connection close", HM_FILE, __LINE__);
    }
    if (a->refs > 0)
        --a->refs;
    cl_clog(log, CL_LOG_TRACE, 5, CNF,
            "Target added connection reference count for the %s target of node %s on fd %d is now "
            "%d.\n",
            tn, p->name, fd, a->refs);
    if (how == CL_COM_RELEASE_CLOSE || a->refs == 0)
        close_one(target, &a->open, &a->fd, p, log);
    return 0;
}

int cl_com_reopen_target(cl_com_handle *h, int target, int *fd, const struct timeval *timeout,
                         cl_clogh *log)
{
    ComLock lock;
    pnode *p;
    if (choose(h, target, &p, log) != 0)
        return -1;
    pconn *c = cl_com_p_pnode_conn(p, target);
    if (c->open) {
        if (*fd != -1 && *fd != c->fd)
            return fail(EINVAL);
        if (c->refs != 0)
            return fail(EBUSY);
        close_target(p, target, c->fd, log);
    }
    return open_target(h, target, 0, fd, timeout, 0, nullptr, hm_get_preferred_af(), log);
}

int cl_com_shutdown_target(cl_com_handle *h, int target, cl_clogh *log)
{
    ComLock lock;
    pnode *p;
    if (choose(h, target, &p, log) != 0)
        return -1;
    pconn *c = cl_com_p_pnode_conn(p, target);
    if (!c->open) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "cl_com_shutdown - connection already shutdown.\n");
        return 0;
    }
    c->refs = 0;
    p->checked_targets &= ~CL_COM_TARGET_BIT(target);
    close_target(p, target, c->fd, log);
    return 0;
}

static int available(cl_com_handle *h, int target, bool need_open)
{
    ComLock lock;
    pnode *p;
    int r = choose(h, target, &p, nullptr);
    pconn *c = p != nullptr ? cl_com_p_pnode_conn(p, target) : nullptr;
    const char *name = p != nullptr ? p->name : "";
    if (r != 0) {
        cl_clog(nullptr, CL_LOG_TRACE, 5, CNF, "Target %s not available for %p, %p %p (%s)\n",
                cl_com_p_get_target_name(target), (void *)h, (void *)p, (void *)c, name);
        return 0;
    }
    if (need_open && !c->open) {
        cl_clog(nullptr, CL_LOG_TRACE, 5, CNF, "Target %d available but not open for %p, %p %p (%s)\n",
                target, (void *)h, (void *)p, (void *)c, name);
        return 0;
    }
    cl_clog(nullptr, CL_LOG_TRACE, 5, CNF, "Target %d available for %p, %p %p (%s)\n", target,
            (void *)h, (void *)p, (void *)c, name);
    return 1;
}

int cl_com_target_available(cl_com_handle *h, int target)
{
    return available(h, target, false);
}

int cl_com_target_is_ready(cl_com_handle *h, int target)
{
    return available(h, target, true);
}

const char *cl_com_see_target_name(cl_com_handle *h, int target)
{
    ComLock lock;
    pnode *p;
    if (choose(h, target, &p, nullptr) != 0)
        return nullptr;
    return p->name;
}

int cl_com_get_target_name(cl_com_handle *h, int target, char *buf, size_t size)
{
    ComLock lock;
    pnode *p;
    if (choose(h, target, &p, nullptr) != 0)
        return -1;
    size_t n = strlen(p->name);
    if (n >= size) {
        memcpy(buf, p->name, size);
        return fail(ENOSPC);
    }
    memcpy(buf, p->name, n + 1);
    return 0;
}

static void load_node(pnode *p, int target, fd_set *set, int *highest)
{
    pconn *c = cl_com_p_pnode_conn(p, target);
    if (!c->open)
        return;
    FD_SET(c->fd, set);
    if (c->fd > *highest)
        *highest = c->fd;
    for (cl_list_node *n = c->added.first; n != nullptr; n = n->next) {
        auto *a = reinterpret_cast<cl_com_added_conn *>(n);
        if (a->open && a->fd >= 0) {
            FD_SET(a->fd, set);
            if (a->fd > *highest)
                *highest = a->fd;
        }
    }
}

int cl_com_load_fd_set(cl_com_handle *h, int target, fd_set *set, int *highest, cl_clogh *log)
{
    if (!good_target(target))
        return fail(EINVAL);
    ComLock lock;
    if (h == nullptr || h->magic_number == CL_COM_NODE_MAGIC) {
        pnode *p = h == nullptr ? local_pnode : h->pnode;
        if (p == nullptr)
            return fail(h == nullptr ? ENODEV : EINVAL);
        if (!TARGET_MASK_IS_SET(p->valid_targets, target))
            return fail(ENOENT);
        load_node(p, target, set, highest);
        return 0;
    }
    if (h->magic_number != CL_COM_CLUSTER_MAGIC)
        return fail(EINVAL);
    cl_com_p_update_cluster_handle(h, log);
    if (!TARGET_MASK_IS_SET(h->available_targets, target))
        return fail(ENOENT);
    for (cl_list_node *n = h->nodes.first; n != nullptr; n = n->next) {
        pnode *p = reinterpret_cast<cl_com_handle *>(n)->pnode;
        if (p != nullptr && TARGET_MASK_IS_SET(p->valid_targets, target))
            load_node(p, target, set, highest);
    }
    return 0;
}

static void disconnect_node(cl_com_handle *nh, cl_clogh *log)
{
    pnode *p = nh->pnode;
    if (p == nullptr || p->refcount != 1 || cache_targets)
        return;
    for (int t = CL_COM_OFFLINE_TARGET; t <= CL_COM_ONLINE_TARGET; ++t) {
        pconn *c = cl_com_p_pnode_conn(p, t);
        if (!c->open)
            continue;
        if (c->refs != 0)
            cl_clog(log, CL_LOG_EVENT, 3, CNF, "Closing node with open target fd %d\n", c->fd);
        else
            close_target(p, t, c->fd, log);
    }
}

void cl_com_p_check_and_disconnect_handle(cl_com_handle *h, cl_clogh *log)
{
    if (h->magic_number == CL_COM_NODE_MAGIC) {
        disconnect_node(h, log);
    } else if (h->magic_number == CL_COM_CLUSTER_MAGIC) {
        for (cl_list_node *n = h->nodes.first; n != nullptr; n = n->next)
            disconnect_node(reinterpret_cast<cl_com_handle *>(n), log);
    } else {
        CL_CABORT(CNF, "Invalid handle magic number\n");
    }
}

void cl_com_p_allow_offline_target(cl_clogh *log)
{
    set_mask(&valid_target_mask, &invalid_target_mask, CL_COM_OFFLINE_TARGET,
             "!TARGET_MASK_IS_SET(invalid_target_mask, CL_COM_OFFLINE_TARGET)", log);
}

void cl_com_p_disallow_offline_target(cl_clogh *log)
{
    set_mask(&invalid_target_mask, &valid_target_mask, CL_COM_OFFLINE_TARGET,
             "!TARGET_MASK_IS_SET(valid_target_mask, CL_COM_OFFLINE_TARGET)", log);
}

void cl_com_p_allow_online_target(cl_clogh *log)
{
    set_mask(&valid_target_mask, &invalid_target_mask, CL_COM_ONLINE_TARGET,
             "!TARGET_MASK_IS_SET(invalid_target_mask, CL_COM_ONLINE_TARGET)", log);
}

void cl_com_p_disallow_online_target(cl_clogh *log)
{
    set_mask(&invalid_target_mask, &valid_target_mask, CL_COM_ONLINE_TARGET,
             "!TARGET_MASK_IS_SET(valid_target_mask, CL_COM_ONLINE_TARGET)", log);
}

void cl_com_p_cache_targets(void)
{
    cache_targets = 1;
}

} // extern "C"

void cl_com_p_set_exchange_wait_for_test(int seconds)
{
    exchange_wait_s = seconds > 0 ? seconds : CL_COM_EXCHANGE_TIMEOUT_S;
}
