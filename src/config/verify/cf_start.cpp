// Cluster start: the cluster daemon hxcored started on chosen nodes through
// their configuration daemons, then the wait until the nodes have joined
// or the cluster has formed. Nodes before A.11.16.00 run the daemon's
// program by remote execution (detached); later nodes get NODE_START_REQ
// (op 68) and start it themselves with the options the request carries.
//
// NODE_START_REQ, big-endian words, offsets from the message start:
//   32 configuration version | 36/40 source node (offset, length with NUL)
//   | 44 trace level | 48/52 log file | 56/60 node list (forming) |
//   64/68 partition list | 72/76 audit text | 80 sender names | the five
//   texts one behind the other, unpadded. A list is the names joined by
//   ",", its length the names' lengths plus one per name plus one (the
//   last byte stays zero); an absent text has offset and length 0.
//
// The configuration lock of a running cluster (an open transaction) keeps
// other configuration changes out while nodes start; it is given back on
// every path, the old-node start included (a transaction left open would
// meet the next change as 3014). Every wait on a node is bounded.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdcln/cf_node_wait.h"
#include "config/model/cf_check_cdb.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_convert.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "config/model/cf_trans_lock.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_version.h"

#define CNF CL_MOD_CNF
#define NOTE(...) cl_clog(log, CL_LOG_USER_MSG, 0, CNF, __VA_ARGS__)

namespace {

const int kCdbBusy = 3014;       // another configuration transaction is open

bool is_pkg_multi(const pkg *p)
{
    return (ntohl(p->pkg.flags) & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE)) != 0;
}

// The names joined by ",", with the length the request states for them.
std::string joined(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names) {
        if (!s.empty())
            s += ',';
        s += n;
    }
    return s;
}

uint32_t list_length(const std::vector<std::string> &names)
{
    if (names.empty())
        return 0;
    uint32_t n = 1;
    for (const std::string &s : names)
        n += uint32_t(s.size()) + 1;
    return n;
}

struct StartCall {
    cl *c;
    const char *const *names;
    int count;
    cl_clogh *log;
    std::vector<cf_node *> old_nodes, new_nodes;
};

int node_count(cl *c, const char *const *names, int count)
{
    int n = 0;
    for (cf_node *e = cf_next_named_node(c, nullptr, names, count); e != nullptr;
         e = cf_next_named_node(c, e, names, count))
        n++;
    return n;
}

} // namespace

uint8_t *cf_build_node_start_req(uint32_t version, const char *source, uint32_t trace, const char *log_file,
                                 const char *const *nodes, int node_count_in, const char *const *partition,
                                 int partition_count, const char *audit, uint32_t *len)
{
    std::vector<std::string> node_list, part_list;
    for (int i = 0; nodes != nullptr && i < node_count_in; i++)
        node_list.push_back(nodes[i]);
    for (int i = 0; partition != nullptr && i < partition_count; i++)
        part_list.push_back(partition[i]);
    struct Field {
        std::string text;
        uint32_t length; // with its NUL (and the list's extra byte); 0: absent
    };
    auto text_field = [](const char *t) {
        return t != nullptr && t[0] != '\0' ? Field{t, uint32_t(strlen(t) + 1)} : Field{"", 0};
    };
    Field fields[] = {text_field(source), text_field(log_file), {joined(node_list), list_length(node_list)},
                      {joined(part_list), list_length(part_list)}, text_field(audit)};
    uint32_t size = CF_NODE_START_FIXED + uint32_t(cf_local_hdr_length);
    for (const Field &f : fields)
        size += f.length;
    auto *m = static_cast<uint8_t *>(hm_alloc(size));
    uint32_t at = CF_NODE_START_FIXED;
    cf_build_msg_hdr(m, NODE_START_REQ, &at);
    hm_put_be32(m + 32, version);
    hm_put_be32(m + 44, trace);
    const uint32_t words[] = {36, 48, 56, 64, 72};
    for (size_t i = 0; i < 5; i++) {
        if (fields[i].length == 0)
            continue;
        hm_put_be32(m + words[i], at);
        hm_put_be32(m + words[i] + 4, fields[i].length);
        memcpy(m + at, fields[i].text.c_str(), fields[i].text.size());
        at += fields[i].length;
    }
    *len = size;
    return m;
}

int node_start_req_reply_func(void *, cl_com_handle *nh, int error, void *msg, uint32_t len, cl_clogh *log)
{
    const char *name = cl_com_see_node_name(nh);
    name = name != nullptr ? name : "";
    if (error != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to start the cluster daemon on node %s: %s\n", name,
                strerror(error));
        return -1;
    }
    if (len < CF_MSG_HDR_LEN || hm_get_be32(static_cast<uint8_t *>(msg) + 4) != GENERIC_ACK) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Protocol failure talking with hxcfgd on %s.", name);
        return -1;
    }
    if (cf_check_ack_msg(msg, len, GENERIC_ACK, name, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to start the cluster daemon on node %s: %s\n", name,
                strerror(e));
        return -1;
    }
    return 0;
}

void print_reattached_msg(const char *text, cl_clogh *log)
{
    NOTE("%s", text);
}

void display_reattach_messages(cl *c, const char *const *names, int count, std::vector<std::string> *saved,
                               cl_clogh *log)
{
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        bool multi = is_pkg_multi(p);
        for (cf_node *n = cf_next_named_node(c, nullptr, names, count); n != nullptr;
             n = cf_next_named_node(c, n, names, count)) {
            cf_p_node *pn = cf_lookup_p_node(p, ntohl(n->node.node_id));
            if (pn == nullptr || !(pn->flags & CF_P_NODE_DETACHED))
                continue;
            char text[256];
            if (multi) {
                NOTE("Re-attaching package %s on node %s. \n", p->pkg.pkg_name, n->node.node_name);
                snprintf(text, sizeof text, "Successfully re-attached package %s on node %s.\n", p->pkg.pkg_name,
                         n->node.node_name);
            } else {
                NOTE("Re-attaching package %s. \n", p->pkg.pkg_name);
                snprintf(text, sizeof text, "Successfully re-attached package %s.\n", p->pkg.pkg_name);
            }
            saved->push_back(text);
        }
    }
}

int cf_start_pre_rba_nodes(cl *c, const std::vector<cf_node *> &old_nodes, const char *const *names, int count,
                           int trace, const char *log_file, int wait_flags, int t_count, const char *const *t_values,
                           int p_count, const char *const *p_names, int form, int *lock_state,
                           cl_config_handle **h, const char *audit, cl_clogh *log)
{
    if (old_nodes.empty())
        return 0;
    const char *program = "$HMLBIN/hxcored";
    for (cf_node *n : old_nodes) {
        if (version_compare(n->hm_version, CF_START_OLD_PATH_RELEASE) < 0) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF,
                    "Node %s has version '%s' which is less than '%s' so we need to use the old path for hxcored\n",
                    n->node.node_name, n->hm_version, CF_START_OLD_PATH_RELEASE);
            program = "/usr/lbin/hxcored";
        }
    }
    // These nodes start without the lock's protocol: the lock is given back
    // now, so that no transaction stays open behind the start.
    cf_unlock_cluster_if_online(*lock_state, h, log);
    *lock_state = 1;
    char *envp[CF_START_ENV_MAX] = {};
    if (gather_env(nullptr, envp, CF_START_ENV_MAX, log) != 0)
        return -1;
    const cf_node *decides = nullptr;
    for (cf_node *n : old_nodes)
        if (decides == nullptr && n->os_release[0] != '\0')
            decides = n;
    if (decides == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to determine operating system version of %s. Either hxcfgd was unable to run or the access "
                "is denied to this node in the security files (hxpeerallow or.rhosts) on the nodes that you are "
                "trying to start cluster on.\n",
                c->cluster.cluster_name);
        free_env(envp);
        errno = EINVAL;
        return -1;
    }
    // Sized from the nodes and values given, so no count can overflow it.
    std::vector<std::string> args;
    if (strncmp(decides->os_release, "Windows", 7) != 0)
        args.push_back(program);
    if (trace >= 1) {
        args.push_back("-T");
        args.push_back(std::to_string(trace));
    }
    if (log_file != nullptr) {
        args.push_back("-F");
        args.push_back(log_file);
    }
    // The daemon takes "-n" names only after "-m".
    args.push_back(form == 1 ? "-m" : "-j");
    for (cf_node *n = cf_next_named_node(c, nullptr, names, count); form == 1 && n != nullptr;
         n = cf_next_named_node(c, n, names, count)) {
        args.push_back("-n");
        args.push_back(n->node.node_name);
    }
    for (int i = 0; t_values != nullptr && i < t_count; i++) {
        args.push_back("-t");
        args.push_back(t_values[i]);
    }
    for (int i = 0; p_names != nullptr && i < p_count; i++) {
        args.push_back("-P");
        args.push_back(p_names[i]);
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<const char *> old_names;
    for (cf_node *n : old_nodes)
        old_names.push_back(n->node.node_name);
    cmd_output *out = nullptr;
    int n_out = 0;
    int rc = cf_rexec_cmd(c, old_names.data(), int(old_names.size()), program, argv.data(), envp, CF_REXEC_DETACHED,
                          &out, &n_out, wait_flags, audit, CF_START_REPLY_WAIT_S, log);
    int e = errno;
    free_env(envp);
    if (rc != 0) {
        errno = e;
        return -1;
    }
    int result = 0;
    for (int i = 0; i < n_out; i++) {
        cf_node *n = cf_lookup_node(c, uint32_t(out[i].node_id));
        const char *name = n != nullptr ? n->node.node_name : "";
        if (out[i].status != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Failed to start %s on node %s\nCheck system log on node %s for more detailed information.\n",
                    program, name, name);
            result = -1;
        } else if (wait_flags & 0x1) {
            NOTE("Successfully started %s on %s.\n", program, name);
        }
    }
    cf_free_cmd_output(&out, n_out);
    if (result != 0)
        errno = EIO;
    return result;
}

int cf_start_post_rba_nodes(cl *c, const std::vector<cf_node *> &new_nodes, const char *const *names, int count,
                            int trace, const char *log_file, int wait_flags, int p_count, const char *const *p_names,
                            int form, const char *source, uint32_t version, const char *audit, cl_clogh *log)
{
    if (new_nodes.empty())
        return 0;
    if (source == nullptr || source[0] == '\0')
        cl_clog(log, CL_LOG_EVENT, 0, CNF, "Unable to execute the command at this time. Trying again may succeed.");
    std::vector<const char *> manual;
    if (form == 1) {
        for (cf_node *n = cf_next_named_node(c, nullptr, names, count); n != nullptr;
             n = cf_next_named_node(c, n, names, count))
            manual.push_back(n->node.node_name);
        std::vector<std::string> m(manual.begin(), manual.end());
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "manual_node_subset_buf is \"%s\", length = %u\n", joined(m).c_str(),
                list_length(m));
    }
    if (p_count > 0 && p_names != nullptr) {
        std::vector<std::string> pl(p_names, p_names + p_count);
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "partition_node_subset_buf is \"%s\"\n", joined(pl).c_str());
    }
    std::vector<const char *> new_names;
    for (cf_node *n : new_nodes)
        new_names.push_back(n->node.node_name);
    cl_com_handle *clh =
        cf_private_get_cluster_handle2(c, new_names.data(), int(new_names.size()), CF_HANDLE_RECORD_NAME, log);
    if (clh == nullptr)
        return -1;
    if (cl_com_has_remote_node(clh) == 1)
        cf_fullhostname_init(log);
    uint32_t len = 0;
    uint8_t *req = cf_build_node_start_req(version, source, trace > 0 ? uint32_t(trace) : 0, log_file,
                                           manual.data(), int(manual.size()), p_names, p_count, audit, &len);
    int rc = cf_private_multicast(clh, 1, req, len, nullptr, node_start_req_reply_func, wait_flags,
                                  CF_START_REPLY_WAIT_S, log);
    int e = errno;
    hm_free(req);
    cl_com_close_cluster(clh);
    if (rc != 0) {
        errno = e != 0 ? e : EIO;
        return -1;
    }
    return 0;
}

int cf_start_wait_seconds(cl *c, int count, int *mode, cl_clogh *log)
{
    if (c->flags & CF_CL_DOWN) {
        *mode = CF_WAIT_FOR_START_CLUSTER;
        return int(ntohl(c->cluster.auto_start_timeout) / 1000000u);
    }
    *mode = CF_WAIT_FOR_START_NODE;
    long s = long(cf_compute_cm_reformation_time(c, log)) * count;
    return s < CF_START_JOIN_WAIT_MIN_S ? CF_START_JOIN_WAIT_MIN_S : int(s);
}

int cf_start_cluster(void *, cl *c, const char *const *names, int count, int trace, const char *log_file,
                     int wait_flags, int t_count, const char *const *t_values, int p_count,
                     const char *const *p_names, int form, int *lock_state, cl_config_handle **h, const char *audit,
                     cl_clogh *log)
{
    if (c == nullptr || lock_state == nullptr || h == nullptr || count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (names == nullptr)
        count = 0;
    // The request carries the audit text whole or not at all: a text it
    // cannot carry is refused before anything starts.
    if (audit != nullptr && strlen(audit) + 1 >= CF_AUDIT_MSG_MAX) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "The audit text of %zu characters is too long (the limit is %d); no node is started.\n", strlen(audit),
                CF_AUDIT_MSG_MAX - 2);
        errno = EINVAL;
        return -1;
    }
    *lock_state = 1;
    *h = nullptr;
    std::vector<cf_node *> old_nodes, new_nodes;
    for (cf_node *n = cf_next_named_node(c, nullptr, names, count); n != nullptr;
         n = cf_next_named_node(c, n, names, count)) {
        if (version_compare(n->hm_version, CF_START_NEW_PATH_RELEASE) < 0) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF,
                    "Node %s has version '%s' which is less than '%s' so we need to use the old path for hxcored\n",
                    n->node.node_name, n->hm_version, CF_START_NEW_PATH_RELEASE);
            old_nodes.push_back(n);
        } else {
            new_nodes.push_back(n);
        }
    }
    if (cf_lock_cluster_if_online(c, lock_state, h, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EVENT, 0, CNF, "Unable to start cluster on nodes specified\n");
        errno = e == kCdbBusy ? EBUSY : e;
        return -1;
    }
    auto unlock = [&](int e) {
        cf_unlock_cluster_if_online(*lock_state, h, log);
        *lock_state = 1;
        errno = e;
        return -1;
    };
    char source[CF_NODE_NAME_TEXT_MAX] = "";
    uint32_t version = 0;
    if (cf_check_cdb_file(c, names, count, source, &version, *lock_state, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to check configuration file.\n");
        return unlock(e);
    }
    for (cf_node *n = cf_next_named_node(c, nullptr, names, count); n != nullptr;
         n = cf_next_named_node(c, n, names, count)) {
        if (n->flags & CF_NODE_EXPIRED) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Cannot reach node \"%s\".\n", n->node.node_name);
            return unlock(EHOSTUNREACH);
        }
    }
    std::vector<std::string> reattached;
    display_reattach_messages(c, names, count, &reattached, log);
    if (cf_start_pre_rba_nodes(c, old_nodes, names, count, trace, log_file, wait_flags, t_count, t_values, p_count,
                               p_names, form, lock_state, h, audit, log) != 0)
        return unlock(errno);
    if (cf_start_post_rba_nodes(c, new_nodes, names, count, trace, log_file, wait_flags, p_count, p_names, form,
                                source, version, audit, log) != 0)
        return unlock(errno);
    int mode = 0;
    int seconds = cf_start_wait_seconds(c, node_count(c, names, count), &mode, log);
    int rc = cf_private_wait_for_stable_nodes(c, names, count, mode, seconds, wait_flags, log);
    int e = errno;
    if (rc != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "No packages are re-attached.\n");
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Check the syslog files for information.\n");
    } else {
        for (const std::string &t : reattached)
            print_reattached_msg(t.c_str(), log);
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Cluster successfully formed.\n");
        cl_clog(log, CL_LOG_ACTION, 0, CNF,
                "Check the syslog files on all nodes in the cluster to verify that no warnings occurred during "
                "startup.\n");
    }
    cf_unlock_cluster_if_online(*lock_state, h, log);
    *lock_state = 1;
    errno = e;
    return rc;
}
