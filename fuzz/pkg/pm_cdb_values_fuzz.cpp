// Feeds arbitrary bytes to the package manager's readers of configuration
// database values, each as it takes a stored value (bytes of any length,
// a terminating zero not guaranteed). The first byte chooses the reader:
//   0: the cluster's node map "/cluster_config", read for the sites of
//      the nodes of a failover package on nodes 1-3;
//   1: a detached-node object /detachednodes/node2 (a yo list of package
//      names), added to the list of detached packages; every package is
//      then matched against the list, which marks it detached there;
//   any other value: no reader yet. Readers of further values (subnet and
//   generic-resource values) take the next free numbers, keeping the
//   meaning of the numbers above so that the seeds stay what they are.
// The rest of the input is the value.
#include <stdint.h>

#include "config/cf_globals.h"
#include "config/cf_list_walk.h"
#include "pkg/pm_detach.h"
#include "utils/cl_event.h"
#include "utils/clm_cluster.h"
#include "utils/hm_alloc.h"

#include "pm_fuzz_world.h"

namespace {

int reply(const cl_comm_msg_t *, const void *, uint32_t) { return 0; }

const pm_env accepting = pmfuzz::accepting(reply);

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    cl_event_init();
    pm_set_env(&accepting);
    clm_local_summary_hook = pmfuzz::summary;
    bc_local_node_id = 1;
    cl_list_init(&p_packages);
    pm_bc_cluster = static_cast<bc_cluster *>(hm_alloc(sizeof(bc_cluster)));
    pmfuzz::add_package(7, "pkgA", P_FAILOVER_TYPE | P_UPCC, {1, 2, 3});
    pmfuzz::add_package(8, "pkgB", P_MULTI_NODE | P_UPCC, {2, 3});
}

enum reader : uint8_t {
    NODE_MAP = 0,
    DETACHED_NODE = 1,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 1)
        return 0;
    const uint8_t *value = data + 1;
    int len = int(size - 1);
    switch (data[0]) {
    case NODE_MAP: {
        pm_package *pkg = pm_find_pkg(7);
        pm_apply_site_map(pkg, value, len);
        for (p_node *n : cf_each<p_node>(pkg->p_nodes))
            pm_set_w(n->node_info[PN_SITE], uint32_t(-1));
        break;
    }
    case DETACHED_NODE:
        if (pm_add_detached_node_value("node2", value, len) == 0)
            for (pm_package *p : cf_each<pm_package>(p_packages))
                match_detached_package(p);
        // Nothing outlives the input.
        pm_destroy_detached_packages();
        for (pm_package *p : cf_each<pm_package>(p_packages)) {
            pm_init_p_state_ver2(p);
            pm_set_w(p->p_coord_info[PC_OWNER], uint32_t(-1));
        }
        break;
    default: break;
    }
    return 0;
}
