// One pass of the node search (cl_com_search_pass.h): reading the local
// node from the local cluster daemon where the process runs next to it,
// the queries of the pass, the choice of leg, and the test of whether
// every name of the pass has answered.
#include "utils/com/cl_com_search_pass.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "utils/core/cf_cmd_errors.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"

#define CNF CL_MOD_CNF

in_port_t offline_udp_port = htons(5302);
in_port_t offline_tcp_port = htons(5302);

int cl_com_p_search_init(in_port_t udp_port, in_port_t tcp_port, int, cl_clogh *)
{
    offline_udp_port = udp_port;
    offline_tcp_port = tcp_port;
    return 0;
}

void cl_com_p_search_log(cl_clogh *log, int category, int level, int cmd, const char *fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    cl_clog(log, category, level, CNF, "%s", text);
    if (!zoption)
        return;
    if (cmd == CL_COM_CMD_ERROR)
        cf_populate_cmd_misc_error(text);
    else if (cmd == CL_COM_CMD_WARNING)
        cf_populate_cmd_misc_warning(text);
}

namespace {

bool loopback_name(const char *name)
{
    static const char *const names[] = {"localhost", "loopback", "ipv6-loopback",
                                        "ipv6-localhost", "::1"};
    for (const char *n : names)
        if (strcmp(name, n) == 0)
            return true;
    return strncmp(name, "127.", 4) == 0;
}

// The pnode a name of a pass stands for: the pnode of that name, the local
// pnode for the local host's names, else the pnode of the name's first
// label (answers carry short host names).
pnode *pnode_of(const char *name)
{
    pnode *p = cl_com_p_lookup_pnode(name);
    if (p != nullptr)
        return p;
    if (loopback_name(name) || cl_com_p_is_local_host(name))
        return local_pnode;
    const char *dot = strchr(name, '.');
    if (dot == nullptr || dot == name || (size_t)(dot - name) >= CL_COM_NAME_MAX)
        return nullptr;
    char short_name[CL_COM_NAME_MAX];
    memcpy(short_name, name, (size_t)(dot - name));
    short_name[dot - name] = '\0';
    return cl_com_p_lookup_pnode(short_name);
}

bool has_answered(const pnode *p)
{
    return p != nullptr && !(p->flags & (AGING | EXPIRED));
}

} // namespace

int cl_com_p_is_loopback_name(const char *name)
{
    return loopback_name(name) ? 1 : 0;
}

struct pnode *cl_com_p_pass_pnode(const char *name)
{
    return pnode_of(name);
}

int cl_com_p_answered(const char *name)
{
    return has_answered(pnode_of(name)) ? 1 : 0;
}

int cl_com_p_pass_complete(const struct cl_com_pass *p)
{
    bool stop = (p->flags & CL_COM_SEARCH_STOP_AT_RUNNING) != 0;
    for (int i = 0; i < p->node_count; i++) {
        const pnode *n = pnode_of(p->nodes[i]);
        if (!has_answered(n))
            return 0;
        if (stop && (n->flags & CLUSTER_RUNNING))
            break;
    }
    for (int i = 0; i < p->cluster_count; i++) {
        pnode *best = cl_com_p_find_best_pnode(p->clusters[i], p->log);
        if (!has_answered(best))
            return 0;
        if (stop && (best->flags & CLUSTER_RUNNING))
            break;
        for (cl_list_node *n = best->siblings.first; n != nullptr; n = n->next)
            if (!has_answered(reinterpret_cast<pnode_x *>(n)->sibling))
                return 0;
    }
    return 1;
}

int cl_com_p_search_pass(uint32_t flags, int timeout_s, char **nodes, int node_count,
                         char **clusters, int cluster_count, cl_clogh *log)
{
    if ((flags & CL_COM_SEARCH_LOCAL) && !(flags & CL_COM_SEARCH_PROBE_LOCAL) &&
        (cl_com_p_on_offline_target || cl_com_p_on_local_online_root_target)) {
        check_local_online(log);
        return 0;
    }
    char *local_names[1] = {cl_com_p_local_hostname};
    if ((flags & CL_COM_SEARCH_LOCAL) && node_count == 0) {
        nodes = local_names;
        node_count = 1;
    }
    CL_CASSERT(log, CNF, TARGET_MASK_IS_SET(valid_target_mask, CL_COM_OFFLINE_TARGET));
    CL_CASSERT(log, CNF, (flags & CL_COM_SEARCH_UDP) || (flags & CL_COM_SEARCH_TCP));
    if (timeout_s <= 0 || timeout_s > CL_COM_SEARCH_WAIT_MAX_S)
        timeout_s = CL_COM_SEARCH_WAIT_MAX_S;

    cl_com_pass p{};
    p.flags = flags;
    p.timeout_s = timeout_s;
    p.nodes = nodes;
    p.node_count = node_count;
    p.clusters = clusters;
    p.cluster_count = cluster_count;
    p.log = log;
    std::string names;
    for (int i = 0; i < node_count; i++)
        names += std::string(" ") + nodes[i];
    for (int i = 0; i < cluster_count; i++)
        names += std::string(" cluster:") + clusters[i];
    cl_clog(log, CL_LOG_ACTION, 4, CNF, "Search pass 0x%x (%d s) over%s\n", flags, timeout_s,
            names.empty() ? " the local networks" : names.c_str());
    create_msgs(flags, nodes, node_count, clusters, cluster_count, (uint32_t)timeout_s, &p.msgs,
                log);
    int r;
    if ((flags & CL_COM_SEARCH_UDP) && ((flags & CL_COM_SEARCH_BROADCAST) || cluster_count > 0)) {
        p.level = 3;
        r = cl_com_p_udp_interface_probe(&p);
    } else if (flags & CL_COM_SEARCH_UDP) {
        p.level = 0;
        r = cl_com_p_udp_named_probe(&p);
    } else {
        p.level = 0;
        r = cl_com_p_tcp_probe(&p);
    }
    int e = errno;
    free_msgs(&p.msgs);
    errno = e;
    return r;
}
