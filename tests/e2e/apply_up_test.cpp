// Configuration changes of a running cluster on three harness nodes: the
// real configuration daemons start the real cluster daemons (hxclusterup,
// which runs cf_start_cluster), and the changes go as one transaction
// through the local cluster daemon, committed on every member or on none.
// - A package with a resource of its own added: every member's file the
//   same, the data version one higher.
// - Packages the package managers refuse (a dependency without its
//   location, two packages naming one service): every file unchanged, every
//   cluster daemon running, no member lost.
// - A member's cluster daemon killed while the question waits, then "y":
//   once the member is back (hxnodeup) every file is the same, one data version, the
//   package in all of them or in none.
// - Removing a node that runs cluster services: refused with its text.
// - The package deleted: its resource, used by no other package, goes in
//   the same transaction.
// - Deleting the cluster while it runs: EACCES, "Cluster %s is online.";
//   with every cluster daemon stopped: no database on any node, the nodes
//   cached under "UNUSED".
//
// The cluster daemons run in their own sessions (the configuration daemons
// start them): the test ends what is left by pid file, also on failure.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/started_daemons.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

const std::string kCluster = HxcoredNodes::kClusterName;

std::string bin(const std::string &name) { return hmtest::program_path(name); }

// Whether node n's database file holds an object at path.
bool has(TestCluster &c, int n, const char *path)
{
    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, (c.hmconf(n) + "/hxclconfig").c_str(), nullptr) != 0)
        return false;
    cl_config_object_set *set = cl_config_lookup(h, path, 0, nullptr);
    if (set != nullptr)
        cl_config_destroy_object_set(set);
    cl_config_disconnect(&h, nullptr);
    return set != nullptr;
}

uint32_t version_of(const std::string &image) { return image.size() >= 8 ? hm_get_be32(image.data() + 4) : 0; }

// A new failover package of the three nodes with a resource of its own
// (none without a resource name).
pkg *add_package(cl *r, uint32_t id, const char *name, const char *resource)
{
    pkg *p = fx::add_pkg(r, id, name);
    p->flags |= CF_PKG_NEW;
    for (uint32_t n = 1; n <= 3; n++)
        fx::add_pkg_node(p, n, n);
    if (resource == nullptr)
        return p;
    cf_resource *cr = nullptr;
    cf_check_and_add_resource(r, &cr, resource);
    auto *pr = cf_append<cf_p_resource>(p->resources);
    pr->res.resource_id = cr->resource.resource_id;
    pr->name = hm_strdup(("resource" + std::to_string(ntohl(cr->resource.resource_id))).c_str());
    return p;
}

struct UpCluster {
    TestCluster c{3};
    HxcoredNodes h{c};
    hmtest::StartedDaemons d{c};

    UpCluster()
    {
        for (int n = 0; n < 3; n++)
            symlink(bin("hxcored").c_str(), (c.lbin(n) + "/hxcored").c_str());
        h.use_hxcfgd();
        h.set_auto_start_timeout_s(120);
        for (int i = 0; i < 3; i++) {
            hmtest::set_empty_sbin(c, i);
            h.prepare(i);
        }
    }
    std::string db(int n) const { return hmtest::slurp(c.hmconf(n) + "/hxclconfig"); }
    bool same_everywhere() const
    {
        const std::string a = db(0);
        return !a.empty() && db(1) == a && db(2) == a;
    }
    // A client on node 0 (the local online root program).
    std::string client(const std::function<std::string()> &fn)
    {
        return hmtest::run_command_client(c, 0, "apply_up_test", 0, fn, 300s);
    }
};

TEST(ApplyUp, TransactionsOfARunningCluster)
{
    UpCluster u;
    TestCluster &c = u.c;
    auto up = c.run(0, {bin("hxclusterup")}, 180s);
    ASSERT_EQ(up.status, 0) << up.output;
    for (int n = 0; n < 3; n++)
        ASSERT_TRUE(u.h.wait_log(n, "3 nodes have formed a new cluster", 90s)) << n << "\n" << u.h.log(n);
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return u.same_everywhere(); }));

    // A package with a resource of its own, through the cluster daemon.
    const uint32_t v0 = version_of(u.db(0));
    std::string got = u.client([&] {
        cl *current = hmtest::load_stored_cluster(HxcoredNodes::kClusterName);
        cl *rec = nullptr;
        if (current == nullptr || cf_duplicate_cluster(current, &rec, nullptr) != 0)
            return std::string("no configuration");
        add_package(rec, 41, "pA", "/res/only_pA");
        hmtest::LogCapture log;
        int rc = cf_configure_packages(rec, current, 0, CF_CMD_APPLY, nullptr);
        std::string s = "rc=" + std::to_string(rc) + "\n";
        if (rc != 0)
            for (const auto &l : log.lines())
                if (l.level == 0 && l.category != CL_LOG_ACTION)
                    s += "  | " + l.text;
        return s;
    });
    ASSERT_EQ(got, "rc=0\n");
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return u.same_everywhere(); }));
    EXPECT_EQ(version_of(u.db(0)), v0 + 1);
    for (int n = 0; n < 3; n++) {
        EXPECT_TRUE(has(c, n, "/pkgs/pA")) << n;
        EXPECT_TRUE(has(c, n, "/resources/resource1")) << n;
    }

    // Changes every node's package manager refuses in its prepare: at a
    // create in the middle of the transaction (a dependency without its
    // location, after the package's own objects and links) and at its end
    // (two new packages naming one service). Each apply fails, and the
    // refusal costs nothing else: every file stays byte for byte, every
    // cluster daemon keeps running (the same process, three member time-outs
    // later) and no member leaves.
    struct Refused {
        const char *what;
        std::function<void(cl *)> change;
        const char *line; // the package manager's reason, on every node
        const char *rolled_back;
    } refused[] = {
        {"a dependency without its location",
         [](cl *rec) { fx::add_dep(add_package(rec, 43, "pR43", nullptr), "on_pA", 41); },
         "Illegal DEPENDENCY_LOCATION specified for the package dependency",
         "Failed to add package pR43 with id 43. Config change rolled back."},
        {"two packages naming one service",
         [](cl *rec) {
             for (uint32_t id : {44u, 45u})
                 fx::add_service(add_package(rec, id, ("pR" + std::to_string(id)).c_str(), nullptr), id, "svcR");
         },
         "Service svcR already exists in a package. Cannot be created again.",
         "Failed to add package pR44 with id 44. Config change rolled back."},
    };
    auto membership_changes = [&](int n) {
        return u.h.count_log(n, "nodes have formed a new cluster") + u.h.count_log(n, "Requesting cluster reformation");
    };
    for (const Refused &x : refused) {
        SCOPED_TRACE(x.what);
        const std::vector<std::string> files = {u.db(0), u.db(1), u.db(2)};
        const std::vector<pid_t> daemons = {u.d.pid(0), u.d.pid(1), u.d.pid(2)};
        std::vector<size_t> changes;
        for (int n = 0; n < 3; n++)
            changes.push_back(membership_changes(n));
        got = u.client([&] {
            cl *current = hmtest::load_stored_cluster(HxcoredNodes::kClusterName);
            cl *rec = nullptr;
            if (current == nullptr || cf_duplicate_cluster(current, &rec, nullptr) != 0)
                return std::string("no configuration");
            x.change(rec);
            return "rc=" + std::to_string(cf_configure_packages(rec, current, 0, CF_CMD_APPLY, nullptr)) + "\n";
        });
        EXPECT_EQ(got, "rc=-1\n");
        for (int n = 0; n < 3; n++) {
            EXPECT_TRUE(u.h.wait_log(n, x.line, 30s)) << n << "\n" << u.h.log(n);
            EXPECT_TRUE(u.h.wait_log(n, x.rolled_back, 30s)) << n << "\n" << u.h.log(n);
        }
        auto all_running = [&] {
            for (int n = 0; n < 3; n++)
                if (u.d.pid(n) != daemons[size_t(n)] || !u.d.running(n))
                    return false;
            return true;
        };
        ASSERT_FALSE(hmtest::wait_until(6s, [&] { return !all_running(); }));
        for (int n = 0; n < 3; n++) {
            EXPECT_EQ(u.db(n), files[size_t(n)]) << n;
            EXPECT_EQ(membership_changes(n), changes[size_t(n)]) << n << "\n" << u.h.log(n);
        }
    }

    // The member node 3 loses its cluster daemon while the question waits;
    // then "y".
    const std::string fifo = c.node_dir(0) + "/answer", out = c.node_dir(0) + "/question.out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string answered;
    std::thread apply([&] {
        answered = u.client([&] {
            cl *current = hmtest::load_stored_cluster(HxcoredNodes::kClusterName);
            cl *rec = nullptr;
            if (current == nullptr || cf_duplicate_cluster(current, &rec, nullptr) != 0)
                return std::string("no configuration");
            add_package(rec, 42, "pB", nullptr);
            // Read and write: the pipe never ends before the test writes.
            int in = open(fifo.c_str(), O_RDWR);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            int rc = cf_configure_packages(rec, current, CF_APPLY_CONFIRM, CF_CMD_APPLY, nullptr);
            return "rc=" + std::to_string(rc) + "\n";
        });
    });
    const bool asked = hmtest::wait_until(120s, [&] {
        return hmtest::slurp(out).find("Modify the package configuration ([y]/n)? ") != std::string::npos;
    });
    const pid_t victim = u.d.pid(2);
    if (victim > 1)
        kill(victim, SIGKILL);
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) {
        (void)!write(w, "y\n", 2);
        close(w);
    }
    apply.join();
    EXPECT_TRUE(asked) << hmtest::slurp(out);
    EXPECT_TRUE(answered == "rc=0\n" || answered == "rc=-1\n") << answered;
    // Node 3 comes back as after the reset of its node: the safety timer
    // ends what the killed daemon left, and the reboot empties the start
    // record.
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return victim <= 1 || HxcoredNodes::gone(victim); }));
    deadman_soft_state st{};
    EXPECT_TRUE(hmtest::wait_until(90s, [&] {
        return u.h.safety(2, &st) && !(st.armed && st.owner_pid != 0 && HxcoredNodes::gone(pid_t(st.owner_pid)));
    }));
    std::ofstream(c.hmrun(2) + "/.hx_start_time", std::ios::trunc).close();
    // hxnodeup brings its configuration file up to date before the start.
    hmtest::CommandResult r;
    EXPECT_TRUE(hmtest::wait_until(120s, [&] {
        r = c.run(2, {bin("hxnodeup")}, 180s);
        return r.status == 0;
    })) << r.output;
    EXPECT_TRUE(u.h.wait_log(0, "3 nodes have formed a new cluster", 120s, 2)) << u.h.log(0);
    EXPECT_TRUE(hmtest::wait_until(90s, [&] { return u.same_everywhere(); })) << "files differ after the rejoin";
    const bool committed = has(c, 0, "/pkgs/pB");
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(has(c, n, "/pkgs/pB"), committed) << n;
    EXPECT_EQ(committed, answered == "rc=0\n");

    // Removing node 3 while it runs cluster services: refused.
    got = u.client([&] {
        cl *current = hmtest::load_stored_cluster(HxcoredNodes::kClusterName);
        cl *rec = nullptr;
        if (current == nullptr || cf_duplicate_cluster(current, &rec, nullptr) != 0 ||
            cf_destroy_node(&rec, c.hostname(2).c_str(), nullptr) != 0)
            return std::string("no configuration");
        hmtest::LogCapture log;
        int rc = cf_configure_cluster(rec, current, 0, CF_CMD_APPLY, nullptr);
        return "rc=" + std::to_string(rc) + " refused=" +
               std::to_string(log.count("Error : Node " + c.hostname(2) +
                                        " can not be removed from cluster while cluster services are running on "
                                        "it.\n")) +
               "\n";
    });
    EXPECT_EQ(got, "rc=-1 refused=1\n");

    // The package deleted: its resource goes with it, in one transaction.
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return u.same_everywhere(); }));
    const uint32_t v1 = version_of(u.db(0));
    got = u.client([&] {
        cl *current = hmtest::load_stored_cluster(HxcoredNodes::kClusterName);
        cl *rec = nullptr;
        if (current == nullptr || cf_duplicate_cluster(current, &rec, nullptr) != 0)
            return std::string("no configuration");
        pkg *p = cf_lookup_package_by_name(rec, "pA");
        if (p == nullptr)
            return std::string("no pA");
        p->flags |= CF_PKG_DELETED;
        int rc = cf_configure_packages(rec, current, 0, CF_CMD_DELETE, nullptr);
        return "rc=" + std::to_string(rc) + " left=" + std::to_string(cf_lookup_package_by_name(rec, "pA") != nullptr) +
               "\n";
    });
    EXPECT_EQ(got, "rc=0 left=0\n");
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return u.same_everywhere(); }));
    EXPECT_EQ(version_of(u.db(0)), v1 + 1);
    for (int n = 0; n < 3; n++) {
        EXPECT_FALSE(has(c, n, "/pkgs/pA")) << n;
        EXPECT_FALSE(has(c, n, "/resources/resource1")) << n;
    }

    // Deleting the cluster while it runs is refused.
    auto unconfigure = [&] {
        return u.client([&] {
            cl *current = hmtest::load_stored_cluster(HxcoredNodes::kClusterName);
            if (current == nullptr)
                return std::string("no configuration");
            hmtest::LogCapture log;
            errno = 0;
            int rc = cf_unconfigure_cluster(current, 0, nullptr);
            std::ostringstream s;
            s << "rc=" << rc << " errno=" << (rc == 0 ? 0 : errno)
              << " online=" << log.count("Cluster " + kCluster + " is online.\n");
            std::vector<std::string> names;
            if (cl *unused = cf_private_lookup_cache_cl(&cdb_cache, CF_UNUSED_CLUSTER))
                for (cf_node *n : cf_each<cf_node>(unused->nodes))
                    names.push_back(n->node.node_name);
            std::sort(names.begin(), names.end());
            for (const std::string &n : names)
                s << " " << n;
            return s.str() + "\n";
        });
    };
    got = unconfigure();
    EXPECT_EQ(got, "rc=-1 errno=" + std::to_string(EACCES) + " online=1\n");
    for (int n = 0; n < 3; n++)
        EXPECT_GT(u.db(n).size(), 28u) << n;

    // With every cluster daemon stopped: deleted everywhere.
    for (int n = 0; n < 3; n++) {
        pid_t p = u.d.pid(n);
        if (p > 1) {
            kill(-p, SIGKILL);
            kill(p, SIGKILL);
        }
    }
    EXPECT_TRUE(hmtest::wait_until(120s, [&] {
        return u.client([&] {
                   char *names[] = {const_cast<char *>(kCluster.c_str())};
                   cl_com_search(0, nullptr, 0, names, 1, nullptr);
                   cl_com_handle *clh = cl_com_open_cluster(kCluster.c_str(), nullptr, nullptr);
                   bool stopped = clh != nullptr && cl_com_cluster_running(clh) == 0 && cl_com_cluster_busy(clh) != 1;
                   if (clh != nullptr)
                       cl_com_close_cluster(clh);
                   return std::string(stopped ? "stopped" : "running");
               }) == "stopped";
    }));
    got = unconfigure();
    EXPECT_EQ(got, "rc=0 errno=0 online=0 " + c.hostname(0) + " " + c.hostname(1) + " " + c.hostname(2) + "\n");
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(u.db(n), "") << "no database on node " << n;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
