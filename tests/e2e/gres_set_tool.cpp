// Sets a generic resource's status entry (type 26) on a harness node, as
// the generic-resource daemon will, through the status-database client of
// the node's running cluster daemon:
//
//   gres_set NODE_ID NAME STATE [VALUE]
//
// STATE: 0 uninitialised, 1 down, 2 up, 5 detached (any number is sent as
// given); VALUE: an extended resource's current value (default 0). The
// entry is created when the daemon has none. Exit status: 0 when the
// daemon took the value, 2 for a usage error, 3 when the client could not
// be set up, else 4 (the client's result printed).
#include <stdio.h>
#include <stdlib.h>

#include "e2e/support/node_client.h"
#include "sdbapi/cl_sdb_client.h"
#include "statdb/statdb.h"
#include "utils/cl_com_handle.h"
#include "utils/hm_alloc.h"
#include "utils/hm_be.h"
#include "utils/passthru.h"

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: gres_set NODE_ID NAME STATE [VALUE]\n");
        return 2;
    }
    uint32_t node_id = uint32_t(strtoul(argv[1], nullptr, 10));
    const char *name = argv[2];
    uint32_t state = uint32_t(strtoul(argv[3], nullptr, 10));
    uint32_t value = argc > 4 ? uint32_t(strtoul(argv[4], nullptr, 10)) : 0;
    cl_com_handle *self = nullptr;
    cl_com_handle *clh = hmtest::node_client_start("gres_set", node_id, &self);
    if (clh == nullptr || self == nullptr)
        return 3;
    // The global part: state at 16, value at 20, big-endian.
    void *pt = alloc_passthru(24, 0, 0);
    if (pt == nullptr)
        return 3;
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    hm_put_be32(g + 16, state);
    hm_put_be32(g + 20, value);
    uint32_t size = pt_get_size(pt);
    int rc = cl_sdb_set_status(self, ST_GENERIC_RESOURCE, name, size, pt, 0, nullptr,
                               SDBAPI_FLAG_PERMANENT);
    if (rc == CL_SDB_E_NO_ENTRY)
        rc = cl_sdb_create_and_set_status(self, ST_GENERIC_RESOURCE, name, size, pt, 0, nullptr,
                                          SDBAPI_FLAG_PERMANENT);
    hm_free(pt);
    cl_com_close_node(self);
    cl_com_close_cluster(clh);
    if (rc != 0) {
        printf("gres_set: %s on node %u: %d\n", name, node_id, rc);
        return 4;
    }
    return 0;
}
