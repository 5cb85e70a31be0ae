// Version, feature and quorum predicates that discovery, verification and
// the commands share: release and message-version questions about the
// nodes, the enhanced-security query of every node (op 66/67), the
// software-prerequisite scan, feature switches, smart quorum, the subnets
// a package's nodes reach, the configuration lock around device-group
// operations, the copy size of a single descriptor and the reservation
// key.
//
// The security reply (op 67) is outside input, big-endian:
//   0 header (32) | 32 status | 36 offset of the version text | 40 its
//   length without terminator | the text.
// Its text must lie inside the reply and be shorter than a release text;
// anything else is refused (EPROTO) for that node.
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <climits>
#include <string>

#include "cdb/hm_sec_cdb.h"
#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_feature_checks.h"
#include "config/model/cf_list_walk.h"
#include "utils/com/cf_lock.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/hm_version.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

namespace {

// Logs an External error and records it as a command error.
void cmd_error(cl_clogh *log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void cmd_error(cl_clogh *log, const char *fmt, ...)
{
    char text[CF_ERR_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", text);
    cf_cmd_misc_errorf("%s", text);
}

bool known(const char *release)
{
    return version_initialized(release) && version_is_valid(release, MAX_VERSION_LENGTH);
}

// The handle that holds the device-group lock while it is held.
cl_com_handle *dsf_lock_handle = nullptr;

} // namespace

// ---- releases and message versions

int cf_verify_config_message_version(cl *c, int version)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (int(n->config_message_version) < version)
            return 1;
    return 0;
}

const char *cf_get_latest_hm_version(cl *c)
{
    const char *latest = nullptr;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (known(n->hm_version) && (latest == nullptr || version_compare(n->hm_version, latest) > 0))
            latest = n->hm_version;
    return latest;
}

int cf_check_cluster_verification_version_on_nodes(cl *c)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (known(n->hm_version) && version_compare(n->hm_version, CF_VERIFICATION_MIN_RELEASE) < 0)
            return -1;
    return 0;
}

void cf_verify_root_disk_hm_version(cl *c)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        bool older = !known(n->hm_version) || version_compare(n->hm_version, CF_ROOT_DISK_MONITOR_RELEASE) < 0;
        if (!older)
            continue;
        if (c->cluster_config == nullptr)
            c->cluster_config = yo_map_create();
        yo *list = yo_map_get(c->cluster_config, "root_disk_monitor_exclude_nodes");
        if (list == nullptr) {
            list = yo_list_create();
            yo_map_set(c->cluster_config, "root_disk_monitor_exclude_nodes", list);
        }
        if (!yo_is_list(list) || yo_list_find_by_value(list, "name", n->node.node_name) != nullptr)
            continue;
        yo *m = yo_map_create();
        yo_map_set(m, "name", yo_string_create(n->node.node_name));
        yo_list_append(list, m);
    }
}

uint32_t cf_construct_node_pr_key(uint32_t cluster_id, uint32_t node_id)
{
    return (cluster_id << 16) | node_id;
}

uint32_t cf_get_diskd_copy_size(const void *reply, uint32_t len)
{
    if (reply == nullptr || len < 36)
        return 0;
    const auto *b = static_cast<const uint8_t *>(reply);
    uint32_t e = hm_get_be32(b + 32), h = hm_get_be32(b + 8), u = hm_get_be32(b + 16);
    uint32_t end = len;
    if (e < h && e < u)
        end = h < u ? h : u;
    else if (e < h)
        end = h;
    else if (e < u)
        end = u;
    return end >= e ? end - e : 0;
}

uint32_t cf_get_vgd_copy_size(const void *reply, uint32_t len)
{
    return cf_get_diskd_copy_size(reply, len);
}

int cf_is_feature_disabled(const char *name, cl_clogh *)
{
    const char *v = name != nullptr ? get_platform_var(name) : nullptr;
    return v != nullptr && strcasecmp(v, "true") == 0 ? 1 : 0;
}

// ---- the device-group lock

int cf_dsf_group_lock_cluster(cl *c, cl_clogh *log)
{
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to create a cluster handle to lock\n");
        return -1;
    }
    if (cf_lock_cluster(clh, CF_LOCK_OLD_RELEASE_FAILS, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EVENT, 0, CNF, "Unable to lock cluster configuration lock \n");
        cl_clog(log, CL_LOG_EVENT, 0, CNF,
                "Either another configuration or DSF group operation is in progress or the cluster is reforming\n");
        cl_com_close_cluster(clh);
        errno = e;
        return -1;
    }
    // The node locks belong to this handle's connections: it stays open
    // until the unlock.
    if (dsf_lock_handle != nullptr)
        cl_com_close_cluster(dsf_lock_handle);
    dsf_lock_handle = clh;
    return 0;
}

int cf_dsf_group_unlock_cluster(cl *c, cl_clogh *log)
{
    // A handle opened anew would hold none of the node locks: the unlock
    // goes through the handle that took them.
    cl_com_handle *clh = dsf_lock_handle;
    dsf_lock_handle = nullptr;
    if (clh == nullptr)
        clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to create a cluster handle to unlock \n");
        return -1;
    }
    int rc = cf_unlock_cluster(clh, log);
    int e = errno;
    if (rc != 0)
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unable to unlock cluster lock \n");
    cl_com_close_cluster(clh);
    errno = e;
    return rc != 0 ? -1 : 0;
}

// ---- enhanced security

int cf_security_version_reply_decode(const void *msg, size_t len, struct cf_security_version_reply *out)
{
    if (msg == nullptr || out == nullptr || len < CF_SECURITY_REPLY_FIXED) {
        errno = EPROTO;
        return -1;
    }
    const auto *b = static_cast<const uint8_t *>(msg);
    out->status = hm_get_be32(b + 32);
    out->version[0] = '\0';
    if (out->status != 0)
        return 0;
    uint32_t off = hm_get_be32(b + 36), n = hm_get_be32(b + 40);
    if (off < CF_SECURITY_REPLY_FIXED || off > len || n > len - off || n >= sizeof out->version) {
        errno = EPROTO;
        return -1;
    }
    size_t text = strnlen(reinterpret_cast<const char *>(b + off), n);
    memcpy(out->version, b + off, text);
    out->version[text] = '\0';
    return 0;
}

int verify_hm_security_version_info_reply_func(void *ctx, cl_com_handle *nh, int error, void *msg, uint32_t len,
                                               cl_clogh *log)
{
    int *error_word = static_cast<int *>(ctx);
    const char *name = cl_com_see_node_name(nh);
    name = name != nullptr ? name : "";
    int result = 0;
    if (error != 0) {
        cmd_error(log, "Error %d (%s) querying security version of node %s\n", error, strerror(error), name);
        *error_word = error;
        return -1;
    }
    uint32_t op = len >= CF_MSG_HDR_LEN ? hm_get_be32(static_cast<uint8_t *>(msg) + 4) : 0;
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Processing security_version_info_reply from node %s.  Op is %d\n", name,
            int(op));
    if (op == GENERIC_ACK) {
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "Received a generic_ack from the remote side.\n");
        cmd_error(log, "Node %s does not support enhanced security\n", name);
        result = -1;
    } else if (op == SECURITY_VERSION_CONFIG_ACK) {
        cf_security_version_reply r{};
        if (cf_security_version_reply_decode(msg, len, &r) != 0) {
            cmd_error(log, "The security version reply of node %s of %u bytes is malformed.\n", name, unsigned(len));
            errno = EPROTO;
            result = -1;
        } else if (r.status != 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                    "Improper status (%d) received in the security_version_config_ack_t\n", int(r.status));
            cf_cmd_misc_errorf("Improper status (%d) received in the security_version_config_ack_t\n",
                               int(r.status));
            errno = EPROTO;
            result = -1;
        } else {
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "The security version that we got from node %s is %s\n", name,
                    r.version);
            if (version_compare(r.version, CF_SECURITY_MIN_VERSION) < 0) {
                cl_clog(log, CL_LOG_EVENT, 0, CNF, "Node %s does not support enhanced security\n", name);
                result = -1;
            }
        }
    } else {
        cl_clog(log, CL_LOG_ACTION, 2, CNF,
                "Unknown op (%d) from remote config daemon on node %s while querying for remote security version\n",
                int(op), name);
        result = -1;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "verify_hm_security_version_info_reply_func - Going to return %d for node %s\n",
            result, name);
    return result;
}

int cf_private_verify_hm_security_version_info(cl *c, int strict, cl_clogh *log)
{
    uint32_t len = CF_MSG_HDR_LEN + uint32_t(cf_local_hdr_length);
    auto *req = static_cast<uint8_t *>(hm_alloc(len));
    uint32_t at = CF_MSG_HDR_LEN;
    cf_build_msg_hdr(req, SECURITY_VERSION_CONFIG_REQ, &at);
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr) {
        hm_free(req);
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "SECURITY_VERSION INFO op: %d version: %d\n", SECURITY_VERSION_CONFIG_REQ,
            CF_MSG_VERSION);
    if (cl_com_has_remote_node(clh) == 1)
        cf_fullhostname_init(log);
    int error_word = 0;
    int r = cf_private_multicast(clh, 1, req, len, &error_word, verify_hm_security_version_info_reply_func, 0,
                                 CF_SECURITY_REPLY_WAIT_S, log);
    hm_free(req);
    cl_com_close_cluster(clh);
    if (r == 0 && error_word != 0) {
        cmd_error(log, "Error %d (%s) gathering remote security version info.\n", error_word, strerror(error_word));
        errno = error_word;
        return -1;
    }
    if (r == 0)
        c->flags |= CF_CL_ENHANCED_SECURITY;
    if (cl_com_local_cluster_configured() != 1) {
        if (r != 0 && strict) {
            cmd_error(log, "One or more nodes in the attempted configuration does not support enhanced security.\n");
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    if (hm_sec_do_enhanced_security(nullptr) == 1 && r != 0 && strict) {
        cmd_error(log, "A cluster is already configured with enhanced security enabled.\nOne or more nodes in the "
                       "attempted configuration do not support enhanced security.\n");
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// ---- software prerequisites

int cf_verify_features(cl *c, const char *const *features, cl_clogh *log)
{
    std::string words;
    for (int i = 0; features != nullptr && features[i] != nullptr; i++) {
        // The words reach a shell on every node: only lower-case letters and
        // underscores, so that none can change what the command does.
        const char *w = features[i];
        bool plain = w[0] != '\0';
        for (const char *p = w; *p != '\0'; p++)
            plain = plain && ((*p >= 'a' && *p <= 'z') || *p == '_');
        if (!plain) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Feature word \"%.64s\" is not a plain word; not scanned.\n", w);
            errno = EINVAL;
            return -1;
        }
        words += w;
        words += ' ';
    }
    // The configuration file may leave HMCONF empty, and its value may hold
    // blanks: both are quoted, so the test sees an empty text and the
    // "corrupted" branch is reached instead of a command run from the root.
    char cmd[CF_PREREQ_TEXT_MAX];
    int n = snprintf(cmd, sizeof cmd,
                     "conf=/etc/hxcluster.conf; . \"$conf\"; if [ -n \"$HMCONF\" ]; then cmd=\"%s\"; if [ -x \"$cmd\" ]; "
                     "then exec \"$cmd\" %s; else echo 'Installed Hexmoor version does not support SITE_NAME'; exit 1; "
                     "fi; fi; echo \"$conf is corrupted\"; exit 1",
                     CF_PREREQ_SCRIPT, words.c_str());
    if (words.size() + 1 > CF_PREREQ_TEXT_MAX || n < 0 || size_t(n) >= sizeof cmd) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "The software prerequisite scan of %zu bytes of feature words is too long.\n",
                words.size());
        errno = E2BIG;
        return -1;
    }
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), cmd, nullptr};
    cmd_output *out = nullptr;
    int count = 0;
    if (cf_rexec_cmd(c, nullptr, 0, "/bin/sh", argv, nullptr, CF_REXEC_WAIT, &out, &count, 0, nullptr,
                     CF_PREREQ_WAIT_S, log) != 0) {
        int e = errno;
        char text[CF_ERR_TEXT_SIZE];
        snprintf(text, sizeof text,
                 "ERROR: Unable to verify whether software prerequisites are met within the cluster (%s)\n",
                 strerror(e));
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", text);
        if (zoption)
            cf_populate_cl_error_warning(cf_append<err_warn_entry>(c->errors), CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, text);
        errno = e;
        return -1;
    }
    int result = 0;
    for (int i = 0; i < count; i++) {
        if (out[i].status == 0)
            continue;
        cf_node *node = cf_lookup_node(c, uint32_t(out[i].node_id));
        const char *name = node != nullptr ? node->node.node_name : "";
        std::string text;
        char buf[CF_ERR_TEXT_SIZE];
        if (out[i].status == 127)
            snprintf(buf, sizeof buf,
                     "ERROR: Unable to verify whether software prerequisites are met on node %s.\nEnsure correct "
                     "versions or patches are installed and check syslog for errors.\n",
                     name);
        else if (out[i].output != nullptr && out[i].output_length > 0)
            snprintf(buf, sizeof buf, "ERROR: Node %s does not meet software/license prerequisites\n%s\n", name,
                     out[i].output);
        else
            snprintf(buf, sizeof buf, "ERROR: Node %s does not meet software prerequisites\n", name);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", buf);
        if (zoption && node != nullptr)
            cf_populate_node_error_warning(cf_append<err_warn_entry>(node->errors), CF_NODE_ERR_MISC,
                                           CF_NODE_ERR_SUB_MISC, buf);
        result = -1;
    }
    cf_free_cmd_output(&out, count);
    if (result != 0)
        errno = EINVAL;
    return result;
}

// ---- smart quorum

int cf_find_smart_quorum_enabled(yo *map)
{
    const char *v = map != nullptr ? yo_get_string(map, "smart_quorum") : nullptr;
    return v != nullptr && strcmp(v, "true") == 0 ? 1 : 0;
}

int cf_private_check_smart_quorum(cl *c, yo *map, cl_clogh *log)
{
    const unsigned lo = CF_QS_ARBITRATION_MIN_US, hi = CF_QS_ARBITRATION_MAX_US;
    bool enabled = cf_find_smart_quorum_enabled(map) == 1;
    if (enabled) {
        const char *text = yo_map_get(map, "quorum_arbitration_time") != nullptr
                               ? yo_get_string(map, "quorum_arbitration_time")
                               : nullptr;
        if (text == nullptr) {
            cmd_error(log,
                      "QS_ARBITRATION_WAIT is a mandatory parameter to enable the QS_SMART_QUORUM feature.\nSpecify a "
                      "value in (%u, %u) range.\n",
                      lo, hi);
            errno = EINVAL;
            return -1;
        }
        // Decimal and unsigned; a value too large for its microseconds
        // counts as out of range, never as a wrapped small one.
        char *end = nullptr;
        errno = 0;
        unsigned long long s = strtoull(text, &end, 10);
        bool number = end != text && *end == '\0' && text[0] != '-' && errno == 0;
        unsigned long long us = number && s <= ULLONG_MAX / 1000000ULL ? s * 1000000ULL : ULLONG_MAX;
        if (number && us == 0) {
            cmd_error(log,
                      "QS_ARBITRATION_WAIT is a mandatory parameter with non-zero value to enable the\nQS_SMART_QUORUM "
                      "feature. Specify a value in (%u, %u) range.\n",
                      lo, hi);
            errno = EINVAL;
            return -1;
        }
        if (number && us < lo) {
            cmd_error(log,
                      "QS_ARBITRATION_WAIT does not have a minimum required value to enable the\nQS_SMART_QUORUM "
                      "feature. Specify a value in (%u, %u) range.\n",
                      lo, hi);
            errno = EINVAL;
            return -1;
        }
        if (!number || us > hi) {
            if (number && us != ULLONG_MAX)
                cmd_error(log, "Out-of-range QS_ARBITRATION_WAIT value %llu \nSpecify a value in (%u, %u) range.\n", us,
                          lo, hi);
            else
                cmd_error(log, "Out-of-range QS_ARBITRATION_WAIT value %s \nSpecify a value in (%u, %u) range.\n", text,
                          lo, hi);
            errno = EINVAL;
            return -1;
        }
    }
    if (c->nodes.count < 3 || cf_sites_configured(c) == 1 || !enabled)
        return 0;
    cmd_error(log, "To enable the smart quorum feature for a cluster with more than two nodes,\nit is mandatory that the "
                   "cluster should be site aware. Configure sites\nand re-apply the configuration. \n");
    errno = EINVAL;
    return -1;
}

// ---- package subnets

namespace {

// 0 when a subnet's members (cf_netd) are none or one is on a node of p.
int members_on_pkg_node(pkg *p, const cl_list &members)
{
    if (members.count == 0)
        return 0;
    for (cf_netd *d : cf_each<cf_netd>(members))
        if (cf_lookup_p_node(p, d->node_id) != nullptr)
            return 0;
    return -1;
}

} // namespace

int cf_verify_subnet_configured_on_node(pkg *p, cf_sub_net *s, cl_clogh *)
{
    return members_on_pkg_node(p, s->members);
}

int cf_verify_subnet6_configured_on_node(pkg *p, cf_sub_net6 *s, cl_clogh *)
{
    return members_on_pkg_node(p, s->members);
}

int cf_verify_pkg_node_has_subnet(cl *c, pkg *p, cl_clogh *log)
{
    int result = 0;
    for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
        uint32_t id = ntohl(pn->node.node_id);
        cf_node *n = cf_lookup_node(c, id);
        if (n == nullptr)
            continue;
        if (p->subnets.count == 0 && p->subnet6s.count == 0)
            return result;
        bool reaches = false;
        for (cf_p_subnet *ps : cf_each<cf_p_subnet>(p->subnets)) {
            cf_sub_net *s = cf_lookup_sub_net(c, ntohl(ps->subnet.subnet));
            reaches = reaches || (s != nullptr && cf_lookup_sub_netd_by_node(s, id) != nullptr);
        }
        for (cf_p_subnet6 *ps : cf_each<cf_p_subnet6>(p->subnet6s)) {
            cf_sub_net6 *s = reaches ? nullptr : cf_lookup_sub_net6(c, ps->subnet);
            reaches = reaches || (s != nullptr && cf_lookup_sub_net6_d_by_node(s, id) != nullptr);
        }
        if (reaches)
            continue;
        char text[CF_ERR_TEXT_SIZE];
        snprintf(text, sizeof text, "Error: Node %s does not have access to any of the subnets for package %s.\n",
                 n->node.node_name, p->pkg.pkg_name);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", text);
        if (zoption)
            cf_populate_node_error_warning(cf_append<err_warn_entry>(n->errors), CF_NODE_ERR_NETWORK,
                                           CF_NODE_ERR_SUB_SUBNET, text);
        result = -1;
    }
    return result;
}
