// Start-up of the node access layer, the IP-mode query and the
// cluster-name list (see cl_com_init.h).
#include "utils/com/cl_com_init.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/com/cl_com_probed.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

int cl_com_p_initialized = 0;
char cl_com_p_local_hostname[40];
char cl_com_p_config_file[CL_COM_CONFIG_FILE_MAX];
char cl_com_p_program_name[CL_COM_PROGRAM_NAME_MAX];
cl_list cluster_name_list;

namespace {

#define CNF CL_MOD_CNF

in_port_t ip_mode_port = CF_CONFIG_PORT; // host order
int ip_mode_timeout_ms = CL_COM_IP_MODE_TIMEOUT_S * 1000;

// The part of a name before its first '.', as a length.
size_t short_len(const char *name)
{
    const char *dot = strchr(name, '.');
    return dot ? (size_t)(dot - name) : strlen(name);
}

struct UdpSocket {
    int fd = -1;
    ~UdpSocket()
    {
        if (fd >= 0)
            cl_msg_close(fd);
    }
};

// The reply must come from the local daemon's own port on the loopback.
bool from_local_daemon(const struct sockaddr_storage &from)
{
    if (from.ss_family == AF_INET) {
        const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(&from);
        return a->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(a->sin_port) == ip_mode_port;
    }
    if (from.ss_family == AF_INET6) {
        const sockaddr_in6 *a = reinterpret_cast<const sockaddr_in6 *>(&from);
        return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) && ntohs(a->sin6_port) == ip_mode_port;
    }
    return false;
}

} // namespace

int cl_com_p_init(int local_only, const char *progname, cl_clogh *log)
{
    if (cl_com_p_initialized)
        return 0;
    if (hm_gethostname(cl_com_p_local_hostname, sizeof cl_com_p_local_hostname) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to determine the local system name\n");
        return -1;
    }
    strcpy(cl_com_p_config_file, CL_COM_DEFAULT_CONFIG_FILE);
    CL_CASSERT(log, CNF,
               (progname != NULL) && (strlen(progname) > 0) &&
                   (strlen(progname) < (sizeof(cl_com_p_program_name) - 1)));
    memset(cl_com_p_program_name, 0, sizeof cl_com_p_program_name);
    strcpy(cl_com_p_program_name, progname);
    if (cf_msg_init(log) != 0 || cl_com_p_target_init(local_only, log) != 0)
        return -1;
    cl_com_p_pnode_init(log);
    cl_com_p_initialized = 1;
    return 0;
}

void cl_com_p_undo_init(void)
{
    cl_com_p_initialized = 0;
}

int cl_com_p_is_local_host(const char *name)
{
    if (name == nullptr)
        return 0;
    if (strcmp(name, cl_com_p_local_hostname) == 0)
        return 1;
    if (strchr(name, '.') == nullptr && strchr(cl_com_p_local_hostname, '.') == nullptr)
        return 0;
    size_t a = short_len(name), b = short_len(cl_com_p_local_hostname);
    return a == b && strncmp(name, cl_com_p_local_hostname, a) == 0;
}

void cl_com_ip_mode_set_for_test(in_port_t port, int timeout_ms)
{
    ip_mode_port = port ? port : CF_CONFIG_PORT;
    ip_mode_timeout_ms = timeout_ms > 0 ? timeout_ms : CL_COM_IP_MODE_TIMEOUT_S * 1000;
}

int cl_com_ip_mode_check(cl_clogh *log)
{
    if (cf_msg_init(log) != 0)
        return -1;
    uint32_t len = CF_MSG_HDR_LEN;
    std::vector<uint8_t> req(CF_MSG_HDR_LEN + (size_t)cf_local_hdr_length, 0);
    cf_build_msg_hdr(req.data(), IP_MODE_REQ, &len);

    UdpSocket s;
    in_port_t any = 0;
    const char *family = "IPv4";
    int r;
    if (cl_msg_udp_bind(CL_MSG_UDP_BIND_ANY, INADDR_ANY, 0, &any, &s.fd, log) == 0) {
        r = cl_msg_udp_send(s.fd, htons(ip_mode_port), htonl(INADDR_LOOPBACK), req.data(), len, log);
    } else {
        family = "IPv6";
        s.fd = -1;
        any = 0;
        r = cl_msg_udp6_bind(CL_MSG_UDP_BIND_ANY, in6addr_any.s6_addr, 0, &any, &s.fd, log);
        if (r == 0)
            r = cl_msg_udp6_send(s.fd, htons(ip_mode_port), in6addr_loopback.s6_addr, req.data(),
                                 len, log);
    }
    if (r != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unable to contact to local hxcfgd. Error: %s\n",
                strerror(errno));
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Sent a ip mode request using %s\n", family);

    // Datagrams from elsewhere are dropped and the wait goes on, within the
    // one overall limit.
    struct timeval left = {ip_mode_timeout_ms / 1000, (ip_mode_timeout_ms % 1000) * 1000};
    for (;;) {
        void *data = nullptr;
        uint32_t dlen = 0;
        struct sockaddr_storage from = {};
        struct timeval t0;
        gettimeofday(&t0, nullptr);
        if (cl_msg_udp_recv2(s.fd, &data, &dlen, reinterpret_cast<sockaddr *>(&from), &left, log) != 0) {
            if (errno == ENOMSG)
                continue;
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Unable to receive reply from local hxcfgd. %s\n",
                    strerror(errno));
            return -1;
        }
        std::unique_ptr<void, void (*)(void *)> body(data, [](void *p) { cl_msg_free(&p); });
        if (!from_local_daemon(from)) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                    "Dropped an ip mode reply that did not come from the local hxcfgd\n");
        } else if (dlen < CF_MSG_HDR_LEN + 4 || hm_get_be32(static_cast<uint8_t *>(data) + 4) != IP_MODE_ACK) {
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Received bad reply from hxcfgd (%d) \n", -1);
            return -1;
        } else {
            uint32_t mode = hm_get_be32(static_cast<uint8_t *>(data) + 32);
            if (mode < IPMODE_IPV4 || mode > IPMODE_BOTH) {
                cl_clog(log, CL_LOG_ACTION, 0, CNF, "Received bad reply from hxcfgd (%d) \n",
                        (int)mode);
                return -1;
            }
            hm_ipmode = (int)mode;
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "global ip mode is set to %d\n", hm_ipmode);
            return 0;
        }
        struct timeval t1;
        gettimeofday(&t1, nullptr);
        long spent_us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_usec - t0.tv_usec);
        long left_us = left.tv_sec * 1000000L + left.tv_usec - spent_us;
        if (left_us <= 0) {
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Unable to receive reply from local hxcfgd. %s\n",
                    strerror(ETIMEDOUT));
            return -1;
        }
        left.tv_sec = left_us / 1000000L;
        left.tv_usec = left_us % 1000000L;
    }
}

// ---- cluster-name list

void cl_com_p_destroy_cluster_name_list(void)
{
    while (cl_list_node *n = cluster_name_list.first) {
        cl_com_cluster_name *e = reinterpret_cast<cl_com_cluster_name *>(n);
        hm_free(e->name);
        cl_list_delete(&cluster_name_list, e);
    }
}

struct cl_com_cluster_name *cl_com_p_lookup_cluster_name_list(const char *name)
{
    for (cl_list_node *n = cluster_name_list.first; n != nullptr; n = n->next) {
        cl_com_cluster_name *e = reinterpret_cast<cl_com_cluster_name *>(n);
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}

int cl_com_p_create_cluster_name_list(void)
{
    if (cluster_name_list.count > 0)
        cl_com_p_destroy_cluster_name_list();
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next) {
        pnode *p = reinterpret_cast<pnode *>(n);
        cl_clog(nullptr, CL_LOG_TRACE, 6, CNF,
                "create_cluster_name_list - Private node %s perceives itself to be in cluster %s.\n",
                p->name, p->cluster_name ? p->cluster_name : "");
        if ((p->flags & (EXPIRED | NOT_A_MEMBER)) || p->probe_errno != 0 ||
            p->cluster_name == nullptr || p->cluster_name[0] == 0 ||
            cl_com_p_lookup_cluster_name_list(p->cluster_name) != nullptr)
            continue;
        cl_com_cluster_name *e = static_cast<cl_com_cluster_name *>(
            HM_TRACK_CALL(cl_list_add(&cluster_name_list, sizeof(cl_com_cluster_name))));
        e->name = hm_strdup(p->cluster_name);
        cl_clog(nullptr, CL_LOG_TRACE, 6, CNF,
                "create_cluster_name_list - Added cluster %s to cluster name list based on private "
                "node %s.\n",
                e->name, p->name);
    }
    return 0;
}

int cl_com_get_next_cluster_name(char *buf, size_t size)
{
    if (!cl_com_p_initialized || buf == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    hm_thread_mutex_lock(&com_lock);
    int result = 0, err = 0;
    const char *answer = "";
    if (cluster_name_list.count == 0)
        cl_com_p_create_cluster_name_list();
    if (cluster_name_list.count == 0) {
        cl_clog(nullptr, CL_LOG_TRACE, 6, CNF,
                "cl_com_get_next_cluster_name - There are no cluster names.\n");
    } else if (buf[0] == 0) {
        answer = reinterpret_cast<cl_com_cluster_name *>(cluster_name_list.first)->name;
        cl_clog(nullptr, CL_LOG_TRACE, 6, CNF,
                "cl_com_get_next_cluster_name - Returning first cluster name %s.\n", answer);
    } else {
        cl_com_cluster_name *e = cl_com_p_lookup_cluster_name_list(buf);
        if (e == nullptr) {
            result = -1;
            err = EINVAL;
        } else if (e->link.next == nullptr) {
            cl_clog(nullptr, CL_LOG_TRACE, 6, CNF,
                    "cl_com_get_next_cluster_name - No more cluster names in global list.\n");
        } else {
            answer = reinterpret_cast<cl_com_cluster_name *>(e->link.next)->name;
            cl_clog(nullptr, CL_LOG_TRACE, 6, CNF,
                    "cl_com_get_next_cluster_name - Returning cluster name %s which follows %s in "
                    "global list.\n",
                    answer, buf);
        }
    }
    if (result == 0) {
        size_t n = strlen(answer);
        if (n < size) {
            memcpy(buf, answer, n + 1);
        } else {
            memcpy(buf, answer, size);
            result = -1;
            err = ENOSPC;
        }
    }
    hm_thread_mutex_unlock(&com_lock);
    if (result != 0)
        errno = err;
    return result;
}
