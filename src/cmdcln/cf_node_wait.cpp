#include "cmdcln/cf_node_wait.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "config/model/cf_lookup.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"

#define CNF CL_MOD_CNF

namespace {

long long now_real()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleep_real(int ms)
{
    timespec ts{ms / 1000, (long)(ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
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

cf_wait_seam seam = {nullptr, poll_real};
cf_wait_clock wait_clock = {now_real, sleep_real};

enum class Look { none, stable, doubt };

// A poll on the wait's clock; *took_ms gets its duration.
int timed_poll(cl *c, const char *const *names, int count, int direction, int *unverified, long long *took_ms,
               cl_clogh *log)
{
    long long start = wait_clock.now_ms();
    int r = seam.poll(c, names, count, direction, unverified, log);
    *took_ms = wait_clock.now_ms() - start;
    return r;
}

// The rest of a pause, until end (on the wait's clock), ended early at the
// first look that sees the nodes stable. *waited_ms is the time the wait
// has paused so far; it sets the pace of the looks. *poll_ms is how long
// the last poll or look took: a look that would not end within the pause
// is not begun (a search that waits for a silent node takes far longer
// than a step). A look is a poll that reports nothing: one that also
// checked every node ends the wait (Look::stable); one that could not
// check some node leaves the verdict, and the report, to a poll
// (Look::doubt).
Look watchful_pause(long long end, long long *waited_ms, long long *poll_ms, cl *c, const char *const *names,
                    int count, int direction, cl_clogh *log)
{
    for (long long now = wait_clock.now_ms(); now < end; now = wait_clock.now_ms()) {
        long long step = CF_WAIT_LOOK_FIRST_MS + *waited_ms / CF_WAIT_LOOK_SHARE;
        bool look = step + *poll_ms < end - now;
        wait_clock.sleep_ms(int(look ? step : end - now));
        *waited_ms += wait_clock.now_ms() - now;
        // A poll reports a node it cannot check only while its flag is 0,
        // and sets it to 1.
        int quiet = 2;
        if (look && timed_poll(c, names, count, direction, &quiet, poll_ms, log) == 1)
            return quiet == 2 ? Look::stable : Look::doubt;
    }
    return Look::none;
}

} // namespace

void cf_set_wait_seam_for_test(const cf_wait_seam *s)
{
    seam.pause_s = s != nullptr ? s->pause_s : nullptr;
    seam.poll = s != nullptr && s->poll != nullptr ? s->poll : poll_real;
}

void cf_set_wait_clock_for_test(const cf_wait_clock *c)
{
    wait_clock.now_ms = c != nullptr && c->now_ms != nullptr ? c->now_ms : now_real;
    wait_clock.sleep_ms = c != nullptr && c->sleep_ms != nullptr ? c->sleep_ms : sleep_real;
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
    long long waited_ms = 0, poll_ms = 0;
    auto stable = [&] { return timed_poll(c, names, count, direction, &unverified, &poll_ms, log) == 1; };
    auto done = [&] {
        if (unverified)
            return -1;
        cl_clog(log, CL_LOG_ACTION, 0, CNF, " done\n");
        return 0;
    };
    for (int left = seconds; left >= 0; left -= CF_WAIT_POLL_S) {
        if (stable())
            return done();
        cl_clog(log, CL_LOG_ACTION, 0, CNF, ".");
        if (seam.pause_s != nullptr) {
            seam.pause_s(CF_WAIT_POLL_S);
            continue;
        }
        // A look in doubt hands over to a poll; when that does not see the
        // nodes stable, the step goes on.
        const long long end = wait_clock.now_ms() + CF_WAIT_POLL_S * 1000LL;
        for (Look l; (l = watchful_pause(end, &waited_ms, &poll_ms, c, names, count, direction, log)) !=
                          Look::none;)
            if (l == Look::stable || stable())
                return done();
    }
    cl_clog(log, CL_LOG_ACTION, 0, CNF, " timed out\n");
    if (direction != CF_WAIT_FOR_HALT)
        errno = ETIMEDOUT;
    return -1;
}
