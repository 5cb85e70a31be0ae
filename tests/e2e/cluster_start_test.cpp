// Cluster start on three harness nodes whose real configuration daemons
// start the real cluster daemon, then node removal through the
// configuration writers:
// - a chosen node that cannot be reached stops the start before any
//   cluster daemon runs (EHOSTUNREACH);
// - the three nodes form through NODE_START_REQ; the call returns 0 after
//   "Cluster successfully formed.";
// - a node reporting A.11.15.00 (the daemon's test switch) is started the
//   old way (remote execution of the daemon's program) in the same call as
//   a node started by request, while the cluster runs; the configuration
//   lock taken for the start is given back, so a transaction begins
//   afterwards;
// - removing a node from the running cluster is refused while its cluster
//   daemon runs and done once it has stopped.
//
// The cluster daemons are started by the configuration daemons in their
// own sessions: the test ends them itself (their pid files), also on
// failure. Timings: member timeout 2 s; the waits are the start's own.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_store.h"
#include "config/model/cf_trans_lock.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

const std::string kCluster = HxcoredNodes::kClusterName;

// The cluster daemons the configuration daemons started (each leads its
// own session, with its safety watchdog): ended by pid file.
struct StartedDaemons {
    TestCluster &c;
    pid_t pid(int n) const { return pid_t(atoi(hmtest::slurp(c.hmrun(n) + "/hxcored.pid").c_str())); }
    bool running(int n) const
    {
        pid_t p = pid(n);
        return p > 1 && kill(p, 0) == 0 && !HxcoredNodes::gone(p);
    }
    void stop(int n)
    {
        pid_t p = pid(n);
        // The pid file may be older than the daemon's end: its number may
        // belong to another process now (the daemon is not this test's
        // child, so nothing keeps the number).
        if (p <= 1 || hmtest::slurp("/proc/" + std::to_string(p) + "/comm") != "hxcored\n")
            return;
        // As a reset leaves it: nothing the daemon started (its service
        // daemon may have left its process group) outlives it.
        std::vector<pid_t> children = hmtest::children_of(p);
        kill(-p, SIGKILL);
        kill(p, SIGKILL);
        for (pid_t child : children)
            kill(child, SIGKILL);
        hmtest::wait_until(10s, [&] { return kill(p, 0) != 0; });
        unlink((c.hmrun(n) + "/hxcored.pid").c_str());
        // As after the reset of its node (the daemon's safety timer was
        // armed): an empty start record.
        std::ofstream(c.hmrun(n) + "/.hx_start_time", std::ios::trunc).close();
    }
    ~StartedDaemons()
    {
        for (int n = 0; n < c.size(); n++)
            stop(n);
    }
};

// The record of the three nodes as a command loads it. The test database
// stores no auto-start time-out and no status is loaded yet: the time-out
// is given here, and the cluster is marked down while none of its daemons
// runs.
cl *load(cl_com_handle *clh, std::ostringstream &s)
{
    cl *r = nullptr;
    if (cf_get_cluster(clh, &r, CF_GET_CACHE, nullptr) != 0) {
        s << "load failed errno=" << errno << "\n";
        return nullptr;
    }
    r->cluster.auto_start_timeout = htonl(120u * 1000000u);
    bool any = false;
    for (cf_node *n : cf_each<cf_node>(r->nodes))
        any = any || (n->flags & CF_NODE_CLUSTER_RUNNING);
    if (!any)
        r->flags |= CF_CL_DOWN;
    return r;
}

cl_com_handle *open_cluster()
{
    char *names[] = {const_cast<char *>(kCluster.c_str())};
    cl_com_search(0, nullptr, 0, names, 1, nullptr);
    return cl_com_open_cluster(kCluster.c_str(), nullptr, nullptr);
}

// Whether the node search from node 0 sees the cluster daemons of the
// nodes stopped and the cluster not busy (a command started while the
// others re-form after a stop is told to try again later).
bool seen_stopped(TestCluster &c, const std::vector<int> &nodes)
{
    return hmtest::run_command_client(c, 0, "cluster_start_test", 0, [&] {
               cl_com_handle *clh = open_cluster();
               if (clh == nullptr)
                   return std::string("no handle");
               bool stopped = cl_com_cluster_busy(clh) != 1;
               for (int n : nodes) {
                   cl_com_handle *nh = cl_com_open_node(clh, c.hostname(n).c_str(), nullptr, nullptr);
                   stopped = stopped && nh != nullptr && cl_com_cluster_running(nh) == 0;
                   if (nh != nullptr)
                       cl_com_close_node(nh);
               }
               cl_com_close_cluster(clh);
               return std::string(stopped ? "stopped" : "running");
           }) == "stopped";
}

// cf_start_cluster from node 0 for the named nodes; "rc=<rc> errno=<e>"
// and whether "Cluster successfully formed." was said, then a transaction
// begun (and rolled back) on the running cluster when asked.
std::string start(TestCluster &c, const std::vector<int> &nodes, int form, bool then_begin)
{
    return hmtest::run_command_client(
        c, 0, "cluster_start_test", 0,
        [&] {
            std::ostringstream s;
            cl_com_handle *clh = open_cluster();
            cl *r = clh != nullptr ? load(clh, s) : nullptr;
            if (r == nullptr)
                return s.str() + "no record";
            std::vector<std::string> names;
            for (int n : nodes)
                names.push_back(c.hostname(n));
            std::vector<const char *> np;
            for (const std::string &n : names)
                np.push_back(n.c_str());
            hmtest::LogCapture log;
            int lock_state = -1;
            cl_config_handle *h = nullptr;
            errno = 0;
            int rc = cf_start_cluster(nullptr, r, np.data(), int(np.size()), 0, nullptr, 0, 0, nullptr, 0, nullptr,
                                      form, &lock_state, &h, "started by the test", nullptr);
            int e = errno;
            s << "rc=" << rc << " errno=" << (rc == 0 ? 0 : e) << " formed=" << log.count("Cluster successfully formed.\n")
              << " unreachable=" << log.count("Cannot reach node \"") << " lock_state=" << lock_state
              << " handle=" << (h != nullptr) << "\n";
            if (rc != 0)
                for (auto &l : log.lines())
                    if (l.level == 0)
                        s << "  " << l.text;
            if (then_begin) {
                cl_com_refresh(clh, nullptr);
                cl_config_handle *t = nullptr;
                int crc = cl_config_connect(clh, &t, 1, nullptr, nullptr);
                int brc = crc == 0 ? cl_config_begin_transaction(t, nullptr) : -2;
                s << "begin rc=" << brc << " errno=" << (brc == 0 ? 0 : errno) << "\n";
                if (brc == 0)
                    cl_config_abort_transaction(t, nullptr);
                if (t != nullptr)
                    cl_config_disconnect(&t, nullptr);
            }
            cf_destroy_cluster(&r);
            cl_com_close_cluster(clh);
            return s.str();
        },
        300s);
}

// The record without node 2, stored through the writers in one online
// transaction: "mod rc=<rc> commit rc=<rc>" and the refusal line's count.
std::string remove_node2(TestCluster &c)
{
    return hmtest::run_command_client(c, 0, "cluster_start_test", 0, [&] {
        std::ostringstream s;
        cl_com_handle *clh = open_cluster();
        cl *r = nullptr;
        if (clh == nullptr || cf_get_cluster(clh, &r, CF_GET_CACHE, nullptr) != 0)
            return std::string("no record");
        cl *next = nullptr;
        if (cf_duplicate_cluster(r, &next, nullptr) != 0 || cf_destroy_node(&next, c.hostname(2).c_str(), nullptr) != 0)
            return std::string("no copy");
        // As the cluster file's reader makes it: the nodes it names, and the
        // cluster map in the file's form (members with their interfaces and
        // dotted addresses, the parameters the record carries).
        yo *map = yo_map_create();
        yo_map_each(
            r->cluster_config,
            [](yo *v, const char *key, void *arg) {
                if (strcmp(key, "members") != 0)
                    yo_map_set(static_cast<yo *>(arg), key, yo_duplicate(v));
            },
            map);
        yo_set_string(map, "configured_io_timeout_extension", "0");
        yo_set_string(map, "max_configured_packages", "0");
        for (cf_node *n : cf_each<cf_node>(next->nodes)) {
            n->flags |= CF_NODE_ID_FROM_FILE;
            yo *m = yo_map_create();
            yo_set_string(m, "name", n->node.node_name);
            yo_set_string(m, "lans/-/name", "eth0");
            int i = 0;
            while (i < c.size() && c.hostname(i) != n->node.node_name)
                i++;
            yo *ip = yo_map_create();
            yo_set_string(ip, "name", c.addr4(i).c_str());
            yo_set_string(ip, "ip_port", "5300");
            yo_map_set(m, "ip_addresses", yo_list_create());
            yo_list_append(yo_get_yo(m, "ip_addresses"), ip);
            if (yo_get_yo(map, "members") == nullptr)
                yo_map_set(map, "members", yo_list_create());
            yo_list_append(yo_get_yo(map, "members"), m);
        }
        yo_delete(&next->cluster_config);
        next->cluster_config = map;
        cl_config_handle *h = nullptr;
        if (cl_config_connect(clh, &h, 1, nullptr, nullptr) != 0 || cl_config_begin_transaction(h, nullptr) != 0)
            return std::string("no transaction");
        hmtest::LogCapture log;
        int rc = cf_mod_cl_in_config(next, h, nullptr);
        s << "mod rc=" << rc << " active=" << log.count("is still an active member of the cluster " + kCluster);
        if (rc == 0) {
            s << " commit rc=" << cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr);
        } else {
            cl_config_abort_transaction(h, nullptr);
            s << " unable=" << log.count("Unable to get cluster node information");
            if (log.count("is still an active member") == 0)
                for (auto &l : log.lines())
                    if (l.level <= 3 && l.category != CL_LOG_ACTION)
                        s << "\n  " << l.text;
        }
        cl_config_disconnect(&h, nullptr);
        s << "\n";
        cf_destroy_cluster(&next);
        cf_destroy_cluster(&r);
        // Read back.
        cl_com_refresh(clh, nullptr);
        if (cf_get_cluster(clh, &r, 0, nullptr) == 0) {
            s << "nodes now " << r->nodes.count << "\n";
            cf_destroy_cluster(&r);
        }
        cl_com_close_cluster(clh);
        return s.str();
    });
}

TEST(ClusterStart, FormJoinTheOldWayAndRemoveANode)
{
    TestCluster c(3);
    // A node that does not answer costs each node search 4 s, not 30.
    c.set_named_search_seconds();
    // The cluster daemon beside the service daemon in each node's $HMLBIN,
    // where the configuration daemons start it from.
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(symlink(hmtest::installed_program("hxcored").c_str(),
                          (c.lbin(n) + "/hxcored").c_str()),
                  0);
    c.set_platform_var_all("HXCFGD_LOG_LEVEL", "3"); // the lines of the node start
    HxcoredNodes h(c);
    h.use_hxcfgd();
    for (int i = 0; i < 3; i++)
        h.prepare(i);
    StartedDaemons d{c};
    auto none_running = [&] { return !d.running(0) && !d.running(1) && !d.running(2); };

    // Node 2 unreachable: nothing starts anywhere.
    c.stop(h.cfgd_pid(2));
    std::string got = start(c, {0, 1, 2}, 1, false);
    EXPECT_EQ(got.substr(0, got.find('\n') + 1),
              "rc=-1 errno=" + std::to_string(EHOSTUNREACH) + " formed=0 unreachable=1 lock_state=1 handle=0\n")
        << got;
    EXPECT_TRUE(none_running()) << got;
    EXPECT_EQ(h.log(0) + h.log(1), "") << "a cluster daemon was started";
    pid_t cfgd2 = c.start_cfgd(2, {"-d"}, "cfgd-2");

    // The three nodes form through the node-start request.
    got = start(c, {0, 1, 2}, 1, true);
    EXPECT_EQ(got, "rc=0 errno=0 formed=1 unreachable=0 lock_state=1 handle=0\nbegin rc=0 errno=0\n") << got;
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(d.running(n));
        EXPECT_TRUE(h.wait_log(n, "3 nodes have formed a new cluster", 30s)) << h.log(n);
    }
    EXPECT_NE(c.output_of(2, "cfgd-2").find("Added Manual Node"), std::string::npos);

    // All three stop; node 2 comes back on A.11.15.00. One call forms the
    // cluster again: node 2 by remote execution of the daemon's program,
    // nodes 0 and 1 by request.
    for (int n = 0; n < 3; n++)
        d.stop(n);
    c.stop(cfgd2);
    c.set_platform_var(2, "HM_TEST_RELEASE", "A.11.15.00");
    cfgd2 = c.start_cfgd(2, {"-d"}, "cfgd-old");
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return seen_stopped(c, {0, 1, 2}); }));
    size_t requested[2];
    for (int n = 0; n < 2; n++)
        requested[n] = hmtest::count_of(c.output_of(n, "cfgd"), "Added Manual Node");
    got = start(c, {0, 1, 2}, 1, true);
    EXPECT_EQ(got, "rc=0 errno=0 formed=1 unreachable=0 lock_state=1 handle=0\nbegin rc=0 errno=0\n") << got;
    for (int n = 0; n < 3; n++)
        EXPECT_TRUE(d.running(n)) << n;
    for (int n = 0; n < 2; n++)
        EXPECT_GT(hmtest::count_of(c.output_of(n, "cfgd"), "Added Manual Node"), requested[n]);
    std::string old_log = c.output_of(2, "cfgd-old");
    EXPECT_EQ(old_log.find("Added Manual Node"), std::string::npos) << "node 2 was started by request";
    EXPECT_NE(old_log.find("hxcored\" for node"), std::string::npos) << old_log;

    // Node 2 stops and joins the running cluster again, the old way: the
    // configuration lock held meanwhile is given back, so a transaction
    // begins right after the start.
    d.stop(2);
    EXPECT_TRUE(h.wait_log(0, "2 nodes have formed a new cluster", 60s)) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return seen_stopped(c, {2}); }));
    got = start(c, {2}, 0, true);
    EXPECT_EQ(got, "rc=0 errno=0 formed=1 unreachable=0 lock_state=1 handle=0\nbegin rc=0 errno=0\n") << got;
    EXPECT_TRUE(d.running(2));

    // Removing node 2 while its cluster daemon runs is refused; once it has
    // stopped, the node goes.
    got = remove_node2(c);
    EXPECT_NE(got.find("mod rc=-1 active=1 unable=0\n"), std::string::npos) << got;
    EXPECT_NE(got.find("nodes now 3\n"), std::string::npos) << got;
    d.stop(2);
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return seen_stopped(c, {2}); }));
    got = remove_node2(c);
    EXPECT_NE(got.find("mod rc=0 active=0 commit rc=0\n"), std::string::npos) << got;
    EXPECT_NE(got.find("nodes now 2\n"), std::string::npos) << got;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
