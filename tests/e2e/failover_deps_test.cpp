// A dependency and the package commands, end to end (FailoverCluster:
// three members, a client on the package subnet). Packages A and B (nodes
// 1-3 in that order, both as package files store them), B needing A up on
// its node; A's service has no restarts.
//  - formation: A, then B, start on node 1;
//  - A's service killed: A fails on node 1; B is halted first (its halt
//    script ends before A's begins), then A and after it B start on node
//    2; the client's asks of both are answered by node 2;
//  - hxpkgstop A B: both halted, B first, exit 0 with the halt texts and
//    the AUTO_RUN hint; hxpkgstart -n <node 3> A B: both run on node 3, A
//    first, exit 0 with its text; hxpkgset -e A B: exit 0 with its text,
//    switching on for both again: kill -9 of node 3's hxcored moves A and
//    then B to node 2 (node 1 is still disabled for A since its failure).
// The history shows no two service intervals of one package at once, the
// cluster's scan no address on two nodes at once, and node 3's reset was
// complete before the others formed.
//
// Timings: member timeout 2 s; each wait allows several reformations.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/failover_cluster.h"
#include "pkg/pkg.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FailoverCluster;
using ScriptRun = hmtest::FailoverCluster::ScriptRun;

const auto kChange = 90s;

std::string bin(const std::string &name) { return hmtest::program_path(name); }

// The script runs of the trace from index from on.
std::vector<ScriptRun> since(const std::vector<ScriptRun> &t, size_t from)
{
    return std::vector<ScriptRun>(t.begin() + long(std::min(from, t.size())), t.end());
}

// The first run of action for pkg in t, null when there is none.
const ScriptRun *find(const std::vector<ScriptRun> &t, const std::string &action, const std::string &pkg)
{
    for (const ScriptRun &r : t)
        if (r.action == action && r.pkg == pkg)
            return &r;
    return nullptr;
}

// In t: pkg's run of action ended, with 0, on host before the run of
// action of next began there.
::testing::AssertionResult in_order(const std::vector<ScriptRun> &t, const std::string &action,
                                    const std::string &first, const std::string &second, const std::string &host)
{
    const ScriptRun *a = find(t, action, first), *b = find(t, action, second);
    if (a == nullptr || b == nullptr)
        return ::testing::AssertionFailure() << "no " << action << " of " << (a == nullptr ? first : second);
    if (a->host != host || b->host != host || a->rc != 0 || b->rc != 0)
        return ::testing::AssertionFailure() << action << " on " << a->host << " (" << a->rc << ") and "
                                             << b->host << " (" << b->rc << "), not both on " << host;
    if (a->end > b->start)
        return ::testing::AssertionFailure() << first << "'s " << action << " ended after " << second
                                             << "'s began";
    return ::testing::AssertionSuccess();
}

TEST(FailoverDeps, ADependeesFailureAndThePackageCommandsMoveBothInOrder)
{
    hmtest::FailoverPackage b{"B", 2, {0, 1, 2}, 61};
    b.needs = "A";
    FailoverCluster f(3, {{"A", 1, {0, 1, 2}, 60}, b});
    ASSERT_TRUE(f.start());
    const std::string host1 = f.c.hostname(0), host2 = f.c.hostname(1), host3 = f.c.hostname(2);
    for (const char *p : {"A", "B"})
        ASSERT_TRUE(f.wait_running_on(p, 0, {0, 1, 2}, kChange)) << p << "\n" << f.history_text();
    EXPECT_TRUE(in_order(f.scripts(), "start", "A", "B", host1)) << f.history_text();

    // A fails on node 1: B goes first, then both start on node 2 in order.
    size_t mark = f.scripts().size();
    const auto a = hmtest::running_run(f.history(), "A");
    ASSERT_TRUE(a) << f.history_text();
    ASSERT_EQ(0, kill(a->pid, SIGKILL));
    for (const char *p : {"A", "B"})
        ASSERT_TRUE(f.wait_running_on(p, 1, {0, 1, 2}, kChange)) << p << "\n" << f.history_text() << f.h.log(0);
    std::vector<ScriptRun> t = since(f.scripts(), mark);
    EXPECT_TRUE(in_order(t, "stop", "B", "A", host1)) << f.history_text();
    ASSERT_NE(nullptr, find(t, "stop", "A"));
    EXPECT_EQ("failure", find(t, "stop", "A")->reason);
    EXPECT_TRUE(in_order(t, "start", "A", "B", host2)) << f.history_text();
    ASSERT_NE(nullptr, find(t, "start", "A"));
    EXPECT_LE(find(t, "stop", "A")->end, find(t, "start", "A")->start) << f.history_text();
    for (const char *p : {"A", "B"})
        EXPECT_EQ(1, f.answered_by(p)) << f.ask(p);

    // Halted by the command, dependent first.
    auto run = [&](std::vector<std::string> argv) {
        argv[0] = bin(argv[0]);
        return f.c.run(2, argv, 180s);
    };
    mark = f.scripts().size();
    hmtest::CommandResult r = run({"hxpkgstop", "A", "B"});
    EXPECT_EQ(0, r.status) << r.output << f.h.log(1);
    EXPECT_NE(std::string::npos,
              r.output.find("One or more packages or package instances have been halted.\n"
                            "The failover packages have AUTO_RUN disabled and no new instance can start "
                            "automatically. To allow automatic start, enable AUTO_RUN via hxpkgset -e "
                            "<package_name>\n"
                            "hxpkgstop: Completed successfully on all packages specified\n"))
        << r.output;
    t = since(f.scripts(), mark);
    EXPECT_TRUE(in_order(t, "stop", "B", "A", host2)) << f.history_text();
    EXPECT_TRUE(hmtest::wait_until(20s, [&] { return f.service_node("A") < 0 && f.service_node("B") < 0; }))
        << f.history_text();
    for (const char *p : {"A", "B"})
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
            hmtest::PkgStatus s = f.status(0, p);
            return s.found && !(s.flags() & P_SWITCHING_ENABLED);
        })) << p;

    // Started on node 3 by the command, dependee first.
    mark = f.scripts().size();
    r = run({"hxpkgstart", "-n", host3, "A", "B"});
    EXPECT_EQ(0, r.status) << r.output << f.h.log(2);
    EXPECT_NE(std::string::npos, r.output.find("hxpkgstart: All specified packages are running\n")) << r.output;
    for (const char *p : {"A", "B"})
        ASSERT_TRUE(f.wait_running_on(p, 2, {0, 1, 2}, kChange)) << p << "\n" << f.history_text();
    EXPECT_TRUE(in_order(since(f.scripts(), mark), "start", "A", "B", host3)) << f.history_text();
    EXPECT_EQ(2, f.answered_by("B"));

    // Switching on again for both.
    r = run({"hxpkgset", "-e", "A", "B"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("hxpkgset: Completed successfully on all packages specified\n"))
        << r.output;
    for (const char *p : {"A", "B"})
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
            hmtest::PkgStatus s = f.status(0, p);
            return s.found && (s.flags() & P_SWITCHING_ENABLED);
        })) << p;
    // Which the failover after a crash of node 3 shows.
    mark = f.scripts().size();
    deadman_soft_state before{};
    ASSERT_TRUE(f.h.safety(2, &before));
    const std::vector<size_t> marks = f.log_marks();
    ASSERT_TRUE(f.signal_daemon(2, SIGKILL));
    for (const char *p : {"A", "B"})
        ASSERT_TRUE(f.wait_running_on(p, 1, {0, 1}, kChange)) << p << "\n" << f.history_text() << f.h.log(1);
    EXPECT_TRUE(in_order(since(f.scripts(), mark), "start", "A", "B", host2)) << f.history_text();
    EXPECT_TRUE(f.safe_change({2}, {before.resets}, {0, 1}, marks));
    EXPECT_TRUE(hmtest::no_overlap(f.history()));
    EXPECT_TRUE(f.record_holds());
}

} // namespace
