// Roles, online connects with the connect-back, and handle attachments
// (see cl_com_online.h).
#include "utils/com/cl_com_online.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "lcomm/cl_local.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_intf.h"

cl_com_online_connect_fn cl_com_p_online_connect_func = nullptr;
cl_com_online_disconnect_fn cl_com_p_online_disconnect_func = nullptr;
cl_com_online_sdb_get_fn cl_com_p_online_sdb_get_func = nullptr;
cl_com_online_sdb_lookup_fn cl_com_p_online_sdb_lookup_func = nullptr;

int cl_com_p_on_offline_target = 0;
int cl_com_p_on_online_target = 0;
int cl_com_p_on_local_online_root_target = 0;
int cl_com_p_on_command_client = 0;

namespace {

#define UTL CL_MOD_UTL
#define CNF CL_MOD_CNF

int test_euid = -1;

int effective_uid()
{
    return test_euid >= 0 ? test_euid : (int)geteuid();
}

int start(int local_only, const char *progname, cl_clogh *log)
{
    hm_load_nameservice();
    return cl_com_p_init(local_only, progname, log);
}

void set_sdb_hooks()
{
    cl_com_p_online_sdb_get_func = cl_sdb_cl_com_get_status;
    cl_com_p_online_sdb_lookup_func = cl_sdb_cl_com_lookup_status;
}

// A listening socket closed on every path.
struct Listener {
    int fd = -1;
    cl_clogh *log;
    explicit Listener(cl_clogh *l) : log(l) {}
    ~Listener()
    {
        if (fd >= 0) {
            int e = errno;
            cl_local_cl_close_listen(fd, log);
            errno = e;
        }
    }
};

int fail(int err)
{
    errno = err;
    return -1;
}

bool is_loopback(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(&a)->sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6) {
        const in6_addr *x = &reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(x) ||
               (IN6_IS_ADDR_V4MAPPED(x) && x->s6_addr[12] == 127);
    }
    return false;
}

// Only the node that was asked may connect back: the peer of the
// auxiliary connection, or the loopback when that node is this one.
bool expected_peer(int fd, const sockaddr_storage &asked, bool local)
{
    sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return false;
    if (peer.ss_family == asked.ss_family &&
        hm_same_ip(reinterpret_cast<sockaddr *>(&peer), reinterpret_cast<const sockaddr *>(&asked)))
        return true;
    return local && is_loopback(peer);
}

int send_connect_req(int aux_fd, const sockaddr_storage &addr, in_port_t port_be, cl_clogh *log)
{
    std::vector<uint8_t> msg(LCOMM_CONNECT_REQ_FIXED_LEN + (size_t)cf_local_hdr_length, 0);
    uint32_t off = LCOMM_CONNECT_REQ_FIXED_LEN;
    cf_build_msg_hdr(msg.data(), LCOMM_CONNECT_REQ, &off);
    if (addr.ss_family == AF_INET)
        memcpy(&msg[32], &reinterpret_cast<const sockaddr_in *>(&addr)->sin_addr, 4);
    else
        memcpy(&msg[44], &reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_addr, 16);
    hm_put_be32(&msg[36], ntohs(port_be));
    return cl_msg_tcp_send(aux_fd, msg.data(), off, log);
}

int check_connect_ack(int aux_fd, const char *node, const struct timeval *timeout, cl_clogh *log)
{
    void *reply = nullptr;
    uint32_t len = 0;
    if (cl_msg_tcp_recv_whole(aux_fd, &reply, &len, timeout, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, UTL,
                "Error: something went wrong with cl_msg_tcp_recv: %s\n", strerror(e));
        return fail(e);
    }
    int r = cf_check_ack_msg(reply, len, GENERIC_ACK, node, log);
    int e = errno;
    cf_generic_ack ack = {};
    if (r == 0)
        cf_generic_ack_decode(reply, len, &ack);
    cl_msg_free(&reply);
    if (r != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, UTL, "Error returned by cf_check_ack_msg\n");
        return fail(e);
    }
    if (ack.acked_op != LCOMM_CONNECT_REQ || ack.status != CF_ACK_STATUS_OK) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, UTL, "Error: ga_status is %d\n", (int)ack.status);
        return fail(EPROTO);
    }
    return 0;
}

} // namespace

// ---- roles

int cl_com_am_offline_target(cl_clogh *log)
{
    int r = start(0, "hxcfgd", log);
    if (r != 0)
        return r;
    cl_com_p_allow_offline_target(log);
    cl_com_p_allow_online_target(log);
    cl_com_p_online_connect_func = cl_com_p_online_connect_configd;
    cl_com_p_online_disconnect_func = cl_local_cl_disconnect;
    set_sdb_hooks();
    cl_com_p_on_offline_target = 1;
    return 0;
}

int cl_com_am_generic_client(const char *progname, cl_clogh *log)
{
    int r = start(0, progname, log);
    if (r != 0)
        return r;
    cl_com_p_allow_offline_target(log);
    cl_com_p_allow_online_target(log);
    cl_com_p_online_connect_func = cl_com_p_online_connect;
    cl_com_p_online_disconnect_func = cl_local_cl_disconnect;
    set_sdb_hooks();
    return 0;
}

int cl_com_am_local_online_root_client(const char *progname, int flags, cl_clogh *log)
{
    int r = start(1, progname, log);
    if (r != 0)
        return r;
    cl_com_p_allow_online_target(log);
    cl_com_p_disallow_offline_target(log);
    cl_com_p_online_connect_func = cl_local_online_connect;
    cl_com_p_online_disconnect_func = cl_local_cl_disconnect;
    if (!(flags & CL_COM_NO_SDB_HOOKS))
        set_sdb_hooks();
    cl_com_p_on_local_online_root_target = 1;
    return 0;
}

int cl_com_am_online_target(cl_clogh *log)
{
    int r = start(1, "hxcored", log);
    if (r != 0)
        return r;
    cl_com_p_allow_offline_target(log);
    cl_com_p_disallow_online_target(log);
    cl_com_p_on_online_target = 1;
    return 0;
}

void cl_com_am_command_client(void)
{
    cl_com_p_on_command_client = 1;
}

int cl_com_on_command_client(void)
{
    return cl_com_p_on_command_client;
}

int cl_com_on_offline_target(void)
{
    return cl_com_p_on_offline_target;
}

int cl_com_on_online_target(void)
{
    return cl_com_p_on_online_target;
}

int cl_com_cache_targets(void *)
{
    cl_com_p_cache_targets();
    return 0;
}

// ---- online connects

void cl_com_p_set_euid_for_test(int euid)
{
    test_euid = euid;
}

int cl_local_online_connect(const char *, int *fd, int, const struct timeval *, cl_clogh *log)
{
    return cl_local_cl_connect(fd, log);
}

int cl_com_p_online_connect_configd(const char *, int *fd, int aux_fd, const struct timeval *,
                                    cl_clogh *log)
{
    CL_CASSERT(log, UTL, aux_fd == -1);
    return cl_local_cl_connect(fd, log);
}

int cl_com_p_online_connect(const char *node, int *fd, int aux_fd, const struct timeval *timeout,
                            cl_clogh *log)
{
    bool local = cl_com_p_is_local_host(node);
    if (local && effective_uid() == 0)
        return cl_local_cl_connect(fd, log);
    cf_fullhostname_init(log);
    if (aux_fd < 0)
        return fail(EINVAL);

    sockaddr_storage self = {}, asked = {};
    socklen_t len = sizeof self;
    if (getsockname(aux_fd, reinterpret_cast<sockaddr *>(&self), &len) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, UTL, "Unable to retrieve local socket address: %s\n",
                strerror(e));
        return fail(e);
    }
    len = sizeof asked;
    if (getpeername(aux_fd, reinterpret_cast<sockaddr *>(&asked), &len) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, UTL, "Unable to retrieve peer socket address: %s\n",
                strerror(e));
        return fail(e);
    }
    int af = self.ss_family;
    CL_CASSERT(log, UTL, (af == AF_INET || af == AF_INET6));

    Listener listener(log);
    in_port_t port = 0;
    in_addr_t ip4 = 0;
    uint8_t ip6[16] = {};
    if (af == AF_INET)
        ip4 = reinterpret_cast<sockaddr_in *>(&self)->sin_addr.s_addr;
    else
        memcpy(ip6, &reinterpret_cast<sockaddr_in6 *>(&self)->sin6_addr, 16);
    if (cl_local_cl_listen(&listener.fd, nullptr, &port, &ip4, ip6,
                           af == AF_INET ? PROTO_IPV4 : PROTO_IPV6, log) != 0) {
        int e = errno;
        listener.fd = -1;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, UTL, "Unable to setup a listening socket: %s\n",
                strerror(e));
        return fail(e);
    }
    if (send_connect_req(aux_fd, self, port, log) != 0)
        return -1;
    // Without the caller's time-out both waits are bounded: a silent
    // daemon must not hold com_lock, and the command, for ever.
    struct timeval limit = timeout ? *timeout : timeval{CL_COM_CONNECT_BACK_TIMEOUT_S, 0};
    if (check_connect_ack(aux_fd, node, &limit, log) != 0)
        return -1;

    cl_clog(log, CL_LOG_ACTION, 3, UTL, "Going to wait for hxcored to connect back to us\n");
    struct timeval left = limit;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(listener.fd, &rd);
        int n = hm_select(listener.fd + 1, &rd, nullptr, nullptr, &left);
        if (n < 0) {
            int e = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to receive a connection from %s: %s\n",
                    node, strerror(e));
            return fail(e);
        }
        if (n == 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                    "Gave up attempting to receive a connection from %s\n", node);
            return fail(ETIMEDOUT);
        }
        int cfd = -1;
        if (cl_local_cl_accept(listener.fd, &cfd, log) != 0)
            continue; // the connection went away before it was taken
        if (expected_peer(cfd, asked, local)) {
            *fd = cfd;
            return 0;
        }
        char text[HM_SOCKADDR_TEXT_MIN];
        sockaddr_storage peer = {};
        socklen_t plen = sizeof peer;
        getpeername(cfd, reinterpret_cast<sockaddr *>(&peer), &plen);
        hm_sockaddr_to_string(reinterpret_cast<sockaddr *>(&peer), text, sizeof text);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                "Refused a connection from %s while waiting for %s to connect back\n", text, node);
        cl_local_cl_disconnect(cfd, log);
        if (left.tv_sec == 0 && left.tv_usec == 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                    "Gave up attempting to receive a connection from %s\n", node);
            return fail(ETIMEDOUT);
        }
    }
}

// ---- attachments

int cl_com_add_attachment(cl_com_handle *h, const char *name, void *data,
                          cl_com_hat_cleanup_fn cleanup, cl_com_hat_cluster_change_fn change,
                          cl_com_hat_refresh_fn refresh, cl_clogh *log)
{
    if (h == nullptr || name == nullptr ||
        (h->magic_number != CL_COM_CLUSTER_MAGIC && h->magic_number != CL_COM_NODE_MAGIC))
        return fail(EINVAL);
    if (change != nullptr && h->magic_number != CL_COM_CLUSTER_MAGIC) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                "A cluster ownership change function cannot be specified for an attachment to a "
                "node handle.\n");
        return fail(EINVAL);
    }
    cl_com_attachment *a = static_cast<cl_com_attachment *>(
        HM_TRACK_CALL(cl_list_add(&h->attachments, sizeof(cl_com_attachment))));
    strncpy(a->name, name, sizeof a->name - 1);
    a->data = data;
    a->cleanup = cleanup;
    a->cluster_change = change;
    a->refresh = refresh;
    return 0;
}

namespace {

cl_com_attachment *find_attachment(cl_com_handle *h, const char *name)
{
    if (h == nullptr || name == nullptr)
        return nullptr;
    for (cl_list_node *n = h->attachments.first; n != nullptr; n = n->next) {
        cl_com_attachment *a = reinterpret_cast<cl_com_attachment *>(n);
        if (strncmp(a->name, name, sizeof a->name - 1) == 0)
            return a;
    }
    return nullptr;
}

} // namespace

void *cl_com_lookup_attachment(cl_com_handle *h, const char *name, cl_clogh *)
{
    cl_com_attachment *a = find_attachment(h, name);
    return a ? a->data : nullptr;
}

int cl_com_delete_attachment(cl_com_handle *h, const char *name, cl_clogh *)
{
    cl_com_attachment *a = find_attachment(h, name);
    if (a != nullptr)
        cl_list_delete(&h->attachments, a);
    return 0;
}

void cl_com_p_hat_cleanup(cl_com_handle *h, cl_clogh *log)
{
    CL_CASSERT(log, CNF, !(h->flags & CL_COM_CATCH_REFRESH_RECURSION));
    while (cl_list_node *n = h->attachments.first) {
        cl_com_attachment *a = reinterpret_cast<cl_com_attachment *>(n);
        if (a->cleanup != nullptr)
            a->cleanup(h, log);
        // The clean-up may have removed its own attachment already.
        if (h->attachments.first == n)
            cl_list_delete(&h->attachments, a);
    }
}

int cl_com_p_hat_refresh(cl_com_handle *h, cl_clogh *log)
{
    int result = 0;
    for (cl_list_node *n = h->attachments.first; n != nullptr; n = n->next) {
        cl_com_attachment *a = reinterpret_cast<cl_com_attachment *>(n);
        if (a->refresh == nullptr)
            continue;
        int r = a->refresh(h, log);
        if (result == 0)
            result = r;
    }
    return result;
}

int cl_com_p_hat_cluster_change(cl_com_handle *clh, cl_com_handle *nh, int change, cl_clogh *log)
{
    int result = 0;
    for (cl_list_node *n = clh->attachments.first; n != nullptr; n = n->next) {
        cl_com_attachment *a = reinterpret_cast<cl_com_attachment *>(n);
        if (a->cluster_change == nullptr)
            continue;
        int r = a->cluster_change(clh, nh, change, log);
        if (result == 0)
            result = r;
    }
    return result;
}
