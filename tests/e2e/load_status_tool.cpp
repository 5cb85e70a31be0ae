// Loads the status of the local cluster's daemons into the cluster record
// of this node's database file, for the multi-node tests, and prints it:
//
//   load_status FLAGS [reverse|-] [FILE]
//
// FILE: the database file the record is read from (default: the node's).
// The record's nodes are probed through their configuration daemons; a
// node that does not answer is marked unreachable (0x1) in the record, as
// the configuration reader marks it. "reverse" reverses the record's node
// order. Prints the load's result, "cluster FLAGS coordinator ID
// incarnation N", one "node NAME FLAGS" and one "pkg NAME FLAGS OWNER"
// line each, and the load's log lines; also the coordinator and
// incarnation the first answering node publishes.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdutils/cf_status.h"
#include "cmdutils/status_readers.h"
#include "config/model/cf_create_cl.h"
#include "config/model/cf_list_walk.h"
#include "e2e/support/proxy_log.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: load_status FLAGS [reverse|-] [FILE]\n");
        return 2;
    }
    uint32_t flags = uint32_t(strtoul(argv[1], nullptr, 0));
    hmtest::proxy_log_to(stdout);
    cl_msg_init(1, nullptr);
    if (cl_com_am_generic_client("load_status", nullptr) != 0)
        return 90;
    cf_fullhostname_init(nullptr);
    cl_sdb_init();
    cl *c = cf_create_cl_from_cdb_file(argc > 3 ? argv[3] : nullptr, nullptr);
    if (c == nullptr)
        return 91;
    if (argc > 2 && strcmp(argv[2], "reverse") == 0) {
        std::vector<void *> nodes;
        while (void *n = cl_list_dequeue(&c->nodes))
            nodes.push_back(n);
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
            cl_list_enqueue(&c->nodes, *it);
    }
    std::vector<std::string> names;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        names.emplace_back(n->node.node_name);
    std::vector<char *> ptrs;
    for (std::string &n : names)
        ptrs.push_back(n.data());
    cl_com_search(0, ptrs.data(), int(ptrs.size()), nullptr, 0, nullptr);
    cl_com_handle *h = cl_com_open_cluster(c->cluster.cluster_name, nullptr, nullptr);
    if (h == nullptr)
        h = cl_com_create_temporary_cluster(c->cluster.cluster_name, ntohl(c->cluster.cluster_id), nullptr);
    if (h == nullptr)
        return 92;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        cl_com_handle *nh = cl_com_open_node(h, n->node.node_name, nullptr, nullptr);
        if (nh == nullptr)
            nh = cl_com_add_node(h, n->node.node_name, nullptr);
        if (nh == nullptr || cl_com_is_expired_node(nh, n->node.node_name))
            n->flags |= CF_NODE_EXPIRED;
        if (nh != nullptr)
            cl_com_close_node(nh);
    }
    // What the daemons publish, from the first that answers.
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        cl_com_handle *nh = cl_com_open_node(h, n->node.node_name, nullptr, nullptr);
        void *value = nullptr;
        uint32_t size = 0;
        bool got = nh != nullptr && cl_com_target_available(nh, CL_COM_ONLINE_TARGET) &&
                   cl_sdb_get_status(nh, 3, CLUSTER_STATUS_NAME, &size, &value) == 0 && value != nullptr;
        if (got) {
            uint32_t coordinator = 0;
            get_cl_coordinator(value, &coordinator);
            printf("published coordinator %u incarnation %u\n", coordinator, get_cl_incarnation(value));
        }
        cl_sdb_free_data(&value);
        if (nh != nullptr)
            cl_com_close_node(nh);
        if (got)
            break;
    }
    int rc = cf_load_status(h, c, flags, nullptr);
    printf("result %d\n", rc);
    printf("cluster 0x%x coordinator %u incarnation %u\n", c->flags, c->coordinator_id, c->incarnation);
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        printf("node %s 0x%x\n", n->node.node_name, n->flags);
    for (pkg *p : cf_each<pkg>(c->pkgs))
        printf("pkg %s 0x%x %d\n", p->pkg.pkg_name, p->flags, int(p->current_owner));
    fflush(stdout);
    cl_com_close_cluster(h);
    cf_destroy_cluster(&c);
    return rc == 0 ? 0 : 1;
}
