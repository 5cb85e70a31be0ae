#include "cmdcln/cf_node_wait.h"

#include <errno.h>
#include <unistd.h>

#include "config/cf_lookup.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_com_search.h"
#include "utils/cl_log_modules.h"

#define CNF CL_MOD_CNF

namespace {

void pause_real(int seconds)
{
    sleep(unsigned(seconds));
}

// One look at the record's cluster as a fresh search of the local cluster
// shows it.
int poll_real(cl *c, const char *const *names, int count, int direction, int *unverified, cl_clogh *log)
{
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
    cl_com_handle *clh = cl_com_open_cluster(c->cluster.cluster_name, nullptr, log);
    if (clh == nullptr)
        return 0;
    int stable = 1;
    if (direction == CF_WAIT_FOR_START_CLUSTER) {
        stable = cl_com_see_incarnation(clh) != 0;
    } else {
        for (cf_node *n = cf_next_named_node(c, nullptr, names, count); n != nullptr;
             n = cf_next_named_node(c, n, names, count)) {
            cl_com_handle *nh = cl_com_open_node(clh, n->node.node_name, nullptr, log);
            if (nh == nullptr) {
                if (!*unverified)
                    cl_clog(log, CL_LOG_ACTION, 0, CNF, "Unable to verify whether node %s has %s\n", n->node.node_name,
                            direction == CF_WAIT_FOR_START_NODE ? "started" : "halted");
                *unverified = 1;
                continue;
            }
            if (direction == CF_WAIT_FOR_START_NODE) {
                if (cl_com_cluster_running(nh) != 1 || cl_com_cluster_starting(nh) == 1 ||
                    cl_com_cluster_busy(nh) == 1 || cl_com_cluster_reforming(nh) == 1)
                    stable = 0;
            } else if (cl_com_cluster_running(nh) == 1) {
                stable = 0;
            }
            cl_com_close_node(nh);
        }
    }
    cl_com_close_cluster(clh);
    return stable;
}

cf_wait_seam seam = {pause_real, poll_real};

} // namespace

void cf_set_wait_seam_for_test(const cf_wait_seam *s)
{
    seam.pause_s = s != nullptr && s->pause_s != nullptr ? s->pause_s : pause_real;
    seam.poll = s != nullptr && s->poll != nullptr ? s->poll : poll_real;
}

int cf_private_wait_for_stable_nodes(cl *c, const char *const *names, int count, int direction, int seconds, int,
                                     cl_clogh *log)
{
    CL_CASSERT(log, CNF,
               direction == CF_WAIT_FOR_START_NODE || direction == CF_WAIT_FOR_HALT ||
                   direction == CF_WAIT_FOR_START_CLUSTER);
    const char *what = direction == CF_WAIT_FOR_START_NODE ? "Waiting for nodes to join ..."
                       : direction == CF_WAIT_FOR_HALT     ? "Waiting for nodes to halt ..."
                                                           : "Waiting for cluster to form ...";
    cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s", what);
    if (names == nullptr || count < 0)
        count = 0;
    int unverified = 0;
    for (int left = seconds; left >= 0; left -= CF_WAIT_POLL_S) {
        if (seam.poll(c, names, count, direction, &unverified, log) == 1) {
            if (unverified)
                return -1;
            cl_clog(log, CL_LOG_ACTION, 0, CNF, " done\n");
            return 0;
        }
        cl_clog(log, CL_LOG_ACTION, 0, CNF, ".");
        seam.pause_s(CF_WAIT_POLL_S);
    }
    cl_clog(log, CL_LOG_ACTION, 0, CNF, " timed out\n");
    if (direction != CF_WAIT_FOR_HALT)
        errno = ETIMEDOUT;
    return -1;
}
