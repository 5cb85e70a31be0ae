// Configuration request header, sender identity, reply checks and the op
// table (see cl_com_msg.h).
#include "utils/com/cl_com_msg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "utils/core/cf_cmd_errors.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_sys.h"

char cf_local_hostname[CF_HOSTNAME_MAX];
int cf_local_hostname_length;
char cf_full_hostname[CF_FULL_HOSTNAME_MAX];
int cf_full_hostname_length;
int cf_full_hostname_avail;
char cf_local_username[CF_HOSTNAME_MAX];
int cf_local_username_length;
int cf_local_hdr_length;
in_port_t cf_config_tcp_port;
in_port_t cf_config_udp_port;

namespace {

int (*full_hostname_resolver)(const char *, char *, size_t) = hm_get_full_hostname;

void compute_hdr_length()
{
    size_t host = cf_full_hostname_avail ? (size_t)cf_full_hostname_length
                                         : (size_t)cf_local_hostname_length;
    cf_local_hdr_length = (int)(cf_pad4(host) + cf_pad4((size_t)cf_local_username_length));
}

const char *node_text(const char *node)
{
    return node ? node : "";
}

// A GENERIC_ACK where another reply was expected: errno is its error.
void report_unexpected_generic_ack(const cf_generic_ack &ack, const char *node, cl_clogh *log)
{
    switch (ack.error) {
    case 0:
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
                "Got unexpected generic_ack with no error number from hxcfgd on %s.\n", node);
        break;
    case ENOENT:
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 4, CL_MOD_CNF,
                "File to be accessed does not exist on node %s.\n", node);
        break;
    case EACCES:
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Permission denied accessing node %s.\n",
                node);
        cf_cmd_misc_errorf("Permission denied accessing node %s.\n", node);
        break;
    case EBUSY:
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "Resource unavailable to hxcfgd on node %s\n",
                node);
        break;
    case EINVAL:
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 4, CL_MOD_CNF, "Invalid request for node %s.\n", node);
        break;
    case EADDRNOTAVAIL:
        cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_CNF,
                "Requested address is not available on node %s.\n", node);
        break;
    default:
        if (!(ack.acked_op == INIT_CLUSTER_LOCK_REQ && ack.error == ENOSPC))
            cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF,
                    "Protocol failure talking with hxcfgd on %s (1) : %s\n", node,
                    strerror((int)ack.error));
        break;
    }
}

const cf_op_info op_table[] = {
    {CL_QUERY_REQ, "CL_QUERY_REQ", CL_QUERY_ACK, CF_OP_TCP | CF_OP_UDP, 10},
    {SEND_FILE_REQ, "SEND_FILE_REQ", GENERIC_ACK, CF_OP_TCP, 40},
    {GET_FILE_REQ, "GET_FILE_REQ", GET_FILE_ACK, CF_OP_TCP, 10},
    {REXEC_REQ, "REXEC_REQ", REXEC_ACK, CF_OP_TCP, 40},
    {CONF_LOCK_REQ, "CONF_LOCK_REQ", GENERIC_ACK, CF_OP_TCP, 30},
    {CONF_UNLOCK_REQ, "CONF_UNLOCK_REQ", GENERIC_ACK, CF_OP_TCP, 30},
    {LOG_REQ, "LOG_REQ", GENERIC_ACK, CF_OP_TCP, 30},
    {GET_FILE_ATTR_REQ, "GET_FILE_ATTR_REQ", GET_FILE_ATTR_ACK, CF_OP_TCP, 10},
    {NET_QUERY_REQ, "NET_QUERY_REQ", NET_QUERY_ACK, CF_OP_TCP, 10},
    {NET_PROBE_REQ, "NET_PROBE_REQ", NET_PROBE_ACK, CF_OP_TCP, 10},
    {LVM_QUERY_REQ, "LVM_QUERY_REQ", LVM_QUERY_ACK, CF_OP_TCP, 10},
    {NET_PROBE_SETUP_REQ, "NET_PROBE_SETUP_REQ", NET_PROBE_SETUP_ACK, CF_OP_TCP, 10},
    {INIT_CLUSTER_LOCK_REQ, "INIT_CLUSTER_LOCK_REQ", GENERIC_ACK, CF_OP_TCP, 40},
    {LVM_INIT_VG_REQ, "LVM_INIT_VG_REQ", LVM_INIT_VG_ACK, CF_OP_TCP, 40},
    {RELEASE_REQ, "RELEASE_REQ", RELEASE_ACK, CF_OP_TCP, 10},
    {SERVICE_QUERY_REQ, "SERVICE_QUERY_REQ", SERVICE_QUERY_ACK, CF_OP_TCP, 10},
    {DISK_QUERY_REQ, "DISK_QUERY_REQ", DISK_QUERY_ACK, CF_OP_TCP, 10},
    {LCOMM_CONNECT_REQ, "LCOMM_CONNECT_REQ", GENERIC_ACK, CF_OP_TCP, 10},
    {QS_PROBE_REQ, "QS_PROBE_REQ", GENERIC_ACK, CF_OP_TCP, 10},
    {SECURITY_TOKEN_REQ, "SECURITY_TOKEN_REQ", SECURITY_TOKEN_ACK, CF_OP_TCP, CF_OP_LEVEL_NONE},
    {SECURITY_TOKEN_VALIDATE_REQ, "SECURITY_TOKEN_VALIDATE_REQ", GENERIC_ACK, CF_OP_TCP,
     CF_OP_LEVEL_NONE},
    {SECURITY_VERSION_CONFIG_REQ, "SECURITY_VERSION_CONFIG_REQ", SECURITY_VERSION_CONFIG_ACK,
     CF_OP_TCP, 10},
    {NODE_START_REQ, "NODE_START_REQ", GENERIC_ACK, CF_OP_TCP, 30},
    {KNOWN_CMD_EXEC_REQ, "KNOWN_CMD_EXEC_REQ", REXEC_ACK, CF_OP_TCP, 10},
    {CDB_SYNC_REQ, "CDB_SYNC_REQ", GENERIC_ACK, CF_OP_TCP, 30},
    {PROXY_RESTART_REQ, "PROXY_RESTART_REQ", PROXY_RESTART_REQ + 1, CF_OP_UDP, CF_OP_LEVEL_NONE},
    {IP_MON_PROBE_REQ, "IP_MON_PROBE_REQ", IP_MON_PROBE_ACK, CF_OP_TCP, 10},
    {IP_MODE_REQ, "IP_MODE_REQ", IP_MODE_ACK, CF_OP_UDP, CF_OP_LEVEL_NONE},
    {KNOWN_CMD_EXEC_REQ_ARGS, "KNOWN_CMD_EXEC_REQ_ARGS", REXEC_ACK, CF_OP_TCP, 10},
    {ESX_VERIFY_REQ, "ESX_VERIFY_REQ", ESX_VERIFY_ACK, CF_OP_TCP, 40},
};

} // namespace

void cf_msg_hdr_decode(const void *buf, struct msg_hdr *h)
{
    const unsigned char *b = static_cast<const unsigned char *>(buf);
    h->version = hm_get_be32(b);
    h->op = hm_get_be32(b + 4);
    h->host_offset = hm_get_be32(b + 8);
    h->host_length = hm_get_be32(b + 12);
    h->user_offset = hm_get_be32(b + 16);
    h->user_length = hm_get_be32(b + 20);
    h->min_compat_version = hm_get_be32(b + 24);
    h->version2 = hm_get_be32(b + 28);
}

void cf_msg_hdr_encode(const struct msg_hdr *h, void *buf)
{
    unsigned char *b = static_cast<unsigned char *>(buf);
    hm_put_be32(b, h->version);
    hm_put_be32(b + 4, h->op);
    hm_put_be32(b + 8, h->host_offset);
    hm_put_be32(b + 12, h->host_length);
    hm_put_be32(b + 16, h->user_offset);
    hm_put_be32(b + 20, h->user_length);
    hm_put_be32(b + 24, h->min_compat_version);
    hm_put_be32(b + 28, h->version2);
}

int cf_generic_ack_decode(const void *buf, size_t len, struct cf_generic_ack *ack)
{
    if (buf == nullptr || len < CF_GENERIC_ACK_LEN) {
        errno = EPROTO;
        return -1;
    }
    const unsigned char *b = static_cast<const unsigned char *>(buf);
    cf_msg_hdr_decode(b, &ack->hdr);
    ack->acked_op = hm_get_be32(b + 32);
    ack->status = hm_get_be32(b + 36);
    ack->error = hm_get_be32(b + 40);
    return 0;
}

void cf_generic_ack_encode(uint32_t acked_op, uint32_t error, uint8_t out[CF_GENERIC_ACK_LEN])
{
    msg_hdr h = {CF_MSG_VERSION, GENERIC_ACK, 0, 0, 0, 0, CF_MSG_MIN_COMPAT_VERSION, CF_MSG_VERSION};
    cf_msg_hdr_encode(&h, out);
    hm_put_be32(out + 32, acked_op);
    uint32_t status = (error != 0 && error != CF_ACK_NOTE_ERRNO) ? CF_ACK_STATUS_FAILED
                                                                 : CF_ACK_STATUS_OK;
    hm_put_be32(out + 36, status);
    hm_put_be32(out + 40, error);
}

void cf_version_ack_encode(const void *request, uint8_t out[CF_VERSION_ACK_LEN])
{
    msg_hdr h = {CF_MSG_VERSION, VERSION_ACK, 0, 0, 0, 0, CF_MSG_VERSION, CF_MSG_VERSION};
    cf_msg_hdr_encode(&h, out);
    memcpy(out + 32, request, 8); // version and op words as received
}

int cf_msg_init(cl_clogh *log)
{
    char host[CF_HOSTNAME_MAX];
    if (hm_gethostname(host, sizeof host) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to get local hostname\n");
        return -1;
    }
    const char *user = hm_local_user_name();
    if (user == nullptr || strlen(user) >= CF_HOSTNAME_MAX) {
        // A longer name would be cut to another user's name: refuse it.
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to get local username\n");
        return -1;
    }
    memset(cf_local_hostname, 0, sizeof cf_local_hostname);
    strcpy(cf_local_hostname, host);
    cf_local_hostname_length = (int)strlen(cf_local_hostname) + 1;
    memset(cf_full_hostname, 0, sizeof cf_full_hostname);
    cf_full_hostname_length = 0;
    cf_full_hostname_avail = 0;
    memset(cf_local_username, 0, sizeof cf_local_username);
    strcpy(cf_local_username, user);
    cf_local_username_length = (int)strlen(cf_local_username) + 1;
    compute_hdr_length();
    cf_config_tcp_port = htons(CF_CONFIG_PORT);
    cf_config_udp_port = CF_CONFIG_PORT;
    return 0;
}

int cf_fullhostname_init(cl_clogh *)
{
    if (cf_full_hostname_avail)
        return 0;
    char full[CF_FULL_HOSTNAME_MAX];
    memset(full, 0, sizeof full);
    if (!full_hostname_resolver(cf_local_hostname, full, sizeof full) || full[0] == 0)
        return 0;
    full[CF_FULL_HOSTNAME_MAX - 1] = 0;
    memcpy(cf_full_hostname, full, sizeof full);
    cf_full_hostname_length = (int)strlen(cf_full_hostname) + 1;
    cf_full_hostname_avail = 1;
    compute_hdr_length();
    return 0;
}

void cf_set_full_hostname_resolver_for_test(int (*fn)(const char *, char *, size_t))
{
    full_hostname_resolver = fn ? fn : hm_get_full_hostname;
}

void cf_build_msg_hdr(void *msg, uint32_t op, uint32_t *offset)
{
    unsigned char *b = static_cast<unsigned char *>(msg);
    const char *host = cf_full_hostname_avail ? cf_full_hostname : cf_local_hostname;
    uint32_t host_len = cf_full_hostname_avail ? (uint32_t)cf_full_hostname_length
                                               : (uint32_t)cf_local_hostname_length;
    msg_hdr h = {CF_MSG_VERSION, op, 0, 0, 0, 0, CF_MSG_MIN_COMPAT_VERSION, CF_MSG_VERSION};
    h.host_offset = *offset;
    h.host_length = host_len;
    memcpy(b + *offset, host, host_len);
    *offset += (uint32_t)cf_pad4(host_len);
    h.user_offset = *offset;
    h.user_length = (uint32_t)cf_local_username_length;
    memcpy(b + *offset, cf_local_username, h.user_length);
    *offset += (uint32_t)cf_pad4(h.user_length);
    cf_msg_hdr_encode(&h, b);
}

int cf_check_ack_msg(const void *reply, uint32_t len, uint32_t expected_op, const char *node,
                     cl_clogh *log)
{
    node = node_text(node);
    if (reply == nullptr || len < CF_MSG_HDR_LEN) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
                "Short reply of %u bytes from hxcfgd on %s.\n", len, node);
        errno = EPROTO;
        return -1;
    }
    msg_hdr h;
    cf_msg_hdr_decode(reply, &h);
    const unsigned char *b = static_cast<const unsigned char *>(reply);
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "hdr op %u, op %u, hdr vers %u, hdr mcv %u\n", h.op,
            expected_op, h.version, h.min_compat_version);

    bool too_new = h.version > CF_MSG_MIN_COMPAT_VERSION && h.min_compat_version > CF_MSG_VERSION;
    if (h.op != expected_op || too_new) {
        int err = EPROTO;
        if (h.op == VERSION_ACK) {
            cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
                    "Unmatching version of configuration daemon on node %s\n", node);
            cf_cmd_misc_errorf("Unmatching version of configuration daemon on node %s\n", node);
            if (len >= CF_VERSION_ACK_LEN)
                cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Daemon expected %d, I sent it %d\n",
                        (int)h.version, (int)hm_get_be32(b + 32));
        } else if (h.op == GENERIC_ACK) {
            cf_generic_ack ack;
            if (cf_generic_ack_decode(reply, len, &ack) == 0) {
                report_unexpected_generic_ack(ack, node, log);
                err = (int)ack.error;
            } else {
                cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
                        "Protocol failure talking with hxcfgd on %s.", node);
            }
        } else {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
                    "Protocol failure talking with hxcfgd on %s.", node);
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
                    "Bad reply ack, Expected op: %d version: %d, got op: %d version: %d\n",
                    (int)expected_op, CF_MSG_VERSION, (int)h.op, (int)h.version);
        }
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
                "Bad reply ack, Expected op: %d version: %d, got op: %d version: %d\n",
                (int)expected_op, CF_MSG_VERSION, (int)h.op, (int)h.version);
        errno = err;
        return -1;
    }

    if (expected_op != GENERIC_ACK)
        return 0;
    cf_generic_ack ack;
    if (cf_generic_ack_decode(reply, len, &ack) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
                "Short reply of %u bytes from hxcfgd on %s.\n", len, node);
        errno = EPROTO;
        return -1;
    }
    if (ack.status == CF_ACK_STATUS_FAILED) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "hxcfgd on node %s returned an error (%s)\n",
                node, strerror((int)ack.error));
        errno = (int)ack.error;
        return -1;
    }
    if (ack.status != CF_ACK_STATUS_OK) {
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "Protocol failure talking with hxcfgd on %s (3)\n",
                node);
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
                "Unexpected ack status from configuration daemon: %d\n", (int)ack.status);
        errno = (int)ack.error;
        return -1;
    }
    if (ack.error == CF_ACK_NOTE_ERRNO) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "hxcfgd on node %s returned (%s)\n", node,
                strerror((int)ack.error));
        errno = CF_ACK_NOTE_ERRNO;
    }
    return 0;
}

const struct cf_op_info *cf_op_lookup(uint32_t op)
{
    for (const cf_op_info &e : op_table)
        if (e.op == op)
            return &e;
    return nullptr;
}
