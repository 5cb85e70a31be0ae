// Questions the verification and the commands ask about a cluster record:
// where a package is up, which extensions are there, whether the cluster
// volume manager on the nodes is recent enough, whether an interface's
// subnet is still needed by a package; and the copy of a node's file to
// this host.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "utils/core/cf_file_local.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "config/discovery/cf_discovery.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

int copy_file_from_src_to_local_dest(cl_com_handle *src, const char *src_path, const char *local_path,
                                     cl_clogh *log)
{
    if (src == nullptr || src_path == nullptr || local_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *from = cl_com_see_node_name(src);
    from = from != nullptr ? from : "";
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Copying %s:%s to %s\n", from, src_path, local_path);
    void *data = nullptr;
    size_t len = 0;
    cf_file_attr attr{};
    if (cf_remote_file_to_mem(src, src_path, &data, &len, &attr, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to load file from %s:%s : %s\n", from, src_path,
                strerror(e));
        errno = e;
        return -1;
    }
    int rc = cf_mem_to_local_file(local_path, data, len, &attr, log);
    int e = errno;
    if (rc != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to update local file %s: %s.\n", local_path, strerror(e));
    hm_free(data);
    errno = e;
    return rc != 0 ? -1 : 0;
}

yo *cf_get_list_of_up_nodes_for_package(cl *c, pkg *p, cl_clogh *)
{
    yo *list = yo_list_create();
    auto add = [&](cf_node *n) {
        yo *m = yo_map_create();
        yo_map_set(m, "node_name", yo_string_create(n->node.node_name));
        yo_list_append(list, m);
    };
    uint32_t type = ntohl(p->pkg.flags);
    if (type & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE)) {
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
            if (!(pn->flags & CF_P_NODE_SITE_ACTIVE))
                continue;
            if (cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id)))
                add(n);
        }
    } else if (cf_node *n = cf_lookup_node(c, p->current_owner)) {
        add(n);
    }
    return list;
}

int cf_is_swiftel_installed(cl *c, cl_clogh *)
{
    if (c->flags & CF_SWIFTEL_INSTALLED) {
        cl_clog(nullptr, CL_LOG_EVENT, 3, CNF, "CF_SWIFTEL_INSTALLED flag is turned on.\n");
        return 1;
    }
    cl_clog(nullptr, CL_LOG_EVENT, 3, CNF, "CF_SWIFTEL_INSTALLED flag is NOT turned on.\n");
    return 0;
}

int cf_is_dovrak_configured(void)
{
    return 0;
}

int cf_is_cfs_pkg_running(cl *c, cl_clogh *)
{
    pkg *p = cf_lookup_package_by_name(c, "HM-CFS-pkg");
    return p != nullptr && !(p->flags & CF_PKG_DOWN) ? 1 : 0;
}

int cf_cvm_is_version(cl *c, cf_node *n, const char *version, cl_clogh *log)
{
    const char *names[] = {n->node.node_name};
    char *argv[] = {const_cast<char *>(CF_CVM_LEVEL_PROGRAM), const_cast<char *>("cvm"),
                    const_cast<char *>(version), nullptr};
    cmd_output *out = nullptr;
    int count = 0;
    int rc = cf_rexec_cmd(c, names, 1, CF_CVM_LEVEL_PROGRAM, argv, nullptr, CF_REXEC_WAIT, &out, &count, 0,
                          nullptr, CF_CVM_LEVEL_WAIT_S, log);
    bool recent = rc == 0 && count > 0 && out[0].status == 0;
    cf_free_cmd_output(&out, count);
    if (recent) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "CVM version on node %s is %s or later.\n", n->node.node_name, version);
        return 1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "CVM version on node %s is earlier than %s.\n", n->node.node_name, version);
    return 0;
}

int cf_cl_cvm_is_version(cl *c, const char *version, cl_clogh *log)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (cf_cvm_is_version(c, n, version, log) == 0)
            return 0;
    return 1;
}

int cf_is_cfs_online_timeout_change_allowed(cl *c, cl_clogh *log)
{
    return cf_cl_cvm_is_version(c, "5.0.1+", log);
}

namespace {

std::string v4_text(uint32_t network_order)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &network_order, buf, sizeof buf);
    return buf;
}

std::string v6_text(const unsigned char *a)
{
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, a, buf, sizeof buf);
    return buf;
}

// a masked with mask (16-bit word by word): all zero, or equal to prefix.
bool masked_equals(const unsigned char *a, const unsigned char *mask, const unsigned char *prefix, bool *zero)
{
    unsigned char m[16];
    *zero = true;
    for (int i = 0; i < 16; i++) {
        m[i] = a[i] & mask[i];
        *zero = *zero && m[i] == 0;
    }
    return memcmp(m, prefix, 16) == 0;
}

} // namespace

int cf_is_package_subnet(cl *c, cf_node *node, cf_net *net, cl_clogh *log)
{
    const char *configured =
        "Cannot delete %s since subnet %s is configured in package %s, which is configured to run on node %s.\n";
    const char *used =
        "Cannot delete %s since subnet %s is being used in package %s, which is configured to run on node %s.\n";
    uint32_t node_id = ntohl(node->node.node_id);
    int found = 0;
    std::string ifname(net->net.if_name, strnlen(net->net.if_name, sizeof net->net.if_name));
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        if (cf_lookup_p_node(p, node_id) == nullptr)
            continue;
        auto hit = [&](const char *fmt, const std::string &subnet) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, fmt, ifname.c_str(), subnet.c_str(), p->pkg.pkg_name,
                    node->node.node_name);
            found = 1;
        };
        for (cf_p_subnet *s : cf_each<cf_p_subnet>(p->subnets))
            if (s->subnet.subnet != 0 && s->subnet.subnet == net->net.subnet)
                hit(configured, v4_text(net->net.subnet));
        for (cf_p_ip_addr *a : cf_each<cf_p_ip_addr>(p->ip_addrs)) {
            uint32_t m = a->addr & net->net.netmask;
            if (m != 0 && m == net->net.subnet)
                hit(used, v4_text(net->net.subnet));
        }
        for (cf_ip6 *ip6 : cf_each<cf_ip6>(net->ip6s)) {
            std::string prefix = v6_text(ip6->subnet);
            for (cf_p_subnet6 *s : cf_each<cf_p_subnet6>(p->subnet6s))
                if (memcmp(s->subnet, ip6->subnet, 16) == 0)
                    hit(configured, prefix);
            for (cf_p_ip6_addr *a : cf_each<cf_p_ip6_addr>(p->ip6_addrs)) {
                bool zero = true;
                if (masked_equals(a->addr, ip6->prefix_mask, ip6->subnet, &zero) && !zero)
                    hit(used, prefix);
            }
        }
    }
    return found;
}
