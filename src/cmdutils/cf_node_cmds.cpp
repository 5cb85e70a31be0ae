// Node halt, audit messages, access checks (see cf_node_cmds.h).

#include "cmdutils/cf_node_cmds.h"

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "cmdcln/cf_node_wait.h"
#include "cmdcln/cln_request.h"
#include "cmdutils/cf_gms.h"
#include "cmdutils/cf_halt_pkg.h"
#include "cmdutils/cf_pkg_enable.h"
#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_switch.h"
#include "config/model/cdb_direct.h"
#include "config/model/cf_halt.h"
#include "config/model/pm_smnp.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_sys.h"

#define CNF CL_MOD_CNF
#define ACT CL_LOG_ACTION
#define EVT CL_LOG_EVENT
#define EXT CL_LOG_EXTERNAL_ERROR
#define INT CL_LOG_INTERNAL_ERROR

int query_is_root(char *msg)
{
    if (geteuid() == 0)
        return 0;
    if (msg != nullptr)
        memcpy(msg, CF_NOT_ROOT_TEXT, sizeof CF_NOT_ROOT_TEXT);
    return 1;
}

int cmd_sig_init(void)
{
    return 0;
}

int cf_peer_result(cl_com_handle *h, int result)
{
    const char *os = h != nullptr ? cl_com_see_os_release(h) : nullptr;
    bool other_os = os != nullptr && os[0] != '\0' && strncmp(os, "Windows", 7) != 0 &&
                    strncmp(os, "Linux", 5) != 0;
    return other_os && result == 235 ? 107 : result;
}

int cf_private_halt_node(cl_com_handle *h, cl *, cf_node *n, int force, int detach, const char *audit,
                         cl_clogh *log)
{
    const char *node = n->node.node_name;
    int mode = force ? CLN_NODE_DISABLE_FORCE : detach ? 2 : CLN_NODE_DISABLE_NORMAL;
    int r = cln_node_disable(h, node, mode, audit, log);
    if (r == 0)
        return 0;
    int saved = errno;
    r = cf_peer_result(h, r);
    switch (r) {
    case 2:
        cl_clog(log, EXT, 0, CNF, "Node %s is not a configured node name.\n", node);
        break;
    case 11:
        cl_clog(log, EXT, 0, CNF,
                "Unable to halt %s package on node %s.\nAll applications using ODM must be halted before the "
                "cluster can be halted.\n",
                pm_smnp_cvm_package_name(), node);
        break;
    case 16:
        if (detach) {
            cl_clog(log, EXT, 0, CNF,
                    "Unable to halt node \"%s\" with detach because a package is still in transitory state on "
                    "that node.\n",
                    node);
            cl_clog(log, EXT, 0, CNF, "No packages are detached on node \"%s\".\n", node);
        } else {
            cl_clog(log, EXT, 0, CNF, "Unable to halt node \"%s\" because a package is still starting on that node.\n",
                    node);
        }
        break;
    case 17:
        cl_clog(log, EVT, 0, CNF, "Node halt is already in progress on %s.\n", node);
        break;
    case 19:
        cl_clog(log, EXT, 0, CNF,
                "Unable to halt the LVM daemon on %s.\nClustered Volume Groups must be deactivated before the "
                "cluster can be halted.\n",
                node);
        break;
    case 22:
        cl_clog(log, INT, 0, CNF, "Internal Error.\n");
        break;
    case 24:
        cl_clog(log, EXT, 0, CNF,
                "Unable to halt %s package on node %s.\nAll CVM disk groups must be deactivated before the "
                "cluster can be halted.\n",
                pm_smnp_cvm_package_name(), node);
        break;
    case 26:
        cl_clog(log, EXT, 0, CNF, "Unable to halt node %s.\nLock Manager start/stop script still in progress on node %s\n",
                node, node);
        break;
    case 37:
        cl_clog(log, EXT, 0, CNF, "Lock Manager clients are active on node %s.\n", node);
        break;
    case 38:
        cl_clog(log, EXT, 0, CNF,
                "Unable to halt node %s.\nPackages on that node cannot be detached due a transaction in progress. "
                "Please retry the command later.\n",
                node);
        break;
    case 67:
        cl_clog(log, EXT, 0, CNF, "Connection to the daemon has been broken:%s\n", strerror(saved));
        break;
    case 70:
    case 107:
        cl_clog(log, EXT, 0, CNF, "Unable to connect to daemon: %s\n", node);
        break;
    default:
        cl_clog(log, EXT, 0, CNF, "Unable to Halt node %s: %s\n", node, strerror(r));
        break;
    }
    cl_clog(log, ACT, 0, CNF, "Check the syslog file for more detailed information.\n");
    return 1;
}

int cf_log_audit_msg(cl_com_handle *h, const char *node, const char *audit, cl_clogh *log)
{
    int r = cln_log_audit_msg(h, node, audit, log);
    if (r == 0)
        return 0;
    int saved = errno;
    r = cf_peer_result(h, r);
    switch (r) {
    case 26:
        cl_clog(log, EVT, 0, CNF, "Warning: reconfiguration occurred while logging of audit message, retrying...\n");
        return 26;
    case 6:
        cl_clog(log, EVT, 0, CNF, "Node %s is not an active cluster member.\n", node);
        return 6;
    case 22:
        cl_clog(log, INT, 0, CNF, "Internal Error.\n");
        return 1;
    case 70:
    case 107:
        cl_clog(log, EVT, 0, CNF, "Unable to connect to daemon on %s\n", node);
        return 1;
    case 67:
        cl_clog(log, EVT, 0, CNF, "Connection to the daemon has been broken: %s\n", strerror(saved));
        return 1;
    default:
        cl_clog(log, INT, 0, CNF, "Unable to log audit message on node %s.\n", node);
        return 0;
    }
}

int cf_access_level_needed(int id)
{
    switch (id) {
    case 1: case 2: case 6: case 7: case 9: case 17:
        return CF_ACCESS_MONITOR;
    case 10: case 11: case 12: case 13:
        return CF_ACCESS_FULL_ADMIN;
    case 14: case 15: case 16: case 18: case 19: case 20: case 21: case 22:
        return CF_ACCESS_PACKAGE_ADMIN;
    default:
        return CF_ACCESS_ROOT;
    }
}

int cf_check_access_level(cl_com_handle *h, int command_id, const char *command, const char *object, int kind)
{
    const char *user = hm_local_user_name();
    if (user == nullptr) {
        fprintf(stderr, "%s: %s", command, "Unable to get local username\n");
        return 1;
    }
    char host[64];
    if (hm_gethostname(host, sizeof host) != 0) {
        fprintf(stderr, "%s: %s", command, "Unable to get local hostname\n");
        return 1;
    }
    int priv = cdb_get_rolebased_privilege(h, user, host, object, kind, nullptr);
    if (priv == 0 && !hm_is_ipv6only_hostname()) {
        // The policies may name the host by one of its aliases.
        hostent he{}, *res = nullptr;
        std::vector<char> buf(8192);
        int herr = 0;
        if (gethostbyname_r(host, &he, buf.data(), buf.size(), &res, &herr) == 0 && res != nullptr)
            for (char **a = res->h_aliases; a != nullptr && *a != nullptr && priv == 0; a++)
                priv = cdb_get_rolebased_privilege(h, user, *a, object, kind, nullptr);
    }
    if (priv >= cf_access_level_needed(command_id))
        return 0;
    char cluster[40];
    if (cl_com_get_cluster_name(h, cluster, sizeof cluster) == 0)
        fprintf(stderr,
                "%s: User %s from node %s is not authorized to execute\nthis command on cluster %s. Consult your "
                "cluster\nadministrator to obtain appropriate privileges through access control policies.\nCheck "
                "syslog file for more information.\n",
                command, user, host, cluster);
    else
        fprintf(stderr,
                "%s: User %s from node %s is not authorized to execute\nthis command. Consult your cluster "
                "administrator to obtain appropriate access .\nCheck syslog file for more information.\n",
                command, user, host);
    return 1;
}

const char *convert_dev_status(int state)
{
    switch (state) {
    case 0:
        return "unknown";
    case 1:
        return "up";
    case 2:
        return "down";
    default:
        cl_clog(nullptr, INT, 0, CNF, "Lock device status not recognized (%i)\n", state);
        return "unknown";
    }
}

void cf_install_halt_requests(void)
{
    cf_halt_ops ops{};
    ops.log_audit_msg = cf_log_audit_msg;
    ops.disable_node = [](cl_com_handle *h, cl *c, cf_node *n, pkg *p, cl_clogh *log) {
        return cf_disable_node(h, c, n, p, nullptr, log);
    };
    ops.disable_pkg = cf_disable_pkg;
    ops.enable_pkg = cf_enable_pkg;
    ops.check_dependents_down = cf_check_dependents_down;
    ops.get_running_dependents_deep = cf_get_running_dependents_deep;
    ops.halt_pkg = [](cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int count, const char *audit,
                      int local_halt, cl_clogh *log) {
        return cf_halt_pkg(h, c, p, nodes, count, nullptr, audit, local_halt, log);
    };
    ops.private_halt_node = cf_private_halt_node;
    ops.wait_for_stable_nodes = [](cl *c, const char *const *names, int count, int state, int seconds, int verbose,
                                   cl_clogh *log) {
        return cf_private_wait_for_stable_nodes(c, names, count, state, seconds, verbose, log);
    };
    ops.oldest_hm_version = [](cl *c, cl_clogh *) { return cf_get_oldest_hm_version(c); };
    ops.gms_member_node_ids = cf_gms_member_node_ids;
    ops.enable_pkgs_yo = [](cl_com_handle *h, cl *c, const char *const *names, int count, int verbose,
                            const char *audit, int preview, cl_clogh *log) {
        return cf_enable_pkgs_yo(h, c, names, count, static_cast<unsigned>(verbose), audit, preview, log);
    };
    cf_halt_requests = ops;
}
