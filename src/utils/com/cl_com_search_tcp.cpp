// The TCP leg of a search pass (cl_com_search_pass.h): for each name, a
// connection to the node's configuration daemon, the token exchange, the
// query with the version the node understands and one framed answer. The
// connect, the exchange and the answer are each bounded by the pass's
// time-out; a node that keeps acknowledging other versions is asked at
// most CL_COM_TCP_VERSION_RETRIES more times, never twice with one version.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_search_pass.h"
#include "utils/com/cl_com_token.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"

#define CNF CL_MOD_CNF
// The query version nodes of the two oldest releases read over TCP.
#define CL_COM_OLD_TCP_QUERY_VERSION 3

namespace {

const sockaddr_storage null_addr{};

void log_connect_failure(const char *name, int e, cl_clogh *log)
{
    if (e == EINVAL)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                "Unable to establish a connection to the  configuration daemon (hxcfgd) on node "
                "%s.\n",
                name);
    else
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                "Unable to establish a connection to the configuration daemon (hxcfgd) on node "
                "%s: %s\n",
                name, strerror(e));
}

// Connects to the node's daemon: its best IPv4, else IPv6 address, else
// its name in the preferred family; in both-families mode one more attempt
// by name in the other family. 0 with *fd, or -1 (logged).
int tcp_search_begin(const char *name, int *fd, const timeval *tv, cl_clogh *log)
{
    pnode *pn = cl_com_p_pass_pnode(name);
    in_addr_t ip4 = 0;
    const uint8_t *ip6 = nullptr;
    const char *host = nullptr;
    int af;
    if (pn != nullptr && pn->best_af == PROTO_IPV4 &&
        !cl_com_is_addr_not_set(PROTO_IPV4, pn->best_addr)) {
        memcpy(&ip4, pn->best_addr, 4);
        af = PROTO_IPV4;
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "using bestaddr: %x for node %s\n", ntohl(ip4), name);
    } else if (pn != nullptr && pn->best_af == PROTO_IPV6 &&
               !cl_com_is_addr_not_set(PROTO_IPV6, pn->best_addr)) {
        ip6 = pn->best_addr;
        af = PROTO_IPV6;
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "using best6addr: %x--%x for node %s\n",
                hm_get_be32(ip6), hm_get_be32(ip6 + 12), name);
    } else {
        host = name;
        af = hm_get_preferred_af();
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "No best address is set. Finding one for af: %d!\n", af);
    }
    *fd = -1;
    if (cl_msg_tcp_connect(fd, offline_tcp_port, host, ip4, ip6, af, tv, log) == 0)
        return 0;
    int e = errno;
    if (*fd >= 0)
        cl_msg_close(*fd);
    *fd = -1;
    log_connect_failure(name, e, log);
    if (hm_ipmode != IPMODE_BOTH)
        return -1;
    af = hm_switch_preferred_af();
    if (cl_msg_tcp_connect(fd, offline_tcp_port, name, 0, nullptr, af, tv, log) == 0)
        return 0;
    e = errno;
    if (*fd >= 0)
        cl_msg_close(*fd);
    *fd = -1;
    log_connect_failure(name, e, log);
    return -1;
}

// The token exchange, then the query with version in its first word.
int tcp_search_send(int fd, const char *name, uint32_t version, cl_com_pass *p,
                    const timeval *tv)
{
    if (cl_com_p_security_token_exchange(fd, tv, p->log) != 0) {
        cl_com_p_search_log(p->log, CL_LOG_ACTION, 0, CL_COM_CMD_ERROR,
                            "Unable to perform the security token exchange with hxcfgd on node "
                            "%s\n",
                            name);
        return -1;
    }
    std::vector<uint8_t> m(static_cast<uint8_t *>(p->msgs.msg),
                           static_cast<uint8_t *>(p->msgs.msg) + p->msgs.msg_len);
    hm_put_be32(m.data(), version);
    if (cl_msg_tcp_send(fd, m.data(), m.size(), p->log) != 0) {
        cl_com_p_search_log(p->log, CL_LOG_EVENT, 0, CL_COM_CMD_ERROR,
                            "Unable to send a message to the configuration daemon (hxcfgd) on "
                            "node %s: %s\n",
                            name, strerror(errno));
        return -1;
    }
    return 0;
}

// Reads and processes one answer. 0, or -1 with errno (EILSEQ with
// *reported set for a version acknowledgement).
int tcp_search_receive(int fd, const char *name, cl_com_pass *p, const timeval *tv,
                       uint32_t *reported)
{
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0) {
        int e = errno;
        cl_com_p_search_log(p->log, CL_LOG_ACTION, 0, CL_COM_CMD_ERROR,
                            "Unable to retrieve socket address: %s\n", strerror(e));
        errno = e;
        return -1;
    }
    void *data = nullptr;
    uint32_t len = 0;
    timeval wait = *tv;
    if (cl_msg_tcp_recv_whole(fd, &data, &len, &wait, p->log) != 0) {
        int e = errno;
        cl_com_p_search_log(p->log, CL_LOG_EVENT, 0, CL_COM_CMD_ERROR,
                            "Unable to receive a message from the configuration daemon (hxcfgd) "
                            "on node %s: %s\n",
                            name, strerror(e));
        if (e == ETIMEDOUT)
            cl_com_p_search_log(p->log, CL_LOG_EVENT, 0, CL_COM_CMD_ERROR,
                                "Timed out after waiting for %d seconds\n", p->timeout_s);
        errno = e;
        return -1;
    }
    int r = process_query_response_message(data, len, reinterpret_cast<const sockaddr *>(&null_addr),
                                           name, reported, 0, p->log);
    int e = errno;
    cl_msg_free(&data);
    errno = e;
    return r;
}

void tcp_search_end(int fd, cl_clogh *log)
{
    if (fd >= 0 && cl_msg_close(fd) != 0)
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unable to close socket descriptor: %d\n", fd);
}

// Probes one node, following version acknowledgements a bounded number of
// times.
void probe_node(const char *name, cl_com_pass *p)
{
    pnode *pn = cl_com_p_pass_pnode(name);
    uint32_t version = CF_MSG_VERSION;
    if (pn != nullptr && (strcmp(pn->release_version, "A.10.03") == 0 ||
                          strcmp(pn->release_version, "A.10.01") == 0))
        version = CL_COM_OLD_TCP_QUERY_VERSION;
    std::vector<uint32_t> tried;
    const timeval tv{p->timeout_s, 0};
    for (;;) {
        tried.push_back(version);
        int fd = -1;
        if (tcp_search_begin(name, &fd, &tv, p->log) != 0)
            return;
        uint32_t reported = 0;
        int r = tcp_search_send(fd, name, version, p, &tv);
        if (r == 0)
            r = tcp_search_receive(fd, name, p, &tv, &reported);
        int e = errno;
        tcp_search_end(fd, p->log);
        if (r == 0 || e != EILSEQ || reported == version)
            return;
        bool seen = false;
        for (uint32_t v : tried)
            seen = seen || v == reported;
        if (seen || (int)tried.size() > CL_COM_TCP_VERSION_RETRIES) {
            cl_clog(p->log, CL_LOG_ACTION, 3, CNF,
                    "Node %s acknowledged version %u again; giving up\n", name, reported);
            return;
        }
        version = reported;
    }
}

} // namespace

int cl_com_p_tcp_probe(struct cl_com_pass *p)
{
    for (int i = 0; i < p->node_count; i++) {
        probe_node(p->nodes[i], p);
        if (p->flags & CL_COM_SEARCH_STOP_AT_RUNNING) {
            pnode *pn = cl_com_p_pass_pnode(p->nodes[i]);
            if (cl_com_p_answered(p->nodes[i]) && (pn->flags & CLUSTER_RUNNING))
                break;
        }
    }
    return 0;
}
