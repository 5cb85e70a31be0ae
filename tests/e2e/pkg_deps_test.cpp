// A package dependency across three harness nodes running the real
// hxcored and hxprocd (member timeout 2 s): failover packages A and B on
// nodes 1-3 in that order, both auto run, B requiring A up on the same
// node. Their shared control script starts and halts the package's
// service "<package>_svc" (`sleep 1000`) with hxsvcstart and hxsvcstop,
// and appends "<package> <action> <start ns> <end ns> <exit code>" to a
// times file all nodes share. A is stored as package files store it (its
// successor halt time-out taken, so a halt of A waits for its successors).
//  - formation: A and then B start on node 1; every node's dependency
//    entry "B|needs_a" holds one item per node, satisfied on node 1 only;
//  - a halt of A through the client library (from node 2) is answered 0;
//    B's halt script has ended before A's began, both services have
//    ended, neither package is started again, and every node's entry
//    shows the dependency satisfied nowhere.
//
// Timings: member timeout 2 s; every wait allows several reformations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmdcln/cln_request.h"
#include "config/model/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/status_entry.h"
#include "pkg/pkg.h"
#include "servsen/support/svc_client.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HeldClient;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 120s;  // first formation of three daemons, A and B started
const auto kChange = 90s; // a command and its scripts

constexpr uint32_t kServiceType = 2;    // status type of a configured service
constexpr uint32_t kDependencyType = 18; // status type of a package dependency
const char *const kDepEntry = "B|needs_a";

std::string bin(const std::string &rel) { return hmtest::program_path(rel); }

// One script run: package, action, start and end (ns), exit code.
struct ScriptRun {
    std::string pkg, action;
    long long start = 0, end = 0;
    int rc = -1;
};

class PkgDeps : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = c.node_dir(0) + "/pkgdeps";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        times = dir + "/times";
        const std::string script = dir + "/control.sh";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "t0=$(date +%s%N)\n"
                                 "case \"$1\" in\n"
                                 "start) " << bin("hxsvcstart") << " \"${HM_PACKAGE}_svc\" 'sleep 1000' ;;\n"
                                 "stop) " << bin("hxsvcstop") << " \"${HM_PACKAGE}_svc\" ;;\n"
                                 "*) false ;;\n"
                                 "esac\n"
                                 "rc=$?\n"
                                 "echo \"$HM_PACKAGE $1 $t0 $(date +%s%N) $rc\" >> '" << times << "'\n"
                                 "exit $rc\n";
        ASSERT_EQ(0, chmod(script.c_str(), 0755));
        h.set_db_editor([&](cdbfx::Builder &b) {
            // As package files store them.
            const hmtest::FailoverRecord rec{BCONFIG_PKG_AUTO_RUN, {0, 1, 2}, true};
            hmtest::add_failover_package(b, c, "A", 1, rec, script);
            hmtest::add_failover_package(b, c, "B", 2, rec, script);
            bconfig_p_dep d{htonl(1), 0, htonl(7), htonl(BCONFIG_DEP_SAME_NODE)};
            b.put("/pkgs/B/dependencies/needs_a", d, encode_bconfig_p_dep);
            b.text("/pkgs/B/dependencies/needs_a/condition", "up");
        });
        h.use_hxcfgd();
        for (int i = 0; i < 3; i++) {
            h.prepare(i);
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        }
        h.start_all(3);
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n"
                                                                                    << h.log(i);
            ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kForm)) << h.log(i);
        }
    }

    std::vector<ScriptRun> runs()
    {
        std::vector<ScriptRun> out;
        std::istringstream in(hmtest::slurp(times));
        for (std::string l; std::getline(in, l);) {
            std::istringstream w(l);
            ScriptRun r;
            if (w >> r.pkg >> r.action >> r.start >> r.end >> r.rc)
                out.push_back(r);
        }
        return out;
    }
    std::vector<ScriptRun> runs_of(const std::string &action)
    {
        std::vector<ScriptRun> out;
        for (const ScriptRun &r : runs())
            if (r.action == action)
                out.push_back(r);
        return out;
    }
    // The pid of package pkg's service on node n when it runs `sleep
    // 1000`, else 0.
    pid_t service(int n, const std::string &pkg)
    {
        hmtest::SvcStatus s = hmtest::svc_status(c, n, kServiceType, pkg + "_svc");
        return s.found && s.pid() > 1 && hmtest::proc_cmdline(s.pid()) == "sleep 1000" ? s.pid() : 0;
    }
    // Node i's dependency entry as (node id, satisfied) per item; empty
    // when it cannot be read or has no item.
    std::vector<std::pair<uint32_t, uint32_t>> dep_entry(int i)
    {
        std::string raw = hmtest::read_status_entry(c, i, kDependencyType, kDepEntry);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        if (pt_check_received(raw.data(), raw.size()) != 0 || pt_get_item_size(raw.data()) < 24)
            return out;
        const auto *g = static_cast<const uint8_t *>(pt_get_global(raw.data()));
        if (g == nullptr || pt_get_global_size(raw.data()) < 20 || hm_get_be32(g + 16) != 7)
            return out;
        for (uint32_t n = 0; n < pt_get_num_items(raw.data()); n++) {
            const auto *it = static_cast<const uint8_t *>(pt_get_item(raw.data(), n));
            if (it == nullptr)
                return {};
            out.emplace_back(hm_get_be32(it + 16), hm_get_be32(it + 20));
        }
        return out;
    }
    bool entries_are(const std::vector<std::pair<uint32_t, uint32_t>> &want)
    {
        for (int i = 0; i < 3; i++)
            if (dep_entry(i) != want)
                return false;
        return true;
    }
    std::string entries_text()
    {
        std::string out;
        for (int i = 0; i < 3; i++) {
            out += "node " + std::to_string(i + 1) + ":";
            for (auto [n, s] : dep_entry(i))
                out += " " + std::to_string(n) + "=" + std::to_string(s);
            out += "\n";
        }
        return out;
    }

    TestCluster c{3};
    HxcoredNodes h{c};
    std::string dir, times;
};

TEST_F(PkgDeps, AHaltOfTheDependeeHaltsItsDependentFirst)
{
    // A starts on node 1, then B, which needs it there.
    ASSERT_TRUE(hmtest::wait_until(kForm, [&] { return service(0, "A") > 0 && service(0, "B") > 0; }))
        << hmtest::slurp(times) << h.log(0);
    const pid_t a_svc = service(0, "A"), b_svc = service(0, "B");
    std::vector<ScriptRun> starts = runs_of("start");
    ASSERT_EQ(2u, starts.size()) << hmtest::slurp(times);
    EXPECT_EQ("A", starts[0].pkg);
    EXPECT_EQ("B", starts[1].pkg);
    EXPECT_LE(starts[0].end, starts[1].start) << hmtest::slurp(times);
    // Every node holds the coordinator's verdict: met on node 1 only.
    const std::vector<std::pair<uint32_t, uint32_t>> on_node1 = {{1, 1}, {2, 0}, {3, 0}};
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return entries_are(on_node1); })) << entries_text();

    int32_t detail = 0;
    const std::string host1 = c.hostname(0);
    HeldClient client(c, 1, 2, [&](cl_com_handle *clh) {
        return cln_pkg_halt(clh, "A", host1.c_str(), &detail, nullptr, nullptr, nullptr);
    });
    client.release();
    ASSERT_EQ(0, client.result(kChange)) << hmtest::slurp(times) << h.log(0) << h.log(1);

    // B's halt script ran to its end before A's began.
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return runs_of("stop").size() == 2; })) << hmtest::slurp(times);
    std::vector<ScriptRun> stops = runs_of("stop");
    EXPECT_EQ("B", stops[0].pkg) << hmtest::slurp(times);
    EXPECT_EQ("A", stops[1].pkg) << hmtest::slurp(times);
    EXPECT_LE(stops[0].end, stops[1].start) << hmtest::slurp(times);
    EXPECT_EQ(0, stops[0].rc);
    EXPECT_EQ(0, stops[1].rc);
    EXPECT_TRUE(hmtest::wait_until(20s, [&] { return !hmtest::proc_alive(a_svc) && !hmtest::proc_alive(b_svc); }));
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return entries_are({{1, 0}, {2, 0}, {3, 0}}); }))
        << entries_text();
    // For several heartbeat intervals neither package starts anywhere.
    EXPECT_FALSE(hmtest::wait_until(6s, [&] { return runs_of("start").size() != 2; }, 100ms))
        << hmtest::slurp(times);
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(0, service(n, "A")) << n;
        EXPECT_EQ(0, service(n, "B")) << n;
    }
    if (HasFailure())
        c.dump_logs();
}

} // namespace
