// The network query's exchange with the nodes' configuration daemons:
// every request is sent before any reply is read, over one cluster handle
// whose connections stay open between the two phases (see cf_network.h).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_network.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"

#define CNF CL_MOD_CNF

namespace {
int reply_wait_s = CF_NQ_REPLY_S;
} // namespace

void cf_set_net_query_reply_wait_for_test(int seconds)
{
    reply_wait_s = seconds > 0 ? seconds : CF_NQ_REPLY_S;
}

int send_net_query(cl_com_handle *clh, cl *c, int flags, cl_clogh *log)
{
    const uint32_t v = cf_net_query_version(c, log);
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (n->flags & CF_NODE_EXPIRED)
            continue;
        cl_com_handle *nh = nullptr;
        int fd = -1;
        if (cf_private_open_node_target(clh, n, &nh, &fd, nullptr, log) != 0) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unable to reach node %s for its network configuration: %s\n",
                    n->node.node_name, strerror(errno));
            n->flags |= CF_NODE_EXPIRED;
            continue;
        }
        if (cl_com_has_remote_node(clh) == 1 && cf_fullhostname_init(log) != 0) {
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
            return -1;
        }
        int ip6 = 0;
        for (cf_net *e : cf_each<cf_net>(n->nets))
            ip6 += e->ip6s.count;
        if (ip6 > 0 && n->config_message_version <= 10) {
            char text[CF_ERR_TEXT_SIZE];
            snprintf(text, sizeof text,
                     "Node %s is at pre-A.11.15 revision which does not support IPv6 address, but the configuration "
                     "file specified it.\nRemove IPv6 address entry.\n",
                     n->node.node_name);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", text);
            if (zoption)
                cf_populate_node_error_warning(cf_append<err_warn_entry>(n->errors), CF_NODE_ERR_NETWORK,
                                               CF_NODE_ERR_SUB_MISC, text);
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
            errno = EINVAL;
            return -1;
        }
        uint32_t len = 0;
        uint8_t *req = cf_build_net_query_req(n, v, flags, &len, log);
        if (cl_msg_tcp_send(fd, req, len, log) == 0) {
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
        } else {
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unable to send the network query to node %s: %s\n",
                    n->node.node_name, strerror(errno));
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
            n->flags |= CF_NODE_EXPIRED;
        }
        hm_free(req);
    }
    return 0;
}

int recv_net_query(cl_com_handle *clh, cl *c, cf_node *node, int flags, cl_clogh *log)
{
    const char *name = node->node.node_name;
    cl_com_handle *nh = nullptr;
    int fd = -1;
    if (cf_private_open_node_target(clh, node, &nh, &fd, nullptr, log) != 0) {
        node->flags |= CF_NODE_EXPIRED;
        return -1;
    }
    void *reply = nullptr;
    uint32_t rlen = 0;
    struct timeval wait = {reply_wait_s, 0};
    if (cl_msg_tcp_recv(fd, &reply, &rlen, &wait, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to read the network configuration of node %s: %s\n", name,
                strerror(e));
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        node->flags |= CF_NODE_EXPIRED;
        errno = e;
        return -1;
    }
    cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
    if (cf_check_ack_msg(reply, rlen, NET_QUERY_ACK, name, log) != 0) {
        int e = errno;
        cl_msg_free(&reply);
        errno = e;
        return -1;
    }
    cf_nq_reply r;
    if (cf_net_query_reply_decode(reply, rlen, &r) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Node %s sent a malformed network configuration reply (%u bytes); nothing of it is used.\n", name,
                rlen);
        cl_msg_free(&reply);
        errno = EPROTO;
        return -1;
    }
    cl_msg_free(&reply);
    int rc = cf_net_query_merge(c, node, r.entries, r.count, flags, log);
    if (rc == 0) {
        rc = populate_net_query(c, node, r.entries, r.count, r.ip6s, r.ip6_count, flags, log);
        if (rc != 0) {
            errno = rc > 0 ? rc : (errno != 0 ? errno : EINVAL);
            rc = -1;
        }
    } else {
        errno = EINVAL;
    }
    cf_nq_reply_free(&r);
    return rc;
}

int cf_private_gather_network_config(cl *c, int flags, cl_clogh *log)
{
    // The handle of the nodes that answer the probe: a node whose daemon
    // is down is left out of it, then marked unreachable by the sending
    // phase, and the other nodes are still queried.
    cl_com_handle *clh = cf_private_get_reachable_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    if (send_net_query(clh, c, flags, log) != 0) {
        int e = errno;
        cl_com_close_cluster(clh);
        errno = e;
        return -1;
    }
    if (((flags & CF_NQ_PROGRESS) && !(flags & CF_NQ_STRUCTURED)) || (flags & CF_NQ_PROGRESS2))
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Gathering network information\n");
    int result = 0, err = 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (n->flags & CF_NODE_EXPIRED) {
            cl_clog(log, CL_LOG_ACTION, 5, CNF,
                    "cf_private_gather_network_config: skip gathering network config on unreachable node %s",
                    n->node.node_name);
            continue;
        }
        int rc = recv_net_query(clh, c, n, flags, log);
        if (rc != 0) {
            result = rc;
            err = rc == 22 ? EINVAL : errno;
        }
    }
    cl_com_close_cluster(clh);
    auto step = [&](int rc) {
        if (rc != 0 && result == 0) {
            result = rc;
            err = errno;
        }
    };
    step(cf_private_remove_unused_lans(c, log));
    step(cf_private_setup_sub_nets(c, log));
    step(cf_private_setup_sub_net6s(c, log));
    step(cf_private_evaluate_ip_mon_subnets(c, log));
    step(cf_private_validate_ip_monitoring(c, flags, log));
    if (result == 0)
        return 0;
    errno = err != 0 ? err : EINVAL;
    return -1;
}
