// Processing one answer to a node query (cl_com_query.h): the checks and
// log lines of the search, the refresh of a node that answered with an
// error, and the hand-over of the answer's records to the probed-node
// table. Runs under com_lock, held by the search.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_query.h"
#include "utils/core/cl_log_modules.h"

namespace {

// Marks the node of peer as having answered with error: a name, or the
// loopback address standing for the local host; other addresses change
// nothing (a datagram's address does not say which node it is).
void mark_error_answer(const char *peer, uint32_t error, cl_clogh *log)
{
    const char *name = peer;
    if (strchr(peer, '.') || strchr(peer, ':')) {
        if (strcmp(peer, "127.0.0.1") != 0 && strcmp(peer, "::1") != 0)
            return;
        name = cl_com_p_local_hostname;
    }
    struct pnode *p = cl_com_p_lookup_pnode(name);
    if (p == nullptr)
        p = cl_com_p_add_pnode(name, nullptr, log);
    if (cl_com_p_is_local_host(name)) {
        local_pnode = p;
        p->flags |= LOCAL_NODE;
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF,
                "process_query_response_message - local_pnode is set.\n");
    }
    p->probe_errno = (int)error;
    p->flags &= ~(uint32_t)(AGING | EXPIRED);
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF,
            "process_query_response_message - received GENERIC_ACK with error %d. Turning off "
            "AGING and EXPIRED flags for private node %s.\n",
            (int)error, p->name);
}

void log_generic_ack(const char *peer, uint32_t error, int level, cl_clogh *log)
{
    switch (error) {
    case 0:
        cl_clog(log, CL_LOG_INTERNAL_ERROR, level, CL_MOD_CNF,
                "Got unexpected generic_ack with no error number from hxcfgd on %s.\n", peer);
        break;
    case ENOENT:
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, level, CL_MOD_CNF,
                "Failed to retrieve information from node %s.\n", peer);
        break;
    case EACCES:
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, level, CL_MOD_CNF, "Permission denied to %s\n", peer);
        break;
    case EBUSY:
        cl_clog(log, CL_LOG_ACTION, level, CL_MOD_CNF,
                "Hxcfgd on %s can not access a \"busy\" resource.\n", peer);
        break;
    case EADDRNOTAVAIL:
        cl_clog(log, CL_LOG_EVENT, level, CL_MOD_CNF,
                "Requested address is not available on node %s.\n", peer);
        break;
    case ECONNABORTED:
    case ECONNRESET:
        cl_clog(log, CL_LOG_EVENT, level, CL_MOD_CNF,
                "Communication connection was lost or reset on node %s.\n", peer);
        break;
    case ECONNREFUSED:
        cl_clog(log, CL_LOG_EVENT, level, CL_MOD_CNF,
                "A communication connection was refused on node %s. The cluster is possibly "
                "reconfiguring.\n",
                peer);
        break;
    default:
        if (level == 0)
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, level, CL_MOD_CNF,
                    "Protocol failure talking with hxcfgd on %s: %s (4)\n", peer,
                    strerror((int)error));
        else
            cl_clog(log, CL_LOG_EVENT, level, CL_MOD_CNF,
                    "Protocol failure talking with hxcfgd on %s: %s (4b)\n", peer,
                    strerror((int)error));
    }
}

} // namespace

int process_query_response_message(const void *msg, uint32_t len, const struct sockaddr *from,
                                   const char *peer, uint32_t *version, int level, cl_clogh *log)
{
    *version = 0;
    cl_com_query_answer a;
    const char *reason = nullptr;
    if (cl_com_query_decode(msg, len, from, &a, &reason) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "Protocol failure talking with hxcfgd on %s (5)\n", peer);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 2, CL_MOD_CNF,
                "Refused answer of %u bytes from %s: %s\n", len, peer, reason);
        errno = EIO;
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Got a message %d %d\n", (int)a.version, (int)a.op);
    switch (a.kind) {
    case CL_COM_ANSWER_VERSION:
        cl_clog(log, CL_LOG_ACTION, level, CL_MOD_CNF,
                "Mismatched versions with configuration daemon at %s.\n", peer);
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Daemon expected %d, I sent it %d\n",
                (int)a.version, (int)a.reported_version);
        *version = a.version;
        errno = EILSEQ;
        return -1;
    case CL_COM_ANSWER_GENERIC:
        log_generic_ack(peer, a.error, level, log);
        *version = a.version;
        if (a.error != 0)
            mark_error_answer(peer, a.error, log);
        errno = (int)a.error;
        return -1;
    case CL_COM_ANSWER_OTHER:
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "Protocol failure talking with hxcfgd on %s (5)\n", peer);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 2, CL_MOD_CNF,
                "Expected op: %d version: %d, got op: %d version: %d\n", 3, 33, (int)a.op,
                (int)a.version);
        errno = EIO;
        return -1;
    case CL_COM_ANSWER_QUERY_ACK:
        break;
    }

    const cqi &r = a.self;
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s (%s): %s, release %s %s\n", r.node_name,
            peer, r.os_release, r.release_version, r.patch);
    if (strcmp(r.cluster_name, CL_COM_UNUSED_CLUSTER) != 0)
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "  is %s in cluster %s (%d,%d)\n",
                (r.flags & CQI_RUNNING) ? ((r.flags & CQI_BUSY) ? "busy" : "running")
                                        : "not running",
                r.cluster_name, (int)r.cluster_id, (int)r.config_version);
    if (a.not_member)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CNF,
                "Node %s claims to be in cluster %s, but %s cluster configuration does not "
                "include node %s. It contains node(s): %s\n",
                r.node_name, r.cluster_name, r.cluster_name, r.node_name,
                a.member_text ? a.member_text : "");
    if (r.boot_time)
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Set cqi boot time to %d\n", (int)r.boot_time);
    if (r.flags & CQI_SWIFTEL)
        cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_CNF,
                "process_query_response_message: Swiftel is installed on node %s.\n", r.node_name);
    if (r.flags & CQI_DUP_ROLES)
        cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_CNF,
                "process_query_response_message: allow_dup_roles is enabled on node %s.\n",
                r.node_name);
    if (r.flags & CQI_VM)
        cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_CNF,
                "process_query_response_message: node %s is a VM.\n", r.node_name);
    if (cl_com_p_process_node_info(&r, log) != 0)
        cl_clog(log, CL_LOG_EVENT, level, CL_MOD_CNF, "Failed to account for node %s\n",
                r.node_name);
    for (int i = 0; i < a.member_count; i++)
        if (cl_com_p_process_node_info(&a.members[i], log) != 0)
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, level, CL_MOD_CNF,
                    "Failed to account for node %s\n", a.members[i].node_name);
    cl_com_query_answer_free(&a);
    return 0;
}

int next_id_sequence = 1;

int create_msgs(uint32_t probe_flags, const char *const *nodes, int node_count,
                const char *const *clusters, int cluster_count, uint32_t timeout_s,
                struct probe_msgs *m, cl_clogh *log)
{
    char probe_id[CL_COM_NAME_MAX + 32];
    snprintf(probe_id, sizeof probe_id, "%s:%d:%d", cl_com_p_local_hostname, (int)getpid(),
             next_id_sequence++);
    cl_com_query_spec spec;
    spec.host = cf_full_hostname_avail ? cf_full_hostname : cf_local_hostname;
    spec.user = cf_local_username;
    spec.config_file = cl_com_p_config_file;
    spec.probe_id = probe_id;
    spec.probe_flags = probe_flags;
    spec.timeout_s = timeout_s;
    spec.send_time = (uint32_t)time(nullptr);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Probing with id %s\n", probe_id);
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF,
            "Probe setup. config ports: udp %d, tcp %d,\nfile %s, local port %d\n",
            (int)cf_config_udp_port, (int)ntohs(cf_config_tcp_port), cl_com_p_config_file, 0);
    cl_com_query_build(&spec, nodes, node_count, clusters, cluster_count, m);
    return 0;
}
