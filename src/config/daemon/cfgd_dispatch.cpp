// Request dispatch of the configuration daemon: privilege of a session
// (computed once), the privilege class of each op, and the op tables of
// TCP sessions and datagrams.
//
// Every TCP op of the table has its handler; an op the table does not
// know is answered GENERIC_ACK 38 (ENOSYS). A name counts for privileges
// only when it leads back to the source address: an alias of the reverse
// entry is tried only when it resolves to that address.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_net.h"
#include "config/daemon/cfgd_storage.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/com/hm_sec_priv.h"

#define CFGD_LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

const uint32_t admin_cmds[] = {15, 13, 14, 68, 73};
const uint32_t unprivileged_cmds[] = {2,  6,  16, 20, 22, 26, 75, 24, 38, 50,
                                      52, 60, 62, 63, 65, 66, 71, 70, 79};

struct tcp_op {
    uint32_t op;
    cl_session_msg_func handler;
};

const tcp_op tcp_ops[] = {
    {CL_QUERY_REQ, cl_query},
    {SEND_FILE_REQ, send_file},
    {GET_FILE_REQ, get_file},
    {REXEC_REQ, cmd_exec},
    {CONF_LOCK_REQ, conf_lock},
    {CONF_UNLOCK_REQ, conf_unlock},
    {LOG_REQ, remote_log},
    {GET_FILE_ATTR_REQ, get_file_attributes},
    {NET_QUERY_REQ, net_query},
    {NET_PROBE_REQ, net_probe},
    {LVM_QUERY_REQ, lvm_query},
    {NET_PROBE_SETUP_REQ, net_probe_setup},
    {INIT_CLUSTER_LOCK_REQ, init_cluster_lock_device},
    {RELEASE_REQ, query_release_info},
    {DISK_QUERY_REQ, disk_query},
    {LCOMM_CONNECT_REQ, lcomm_connect},
    {QS_PROBE_REQ, qs_probe},
    {SECURITY_VERSION_CONFIG_REQ, security_version_request},
    {NODE_START_REQ, node_start},
    {KNOWN_CMD_EXEC_REQ, known_cmd_exec},
    {CDB_SYNC_REQ, cdb_sync},
    {IP_MON_PROBE_REQ, ip_mon_probe},
    {KNOWN_CMD_EXEC_REQ_ARGS, known_cmd_exec},
    {ESX_VERIFY_REQ, verify_esx_hosts},
};

const tcp_op *find_tcp_op(uint32_t op)
{
    for (const tcp_op &t : tcp_ops)
        if (t.op == op)
            return &t;
    return nullptr;
}

uint32_t op_of(const void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t op = 0;
    cl_req_u32(&r, 4, &op);
    return op;
}

void security_authorize_private(cl_session *s, int required)
{
    std::string best_host = s->hostname;
    int best = hm_sec_lookup_privilege(s->username, s->hostname);
    CFGD_LOG(CL_LOG_ACTION, 3, "Privileges for user %s@%s is %d\n", s->username, s->hostname,
             best);
    const sockaddr *ra = reinterpret_cast<const sockaddr *>(&s->remote_addr);
    const char *local = cl_auth_get_local_hostname();
    if (best < required && hm_is_address_loopback(ra, HM_LOOPBACK_MAPPED | HM_LOOPBACK_UNIX) &&
        strcmp(s->hostname, local) != 0) {
        int l = hm_sec_lookup_privilege(s->username, local);
        CFGD_LOG(CL_LOG_ACTION, 3, "Privilege for user %s on local host %s is %d\n", s->username,
                 local, l);
        if (l > best) {
            best = l;
            best_host = local;
        }
    }
    cl_auth_hostent entry;
    if (best < required && ra->sa_family == AF_INET && cl_auth_reverse_entry(ra, &entry) == 0) {
        for (const std::string &alias : entry.aliases) {
            if (best > required)
                break;
            // An alias counts only when it leads back to the address.
            if (!cl_auth_name_resolves_to(alias.c_str(), ra))
                continue;
            int l = hm_sec_lookup_privilege(s->username, alias.c_str());
            CFGD_LOG(CL_LOG_ACTION, 3, "Privileges for user %s on alias hostname %s is %d\n",
                     s->username, alias.c_str(), l);
            if (l > best) {
                best = l;
                best_host = alias;
            }
        }
    }
    s->privilege = (uint16_t)best;
    CFGD_LOG(CL_LOG_ACTION, 3,
             "Changing user (%s) priv (%d) hostname from alias (%s) to actual hostname (%s) \n",
             s->username, best, s->hostname, best_host.c_str());
    snprintf(s->hostname, sizeof s->hostname, "%s", best_host.c_str());
    if (best == 0)
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, s->type == CL_SESSION_DGRAM ? 3 : 0,
                 "Permission denied for %s@%s\n", s->username, s->hostname);
    s->authorized = 1;
}

} // namespace

int is_admin_cmd(uint32_t op)
{
    for (uint32_t a : admin_cmds)
        if (a == op)
            return 1;
    return 0;
}

int is_unprivileged_cmd(uint32_t op)
{
    for (uint32_t u : unprivileged_cmds)
        if (u == op)
            return 1;
    return 0;
}

int config_daemon_needed_privilege(uint32_t op)
{
    if (is_admin_cmd(op))
        return HM_PRIVILEGE_FULL_ADMIN;
    if (is_unprivileged_cmd(op))
        return HM_PRIVILEGE_MONITOR;
    return HM_PRIVILEGE_ROOT;
}

int config_daemon_user_has_privilege(int level, uint32_t op)
{
    if (is_admin_cmd(op) && level >= HM_PRIVILEGE_FULL_ADMIN) {
        CFGD_LOG(CL_LOG_ACTION, 3, "cmd %d is admin command and the user's privilege level is %d\n",
                 (int)op, level);
        return 1;
    }
    if (is_unprivileged_cmd(op) && level >= HM_PRIVILEGE_MONITOR) {
        CFGD_LOG(CL_LOG_ACTION, 3, "cmd %d is un-privileged and the user's privilege level is %d\n",
                 (int)op, level);
        return 1;
    }
    if (level == HM_PRIVILEGE_ROOT) {
        CFGD_LOG(CL_LOG_ACTION, 3, "cmd %d is privileged and the user's privilege level is %d\n",
                 (int)op, level);
        return 1;
    }
    CFGD_LOG(CL_LOG_ACTION, 3, "User's privilege level is %d, which is not enough for cmd %d\n",
             level, (int)op);
    return 0;
}

void security_authorize(cl_session *s) { security_authorize_private(s, HM_PRIVILEGE_ROOT); }

void security_authorize_to_priv_level(cl_session *s, int level)
{
    security_authorize_private(s, level);
}

int check_session_privilege(cl_session *s, int level) { return s->privilege >= level ? 0 : -1; }

void cfgd_reply_failed(cl_session *s, const char *what)
{
    CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s: %s\n", what, strerror(errno));
    // One client never stops the daemon: only its session goes. A process
    // of the -c mode serves that one connection, and ends with status 1.
    if (cfgd.cflag)
        exit(1);
    cl_session_drop_session(s);
}

void handle_tcp_msg(cl_session *s, void *msg, uint32_t len)
{
    replace_ipv4_mapped_ipv6_address(s);
    int family = s->remote_addr.ss_family;
    if (family != AF_INET && family != AF_INET6) {
        CFGD_LOG(CL_LOG_ACTION, 3, "Unknown address family");
        cl_msg_free(&msg);
        return;
    }
    CL_CASSERT(nullptr, 0, s->authenticated);
    if (!s->authorized)
        security_authorize(s);
    uint32_t op = op_of(msg, len);
    if (!config_daemon_user_has_privilege(s->privilege, op)) {
        std::string who =
            s->username[0] ? std::string("User ") + s->username : std::string("Unknown user");
        CFGD_LOG(CL_LOG_EVENT, 0,
                 "WARNING: %s from ip address (%s) does not have privileges to access this node. "
                 "Either they are coming from a node without enhanced security or somebody may be "
                 "attempting un-authorized access to this system.\n",
                 who.c_str(), s->remote_addr_str);
        hm_sec_log_refusal(HM_SEC_CHECK_PRIVILEGE, s->username, s->hostname, s->remote_addr_str, s->privilege,
                           config_daemon_needed_privilege(op), nullptr);
        if (cl_cproto_generic_ack(s, op, EACCES) != 0)
            cfgd_reply_failed(s, "cl_msg_tcp_send");
        cl_msg_free(&msg);
        return;
    }
    const tcp_op *t = find_tcp_op(op);
    if (t == nullptr) {
        CFGD_LOG(CL_LOG_ACTION, 0, "Unknown TCP message op %d from node %s\n", (int)op,
                 s->hostname);
        if (cl_cproto_generic_ack(s, op, ENOSYS) != 0)
            cfgd_reply_failed(s, "cl_msg_tcp_send");
    } else {
        if (op == SECURITY_VERSION_CONFIG_REQ)
            CFGD_LOG(CL_LOG_EVENT, 3, "INFO: Handling operation %d.\n", (int)op);
        // The handler gets its own view of the message; it may drop the
        // session, so nothing here touches the session afterwards.
        t->handler(s, msg, len);
    }
    cl_msg_free(&msg);
}

void handle_udp_msg(cl_session *s, void *msg, uint32_t len)
{
    uint32_t op = op_of(msg, len);
    CFGD_LOG(CL_LOG_ACTION, 3, "Received UDP msg of type %d.\n", (int)op);
    if (op == PROXY_RESTART_REQ) {
        // Programs of this node only; no privilege check.
        cl_msg_free(&msg);
        if (!hm_is_address_loopback(reinterpret_cast<const sockaddr *>(&s->remote_addr),
                                    HM_LOOPBACK_MAPPED)) {
            CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Dropping relay check from %s: not local.\n",
                     s->remote_addr_str);
            cl_session_drop_session(s);
            return;
        }
        hxrelayd_check(s);
        return;
    }
    if (op == IP_MODE_REQ) {
        // Every process of this node asks it at start: no privilege check.
        handle_ip_mode_req(s, msg, len);
        return;
    }
    replace_ipv4_mapped_ipv6_address(s);
    CFGD_LOG(CL_LOG_ACTION, 3, "Received UDP msg from %s@%s (%s).\n", s->username, s->hostname,
             s->remote_addr_str);
    security_authorize_to_priv_level(s, HM_PRIVILEGE_MONITOR);
    CFGD_LOG(CL_LOG_ACTION, 3, "user (%s), IP (%s), priv(%d)\n", s->username, s->remote_addr_str,
             s->privilege);
    if (s->privilege < HM_PRIVILEGE_MONITOR) {
        CFGD_LOG(CL_LOG_EVENT, 3,
                 "WARNING: User (%s) from node (%s) does not have privileges to execute command "
                 "%d.\n",
                 s->username, s->remote_addr_str, (int)op);
        hm_sec_log_refusal(HM_SEC_CHECK_PRIVILEGE, s->username, s->hostname, s->remote_addr_str, s->privilege,
                           HM_PRIVILEGE_MONITOR, nullptr);
        cl_cproto_generic_ack(s, op, EACCES);
    } else if (op == CL_QUERY_REQ) {
        cl_query(s, msg, len);
    } else {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unknown UDP message op %d\n", (int)op);
        cl_cproto_generic_ack(s, op, ENOSYS);
    }
    cl_msg_free(&msg);
    cl_session_drop_session(s);
}
