// The check of the node set of a new cluster configuration against the
// cached configurations (see cf_network.h).
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "config/model/cf_cache.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_feature_checks.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_records.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_network.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

namespace {

int cf_verify_nodes_logged_message = 0;

// Logs the text in category and records it as a command error.
void both(cl_clogh *log, int category, int level, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void both(cl_clogh *log, int category, int level, const char *fmt, ...)
{
    char text[CF_ERR_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    cl_clog(log, category, level, CNF, "%s", text);
    cf_populate_cmd_misc_error(text);
}

std::string names_of(cl *c)
{
    std::string s;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        s += std::string(" ") + n->node.node_name;
    return s;
}

} // namespace

void cf_reset_verify_nodes_for_test(void) { cf_verify_nodes_logged_message = 0; }

int cf_verify_nodes(cl *c, int verbose, cl_clogh *log)
{
    if (c == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Cannot verify a NULL cluster\n");
        errno = EINVAL;
        return -1;
    }
    const char *name = c->cluster.cluster_name;
    cf_node *running = cf_find<cf_node>(c->nodes, [](cf_node *n) { return (n->flags & CF_NODE_CLUSTER_RUNNING) != 0; });
    if (running != nullptr && strcmp(running->cluster_name, name) != 0) {
        both(log, CL_LOG_EXTERNAL_ERROR, 0,
             "Cluster %s is running on node %s.  Unable to change the cluster name to %s while the cluster is "
             "running.\n",
             running->cluster_name, running->node.node_name, name);
        errno = EINVAL;
        return -1;
    }
    if (cf_private_check_valid_name(name, "cluster name", 0, log) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (strcmp(name, CF_UNUSED_CLUSTER) == 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "\"%s\" is not a legal cluster name\n", name);
        errno = EINVAL;
        return -1;
    }
    const std::string new_names = names_of(c);
    int result = 0;
    bool existing = false;
    for (cl *k : cf_each<cl>(cdb_cache)) {
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            cf_node *o = cf_lookup_node_by_name(k, n->node.node_name);
            if (o != nullptr) {
                n->flags = o->flags;
                memcpy(n->cluster_name, o->cluster_name, sizeof n->cluster_name);
                n->cluster_id = o->cluster_id;
                n->cluster_config_version = o->cluster_config_version;
                memcpy(n->hm_version, o->hm_version, sizeof n->hm_version);
                memcpy(n->os_release, o->os_release, sizeof n->os_release);
            }
            if (n->flags & CF_NODE_EXPIRED) {
                both(log, CL_LOG_EXTERNAL_ERROR, 0,
                     "Node %s is unreachable.  Cannot proceed with configuration operation.\n", n->node.node_name);
                errno = ENOTCONN;
                return -1;
            }
        }
        const char *kname = k->cluster.cluster_name;
        if (strcmp(kname, name) == 0) {
            existing = true;
            int shared = 0;
            for (cf_node *o : cf_each<cf_node>(k->nodes))
                if (cf_lookup_node_by_name(c, o->node.node_name) != nullptr)
                    shared++;
            if (k->cluster.cluster_id != c->cluster.cluster_id || shared == 0) {
                both(log, CL_LOG_EXTERNAL_ERROR, 0, "Found an existing cluster with the same name (%s) for nodes:\n     %s\n",
                     name, names_of(k).c_str());
                both(log, CL_LOG_EVENT, 0,
                     "Use 'hxpurge -c %s' to unconfigure the cluster first \nbefore configuring the same cluster with "
                     "a different set of nodes:\n     %s\n",
                     name, new_names.c_str());
                result = EINVAL;
            }
        } else if (strcmp(kname, CF_UNUSED_CLUSTER) != 0) {
            int held = 0;
            if (k->nodes.count == c->nodes.count)
                for (cf_node *n : cf_each<cf_node>(c->nodes))
                    if (cf_lookup_node_by_name(k, n->node.node_name) != nullptr)
                        held++;
            if (held != c->nodes.count) {
                if (k->cluster.cluster_id == c->cluster.cluster_id) {
                    both(log, CL_LOG_EXTERNAL_ERROR, 0, "Cluster ID %d already exists for cluster %s\n",
                         int(ntohl(k->cluster.cluster_id)), kname);
                    result = EINVAL;
                }
                for (cf_node *n : cf_each<cf_node>(c->nodes)) {
                    if (cf_lookup_node_by_name(k, n->node.node_name) == nullptr)
                        continue;
                    both(log, CL_LOG_EXTERNAL_ERROR, 0, "Node %s is already in cluster %s\n", n->node.node_name, kname);
                    both(log, CL_LOG_EVENT, 0,
                         "Use hxpurge -c %s to unconfigure the cluster\nif you wish to use node %s in another cluster.\n",
                         kname, n->node.node_name);
                    result = EINVAL;
                }
            }
        }
    }
    if (result == EINVAL) {
        errno = EINVAL;
        return -1;
    }
    if (existing) {
        if (!cf_verify_nodes_logged_message) {
            cl_clog(log, CL_LOG_ACTION, verbose ? 1 : 2, CNF, "Cluster %s is an existing cluster\n", name);
            cf_verify_nodes_logged_message = 1;
        }
        result = EEXIST;
    }
    const int max = cf_df_get_maxnodes();
    if (c->nodes.count > max) {
        both(log, CL_LOG_EXTERNAL_ERROR, 0, "Number of nodes specified (%d) exceeds maximum allowed (%d).\n",
             int(c->nodes.count), max);
        errno = E2BIG;
        return -1;
    }
    if ((ntohl(c->cluster.flags) & BCONFIG_CL_FAILOVER_2NODE) && c->nodes.count >= 3) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "FAILOVER_OPTIMIZATION is set to TWO_NODE, but %d nodes are configured\nin the cluster. Change "
                "FAILOVER_OPTIMIZATION to NONE or reduce the\nnumber of nodes to one or two.\n",
                int(c->nodes.count));
        errno = E2BIG;
        return -1;
    }
    if (c->cluster_config != nullptr && yo_is_map(c->cluster_config) && yo_map_get(c->cluster_config, "sites") != nullptr) {
        const char *words[] = {"sites", "brinsk", nullptr};
        if (cf_verify_features(c, words, log) != 0) {
            errno = EINVAL;
            return -1;
        }
    }
    if (cf_private_verify_hm_release_info(c, log, nullptr) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (result == 0)
        return 0;
    errno = EEXIST;
    return -1;
}
