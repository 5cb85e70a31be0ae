// The quorum-server probe: every node's daemon connects to every address
// of the quorum server (op 62), and the quorum server must not be one of
// the nodes (see cf_net_probe.h).
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_net_probe.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_msglist_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

int cf_allow_qs_config = 0;

namespace {

using namespace cf_network_detail;

std::vector<std::string> qs_addrs(const cf_qs *qs)
{
    std::vector<std::string> out;
    for (qsip *a : cf_each<qsip>(qs->addrs))
        out.emplace_back(a->addr_text != nullptr ? std::string(a->addr_text, strnlen(a->addr_text, 46)) : "");
    return out;
}

void node_error(cf_node *n, int type, int subtype, const std::string &t)
{
    if (!zoption)
        return;
    char copy[CF_ERR_TEXT_SIZE];
    snprintf(copy, sizeof copy, "%s", t.c_str());
    cf_populate_node_error_warning(cf_append<err_warn_entry>(n->errors), type, subtype, copy);
}

constexpr int kNodeQuorum = 3, kNodeSubQs = 7, kClQuorum = 2, kClSubQs = 8;

} // namespace

uint8_t *cf_build_qs_probe_req(const cf_qs *qs, uint32_t version, uint32_t *len)
{
    const std::vector<std::string> addrs = qs_addrs(qs);
    if (addrs.empty())
        return nullptr;
    uint32_t at = CF_QS_FIXED;
    if (version >= CF_QS_TEXT_VERSION) {
        std::string joined;
        for (size_t i = 0; i < addrs.size(); i++)
            joined += (i != 0 ? "|" : "") + addrs[i];
        const uint32_t size = CF_QS_FIXED + uint32_t(cf_local_hdr_length) + uint32_t(joined.size()) + 1;
        auto *m = static_cast<uint8_t *>(hm_alloc(size));
        cf_build_msg_hdr(m, QS_PROBE_REQ, &at);
        hm_put_be32(m + 32, CF_QS_PROBE_S);
        hm_put_be32(m + 36, at);
        memcpy(m + at, joined.data(), joined.size());
        *len = size;
        return m;
    }
    in_addr a;
    if (addrs.size() != 1 || inet_pton(AF_INET, addrs[0].c_str(), &a) != 1)
        return nullptr;
    const uint32_t size = CF_QS_FIXED + uint32_t(cf_local_hdr_length);
    auto *m = static_cast<uint8_t *>(hm_alloc(size));
    cf_build_msg_hdr(m, QS_PROBE_REQ, &at);
    hm_put_be32(m + 32, CF_QS_PROBE_S);
    memcpy(m + 36, &a.s_addr, 4);
    *len = size;
    return m;
}

std::string cf_qs_failure_text(int err, const char *node, const char *qs_name)
{
    switch (err) {
    case EOPNOTSUPP:
        return text("ERROR: The quorum server IP addresses do not belong to same quorum server, from node %s.\n", node);
    case ENOTTY:
        return text("ERROR: Version mismatch between node %s and the quorum server %s.\n", node, qs_name);
    case EBADMSG:
        return text("ERROR: Node %s could not able to parse version reply from quorum server %s.\n", node, qs_name);
    case ETIMEDOUT:
        return text("ERROR: Unable to probe quorum server, %s due to timeout from node %s.\n", qs_name, node);
    case ECONNREFUSED:
        return text("ERROR: Unable to connect to quorum server %s from node %s.\n", qs_name, node);
    case ECONNRESET:
        return text("ERROR: Unable to verify connectivity of node %s to quorum server %s. %s.\n", node, qs_name,
                    strerror(err));
    default:
        return text("ERROR: Unable to connect to quorum server %s from node %s: %s.\n", qs_name, node, strerror(err));
    }
}

int cf_qs_member_check(cl *c, cf_node *n, const cf_qs *qs, cl_clogh *log)
{
    (void)c;
    if (cf_allow_qs_config)
        return 0;
    const char *nn = n->node.node_name;
    addrinfo *res = nullptr;
    int rc = hm_getaddrinfo(nn, nullptr, AF_UNSPEC, AI_ADDRCONFIG, SOCK_STREAM, &res);
    if (rc != 0) {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Unable to determine if quorum server is running on node%s.  %s.\n", nn,
                rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return 1;
    }
    const std::vector<std::string> addrs = qs_addrs(qs);
    bool member = false;
    for (addrinfo *ai = res; ai != nullptr && !member; ai = ai->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        for (const std::string &a : addrs)
            if (a == host)
                member = true;
    }
    freeaddrinfo(res);
    if (!member)
        return 0;
    std::string t = text("ERROR: Unable to configure cluster. You cannot use the quorum server\non %s. Because %s is "
                         "a member of the cluster.\n",
                         nn, nn);
    cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s", t.c_str());
    node_error(n, kNodeQuorum, kNodeSubQs, t);
    return -1;
}

int cf_private_probe_qs(cl *c, cl_clogh *log)
{
    cf_qs *qs = c->qs.first != nullptr ? reinterpret_cast<cf_qs *>(c->qs.first) : nullptr;
    if (qs == nullptr || qs->addrs.count == 0) {
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "cf_private_probe_qs: No Quorum Server configured\n");
        return 0;
    }
    const char *qs_name = c->cluster_config != nullptr ? yo_get_string(c->cluster_config, "quorum_server") : nullptr;
    if (qs_name == nullptr)
        qs_name = "";
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "cf_private_probe_qs: Failed to get cluster handle\n");
        return -1;
    }
    if (cl_com_has_remote_node(clh) == 1 && cf_fullhostname_init(log) != 0) {
        cl_com_close_cluster(clh);
        return -1;
    }
    std::vector<cf_node *> sent;
    bool failed = false;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        const char *nn = n->node.node_name;
        int m = cf_qs_member_check(c, n, qs, log);
        if (m < 0) {
            cl_com_close_cluster(clh);
            errno = EINVAL;
            return -1;
        }
        if (m > 0) {
            failed = true;
            continue;
        }
        const uint32_t v = n->config_message_version;
        if (v == 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 2, CNF, "Failed to get the configd version of node %s.\n", nn);
            failed = true;
            continue;
        }
        if (v < CF_QS_TEXT_VERSION && qs->addrs.count > 1) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, 0,
                    "Unable to probe quorum server from node %s.\nNode %s does not support multiple IP address for "
                    "quorum server(%d,%d).\n",
                    nn, nn, CF_QS_TEXT_VERSION, int(v));
            failed = true;
            continue;
        }
        uint32_t len = 0;
        uint8_t *req = cf_build_qs_probe_req(qs, v, &len);
        if (req == nullptr) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                    "Unable to probe quorum server from node %s: its address is not an IPv4 address.\n", nn);
            failed = true;
            continue;
        }
        cl_com_handle *nh = nullptr;
        int fd = -1;
        if (cf_private_open_node_target(clh, n, &nh, &fd, nullptr, log) != 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 2, CNF, "Failed to get node handle for node %s\n", nn);
            hm_free(req);
            failed = true;
            continue;
        }
        if (cl_msg_tcp_send(fd, req, len, log) == 0) {
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
            sent.push_back(n);
        } else {
            std::string t = text("Unable to configure cluster. Failed to send QS probe message to configuration "
                                 "daemon on node %s: %s.\n",
                                 nn, strerror(errno));
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t.c_str());
            node_error(n, kNodeQuorum, kNodeSubQs, t);
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
            failed = true;
        }
        hm_free(req);
    }
    for (cf_node *n : sent) {
        const char *nn = n->node.node_name;
        cl_com_handle *nh = nullptr;
        int fd = -1;
        if (cf_private_open_node_target(clh, n, &nh, &fd, nullptr, log) != 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 2, CNF, "Failed to get node handle for node %s\n", nn);
            failed = true;
            continue;
        }
        void *reply = nullptr;
        uint32_t rlen = 0;
        struct timeval wait = {CF_QS_REPLY_WAIT_S, 0};
        if (cl_msg_tcp_recv(fd, &reply, &rlen, &wait, log) != 0) {
            std::string t = text("ERROR: Failed to receive quorum server probe ack message from configuration "
                                 "daemon on node %s: %s\n",
                                 nn, strerror(errno));
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t.c_str());
            node_error(n, kNodeQuorum, kNodeSubQs, t);
            c->verify_counts[CF_ERROR_COUNT]++;
            failed = true;
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
            continue;
        }
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
        if (cf_check_ack_msg(reply, rlen, GENERIC_ACK, nn, log) == 0) {
            cl_clog(log, CL_LOG_ACTION, 2, CNF, "Node %s can communicate with quorum server %s\n", nn, qs_name);
        } else {
            std::string t = cf_qs_failure_text(errno, nn, qs_name);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t.c_str());
            node_error(n, kNodeQuorum, kNodeSubQs, t);
            c->verify_counts[CF_ERROR_COUNT]++;
            failed = true;
        }
        cl_msg_free(&reply);
    }
    cl_com_close_cluster(clh);
    if (!failed)
        return 0;
    std::string t = "ERROR: Make sure all quorum server IP addresses are reachable from all nodes.\nUnable to probe "
                    "cluster configuration.\nCheck the syslog file and quorum server log file for more information.\n";
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t.c_str());
    if (zoption) {
        char copy[CF_ERR_TEXT_SIZE];
        snprintf(copy, sizeof copy, "%s", t.c_str());
        cf_populate_cl_error_warning(cf_append<err_warn_entry>(c->errors), kClQuorum, kClSubQs, copy);
    }
    c->verify_counts[CF_ERROR_COUNT]++;
    errno = EHOSTUNREACH;
    return -1;
}

int cf_probe_qs(cl *c, cl_list *messages, int max_level)
{
    // The caller's list keeps the messages: the handle is not destroyed,
    // which would empty it, and owns nothing else.
    cl_slog_handle sh{messages, CL_SLOG_CALLER_LIST, max_level};
    cl_clogh h{};
    cl_slog_clog_handle_setup(&h, &sh);
    return cf_private_probe_qs(c, &h);
}
