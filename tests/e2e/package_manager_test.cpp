// The package manager and the service monitor inside real hxcored daemons
// on three harness nodes, with the hxprocd stand-in in each node's $HMLBIN:
// every start chain completes (hxprocd answered "init"), every node's
// package manager completes its reformation and its status database holds
// the entry of each configured package, the
// daemons agree on the package manager's module version and commit it, a
// node halt completes on hxprocd's "shutdown_ack", and losing hxprocd ends
// the cluster daemon with status 1 after the reason of its end. Single
// nodes: a $HMLBIN without an executable hxprocd, and an hxprocd that ends
// before its "init_ack", each end the daemon's start with status 1.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "utils/core/cl_list.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HeldClient;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;   // first formation of three daemons
const auto kChange = 60s; // one membership change, an agreement, a halt

std::string bin(const std::string &rel) { return hmtest::program_path(rel); }

// The pid of node i's hxprocd: the child of its hxcored started from the
// node's $HMLBIN/hxprocd; 0 when there is none.
pid_t hxprocd_of(TestCluster &c, HxcoredNodes &h, int i)
{
    const std::string path = c.lbin(i) + "/hxprocd";
    pid_t found = 0;
    for (pid_t pid : hmtest::children_of(h.pid(i)))
        if (hmtest::slurp("/proc/" + std::to_string(pid) + "/cmdline").c_str() == path)
            found = pid;
    return found;
}

// In a process on node i, through the status-database client: for each
// name whether a package entry (type 5) of it exists (a create of it is
// refused as existing; one that is not refused is deleted again), and how
// many package entries carry a value (a lookup reports only those). Lines
// "<name> exists" or "<name> absent", then "valued <n>"; empty when the
// client fails.
std::vector<std::string> package_entries(TestCluster &c, int i, const std::vector<std::string> &names)
{
    std::string path = c.node_dir(i) + "/entries";
    int rc = c.run_in_node(i, [&] {
        cl_com_handle *self = nullptr;
        if (hmtest::node_client_start("package_manager_test", uint32_t(i + 1), &self) == nullptr)
            return 1;
        FILE *f = fopen(path.c_str(), "w");
        if (f == nullptr)
            return 2;
        for (const auto &n : names) {
            int crc = cl_sdb_create_status(self, 5, n.c_str(), 0, nullptr, SDBAPI_FLAG_TRANSIENT);
            fprintf(f, "%s %s\n", n.c_str(), crc == CL_SDB_E_EXISTS ? "exists" : crc == 0 ? "absent" : "?");
            if (crc == 0)
                cl_sdb_delete_status(self, 5, n.c_str(), 0, nullptr);
        }
        cl_list requests, results;
        cl_list_init(&requests);
        cl_list_init(&results);
        auto *r = static_cast<cl_sdb_lookup_request *>(cl_list_add(&requests, sizeof(cl_sdb_lookup_request)));
        r->type = 5;
        r->flags = 0x1; // every name
        int lrc = cl_sdb_lookup(self, &requests, &results, nullptr);
        fprintf(f, "valued %d\n", lrc == 0 ? int(results.count) : -1);
        cl_sdb_free_lookup_results(&results);
        cl_sdb_free_lookup_requests(&requests);
        fclose(f);
        return 0;
    });
    std::vector<std::string> out;
    if (rc != 0)
        return out;
    std::string t = hmtest::slurp(path);
    for (size_t at = 0; at < t.size();) {
        size_t nl = t.find('\n', at);
        out.push_back(t.substr(at, nl - at));
        at = nl == std::string::npos ? t.size() : nl + 1;
    }
    return out;
}

TEST(PackageManager, ThreeDaemonsRunTheirPackageManagersAndServiceMonitors)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    // Security agreed before, the package manager's version not yet.
    h.set_texts({{"/cluster/security", "A.3.0.0"}});
    h.set_packages({{"pkgA", 7, {0, 1, 2}}, {"pkgB", 8, {2, 0}}});
    for (int i = 0; i < 3; i++) {
        h.prepare(i);
        c.set_platform_var(i, "HXCORED_LOG_INIT_CHAIN", "true");
        c.set_platform_var(i, "HXCORED_SRV_LOG_LEVEL", "2");
        c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        c.set_platform_var(i, "HXCORED_MDV_LOG_LEVEL", "3");
    }
    h.start_all(3);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(h.wait_log(i, "Completed link hang detector in chain start", kForm)) << "node " << i << "\n"
                                                                                        << h.log(i);
        ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n" << h.log(i);
        EXPECT_EQ(1u, h.count_log(i, "Completed link servsen in chain start")) << h.log(i);
        EXPECT_GT(hxprocd_of(c, h, i), 0) << "node " << i;
        EXPECT_EQ(0u, h.count_log(i, "The service monitor is not built")) << h.log(i);
    }

    // Every node: an entry per configured package, none for another; the
    // package manager's reformation publishes both.
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
            return package_entries(c, i, {"pkgA", "pkgB", "pkgC"}) ==
                   std::vector<std::string>{"pkgA exists", "pkgB exists", "pkgC absent", "valued 2"};
        })) << "node " << i;
        EXPECT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kChange)) << h.log(i);
    }
    // One of them took over as package coordinator, and the others know.
    int coordinators = 0;
    for (int i = 0; i < 3; i++) {
        bool here = h.count_log(i, "This node is now the package coordinator") > 0;
        coordinators += here ? 1 : 0;
        if (!here) {
            EXPECT_GT(h.count_log(i, "is now the package coordinator."), 0u) << h.log(i);
        }
    }
    EXPECT_EQ(1, coordinators);

    // The agreed version is committed to every node's database.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
            return h.stored(i, "/module_versions/PACKAGE_MANAGER_MODULE_VERSION") == "A.02.00";
        })) << "node " << i << ": " << h.stored(i, "/module_versions/PACKAGE_MANAGER_MODULE_VERSION");

    // Node 3 halts itself: its service monitor's step completes on hxprocd's
    // acknowledgement and the daemon ends normally.
    std::string host3 = c.hostname(2);
    // pkgB runs automatically and may still be starting on node 3 then: the
    // halt is refused (16) until its start has ended.
    int halted = -1;
    for (int tries = 0; tries < 60; tries++) {
        HeldClient halt(c, 2, 3, [&](cl_com_handle *clh) {
            return cln_node_disable(clh, host3.c_str(), CLN_NODE_DISABLE_NORMAL, nullptr, nullptr);
        });
        halt.release();
        halted = halt.result(kChange);
        if (halted != 16)
            break;
        usleep(250000);
    }
    EXPECT_EQ(0, halted) << h.log(2);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(h.pid(2)); })) << h.log(2);
    std::string log3 = h.log(2);
    size_t asked = log3.find("Sending shutdown request to hxprocd.");
    size_t acked = log3.find("hxprocd acknowledged the shutdown.");
    EXPECT_NE(std::string::npos, asked) << log3;
    EXPECT_NE(std::string::npos, acked) << log3;
    EXPECT_LT(asked, acked) << log3;
    EXPECT_NE(std::string::npos, log3.find("Exiting with status 0.")) << log3;

    // hxprocd of node 2 killed: its daemon says why and ends with status 1.
    ASSERT_TRUE(h.wait_log(1, "2 nodes have formed a new cluster", kChange)) << h.log(1);
    pid_t procd = hxprocd_of(c, h, 1);
    ASSERT_GT(procd, 0);
    ASSERT_EQ(0, kill(procd, SIGKILL));
    EXPECT_TRUE(h.wait_log(1, "Exiting with status 1.", kChange)) << h.log(1);
    std::string log2 = h.log(1);
    size_t lost = log2.find("Lost connection with hxprocd daemon.");
    size_t why = log2.find("Process creation daemon terminated due to a signal(9).");
    EXPECT_NE(std::string::npos, lost) << log2;
    EXPECT_NE(std::string::npos, why) << log2;
    EXPECT_LT(lost, why) << log2;
    EXPECT_TRUE(hmtest::wait_until(20s, [&] { return HxcoredNodes::gone(h.pid(1)); }));
}

// A start that cannot have its service daemon ends with status 1: no
// executable hxprocd, or one that ends before it answers "init".
TEST(PackageManager, NoServiceDaemonNoStart)
{
    TestCluster c(1);
    HxcoredNodes h(c);
    h.prepare(0);
    std::string lbin = c.node_dir(0) + "/no_exec";
    ASSERT_EQ(0, mkdir(lbin.c_str(), 0755));
    std::ofstream(lbin + "/hxprocd") << "#!/bin/sh\n";
    ASSERT_EQ(0, chmod((lbin + "/hxprocd").c_str(), 0644));
    c.set_platform_var(0, "HMLBIN", lbin);
    hmtest::CommandResult r = c.run(0, {bin("hxcored"), "-j"}, 60s);
    EXPECT_EQ(1, r.status) << h.log(0);
    EXPECT_NE(std::string::npos, h.log(0).find("Process creation daemon " + lbin + "/hxprocd is not executable."))
        << h.log(0);
    EXPECT_NE(std::string::npos, h.log(0).find("Unable to initialize service monitor")) << h.log(0);

    // One that ends on "init": the stand-in, which has a switch for it.
    std::string standin = c.node_dir(0) + "/standin";
    ASSERT_EQ(0, mkdir(standin.c_str(), 0755));
    ASSERT_TRUE(TestCluster::install_hxprocd(standin, true));
    c.set_platform_var(0, "HMLBIN", standin);
    std::ofstream(h.log_path(0), std::ios::trunc).close();
    r = c.run(0, {bin("hxcored"), "-j"}, 60s, {{"HXPROCD_STANDIN_EXIT_AT_INIT", "1"}});
    EXPECT_EQ(1, r.status) << h.log(0);
    EXPECT_NE(std::string::npos,
              h.log(0).find("hxprocd cannot come up since an instance already exists. Daemon exiting."))
        << h.log(0);
}

} // namespace
