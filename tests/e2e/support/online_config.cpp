#include "e2e/support/online_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"

namespace hmtest {

namespace {
constexpr int kBusyTries = 40;
constexpr useconds_t kBusyPauseUs = 250000;
} // namespace

OnlineConfig::~OnlineConfig()
{
    if (h)
        cl_config_disconnect(&h, nullptr);
    if (node)
        cl_com_close_node(node);
    if (cluster)
        cl_com_close_cluster(cluster);
}

int OnlineConfig::open(const char *progname)
{
    cl_flog_global_setup_fp(stderr, 0, 0);
    if (cl_config_init(nullptr) != 0 && errno != EBUSY)
        return 3;
    cl_msg_init(1, nullptr);
    if (cl_com_am_generic_client(progname, nullptr) != 0)
        return 3;
    // A node whose own status read was slow reports the cluster busy, and
    // the connection is refused with EBUSY ("try your request again
    // later"): search again and retry, a bounded number of times.
    for (int tries = 0;; tries++) {
        cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
        cluster = cl_com_open_cluster(nullptr, nullptr, nullptr);
        if (!cluster) {
            printf("no cluster handle %d\n", errno);
            return 4;
        }
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        node = cl_com_open_node(cluster, host, nullptr, nullptr);
        if (!node) {
            printf("no node handle for %s %d\n", host, errno);
            return 4;
        }
        if (cl_config_connect(node, &h, 1, nullptr, nullptr) == 0)
            break;
        int err = errno;
        if (err != EBUSY || tries >= kBusyTries) {
            printf("connect failed %d\n", err);
            return 4;
        }
        cl_com_close_node(node);
        cl_com_close_cluster(cluster);
        node = nullptr;
        cluster = nullptr;
        usleep(kBusyPauseUs);
    }
    return 0;
}

} // namespace hmtest
