// Reads service status entries on a harness node through the status
// database client of the node's cluster daemon.
//
//   svc_status get TYPE NAME       prints the twelve words of the entry's
//                                  global part, or "none <result>"
//   svc_status watch TYPE SECONDS  prints "ready", then one line
//                                  "<name> <w0> ... <w11>" per change of
//                                  any entry of that type, for SECONDS
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "e2e/support/node_client.h"
#include "lcomm/cl_local.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/core/hm_be.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/passthru.h"

namespace {

std::string words(const void *value, uint32_t size)
{
    void *v = const_cast<void *>(value);
    if (value == nullptr || pt_check_received(v, size) != 0 || pt_get_global_size(v) < 48)
        return "";
    const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(v));
    std::string out;
    for (int i = 0; i < 12; i++)
        out += (i ? " " : "") + std::to_string(int32_t(hm_get_be32(g + 4 * i)));
    return out;
}

void changed(cl_sdb_callback *cb)
{
    std::string w = words(cb->value, cb->value_length);
    if (!w.empty())
        printf("%s %s\n", cb->name, w.c_str());
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    cl_com_handle *self = nullptr;
    cl_com_handle *clh = hmtest::node_client_start("svc_status", 1, &self);
    if (clh == nullptr)
        return 3;
    uint32_t type = uint32_t(atoi(argv[2]));
    if (strcmp(argv[1], "get") == 0) {
        uint32_t size = 0;
        void *value = nullptr;
        int rc = cl_sdb_get_status(self, type, argv[3], &size, &value);
        std::string w = rc == 0 ? words(value, size) : "";
        cl_sdb_free_data(&value);
        if (w.empty())
            printf("none %d\n", rc);
        else
            printf("%s\n", w.c_str());
        cl_com_close_node(self);
        cl_com_close_cluster(clh);
        return 0;
    }
    if (strcmp(argv[1], "watch") != 0)
        return 2;
    // A connection of its own is added to the node's open connection:
    // open that one first and keep it.
    int base = -1;
    if (cl_com_open_target(self, CL_COM_ONLINE_TARGET, 0, &base, nullptr, nullptr) != 0) {
        fprintf(stderr, "open: %d\n", errno);
        return 4;
    }
    int fd = -1;
    int rc = cl_sdb_set_callback(self, type, nullptr, changed, nullptr, 5, "svc_status", &fd,
                                 CL_SDB_CB_ALL_NAMES | CL_SDB_CB_INITIAL_VALUE | CL_SDB_CB_OWN_CONNECTION);
    if (rc != 0 || fd < 0) {
        fprintf(stderr, "callback: %d\n", rc);
        return 4;
    }
    printf("ready\n");
    fflush(stdout);
    time_t end = time(nullptr) + atoi(argv[3]);
    while (time(nullptr) < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0 && cl_local_cl_deliver_callbacks(fd, 0, nullptr) != 0)
            return 5;
    }
    return 0;
}
