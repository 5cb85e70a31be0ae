// The checkers the failover and fault scenarios judge their runs with,
// on small planted records: each way a broken run shows itself must fail
// its checker, and a good run must pass.
//  - the service history (service_history.h): overlapping intervals, and
//    an overlap line whose service never wrote a start line;
//  - the client's asks: a package never asked, never answered, answered by
//    no running service;
//  - the changes: a commit reported failed that is on a member (on one, or
//    on all of them), a committed one missing, one without an answer on
//    some members only; the outcome read from a program's output; database
//    files that differ by a byte;
//  - a loss of every member (failover_history.h): explained only by a
//    member silent and back, then another member's loss;
//  - a member's daemon that ended when no fault of the schedule that may
//    end it was in force (another node's during a package network cut or
//    a killed service, the cut node's own long after the heal);
//  - a package's move that its new node did not answer, or answered only
//    after the bound or the next fault;
//  - a watcher of the run that died, ended early, began late or went
//    silent;
//  - the scan's record (node_scan.h): an address on two nodes at once,
//    also when only the looks' bounds leave it open, a neighbour entry
//    naming a node without the address, what a lost node still had at a
//    moment;
//  - two views of the cluster at once (fault_cluster.h): a lost node whose
//    processes ended after the survivors formed, or never, or that was only
//    reforming, and two halves each forming without the other.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/failover_history.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/node_scan.h"
#include "e2e/support/service_history.h"

namespace {

using hmtest::Outcome;
using hmtest::ScanChange;
using hmtest::ScanRecord;

// A directory of the test's own, removed at the end.
class Dir {
public:
    Dir()
    {
        char t[] = "/tmp/hm_history_checker_XXXXXX";
        path_ = mkdtemp(t) ? t : "";
    }
    ~Dir()
    {
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(path_.c_str());
    }
    std::string write(const std::string &name, const std::string &text)
    {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        files_.push_back(p);
        return p;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

::testing::AssertionResult fails_with(const ::testing::AssertionResult &r, const std::string &text)
{
    if (r)
        return ::testing::AssertionFailure() << "passed";
    if (std::string(r.message()).find(text) == std::string::npos)
        return ::testing::AssertionFailure() << "failed without \"" << text << "\": " << r.message();
    return ::testing::AssertionSuccess();
}

// A table row's verdict on r: r itself when the row expects a pass
// (failure ""), else whether r failed saying failure.
::testing::AssertionResult verdict(const ::testing::AssertionResult &r, const char *failure)
{
    return *failure == '\0' ? r : fails_with(r, failure);
}

// Each row: a history file, and "" when no_overlap must pass or what its
// failure must say.
TEST(HistoryChecker, ServiceIntervalsOverlapAlsoWhenTheSecondNeverStarted)
{
    struct Row {
        const char *what;
        const char *history;
        const char *failure;
    } rows[] = {
        {"one after the other", "start P n1 101 1000\nstop P n1 101 1000 2000\nstart P n2 202 3000\n", ""},
        {"killed, then the next found the lock free", "start P n1 101 1000\nstart P n2 202 3000\n", ""},
        {"stopped after the next started",
         "start P n1 101 1000\nstart P n2 202 3000\nstop P n1 101 1000 4000\n", "stopped after"},
        {"found the lock held and started",
         "start P n1 101 1000\noverlap P n2 202 101 2500\nstart P n2 202 3000\n", "started while pid 101"},
        {"found the lock held and never started",
         "start P n1 101 1000\noverlap P n2 202 101 2500\nstart Q n2 303 2600\n", "found the package lock held"},
    };
    Dir d;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const auto runs = hmtest::read_history(d.write("history", row.history));
        EXPECT_TRUE(verdict(hmtest::no_overlap(runs), row.failure));
    }
    // The run that never started is in the history, after the started ones.
    const auto runs = hmtest::read_history(d.write("history", rows[4].history));
    ASSERT_EQ(3u, runs.size());
    EXPECT_FALSE(runs[2].started);
    EXPECT_EQ(202, runs[2].pid);
    EXPECT_EQ(2500, runs[2].start);
}

TEST(HistoryChecker, EveryPackageAskedAndAnsweredByAServiceRunningThen)
{
    Dir d;
    const auto runs = hmtest::read_history(d.write("history", "start P n1 101 1000000000\n"
                                                              "stop P n1 101 1000000000 5000000000\n"
                                                              "start Q n2 202 1000000000\n"));
    const std::string p_good = "2000000000 10.0.0.60 P n1 101\n2100000000 10.0.0.60 -\n";
    const std::string q_good = "2000000000 10.0.0.61 Q n2 202\n";
    struct Row {
        const char *what;
        std::string p, q;
        const char *failure;
    } rows[] = {
        {"both answered", p_good, q_good, ""},
        {"Q never asked", p_good, "", "Q was never asked"},
        {"Q never answered", p_good, "2000000000 10.0.0.61 -\n2100000000 10.0.0.61 -\n", "Q was asked 2 times and never"},
        {"P answered after its service stopped", p_good + "6000000000 10.0.0.60 P n1 101\n", q_good,
         "an answer from no service running then"},
        {"P answered by an unknown pid", "2000000000 10.0.0.60 P n1 999\n", q_good,
         "an answer from no service running then"},
        {"P's address answered for Q", "2000000000 10.0.0.60 Q n2 202\n", q_good, "a malformed answer"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = hmtest::answers_from_running(runs, {{"P", row.p}, {"Q", row.q}}, 100);
        EXPECT_TRUE(verdict(r, row.failure));
    }
}

TEST(HistoryChecker, TheOutcomeOfACommitIsWhatItsProgramWasTold)
{
    struct Row {
        const char *output;
        Outcome outcome;
    } rows[] = {
        {"mode 2\nversion 7\ncommit 0 0\nversion 8\n", Outcome::committed},
        {"mode 2\nversion 7\ncommit -1 110\nversion 7\n", Outcome::failed},
        // The connection aborted or reset while the answer was awaited.
        {"mode 2\nversion 7\ncommit -1 103\nversion 0\n", Outcome::no_answer},
        {"mode 2\nversion 7\ncommit -1 104\n", Outcome::no_answer},
        {"mode 2\nversion 7\ncommit 0 5\n", Outcome::failed},
        {"mode 1\nversion 7\nnot online\n", Outcome::failed},
        {"mode 2\nversion 7\nbegin failed 16\n", Outcome::failed},
        {"mode 2\nversion 7\nchange create:/hist/c1=v1 failed 17\ncommit 0 0\n", Outcome::failed},
        // The library's own explanation on another line decides nothing.
        {"mode 2\nversion 7\nthe change could not be made: commit failed earlier\ncommit 0 0\n", Outcome::committed},
        {"mode 2\nversion 7\n", Outcome::no_answer},
        {"", Outcome::no_answer},
    };
    for (const Row &row : rows)
        EXPECT_EQ(row.outcome, hmtest::commit_outcome(row.output)) << row.output;
}

TEST(HistoryChecker, AFailedChangeOnAnyMemberOrACommittedOneMissingFails)
{
    const std::vector<std::string> names = {"node 1", "node 2", "node 3"};
    using Stored = std::vector<std::map<std::string, std::string>>;
    const std::vector<hmtest::Change> changes = {{"/hist/c1", "v1", Outcome::committed},
                                                 {"/hist/c2", "v2", Outcome::failed},
                                                 {"/hist/c3", "v3", Outcome::no_answer},
                                                 {"/hist/c4", "v4", Outcome::no_answer}};
    const std::map<std::string, std::string> good = {{"/hist/c1", "v1"}, {"/hist/c3", "v3"}};
    struct Row {
        const char *what;
        Stored stored;
        const char *failure;
    } rows[] = {
        {"as told", {good, good, good}, ""},
        {"a failed change on one member",
         {good, {{"/hist/c1", "v1"}, {"/hist/c2", "v2"}, {"/hist/c3", "v3"}}, good},
         "/hist/c2=v2 (failed) present on node 2"},
        {"a failed change on every member",
         {{{"/hist/c1", "v1"}, {"/hist/c2", "v2"}, {"/hist/c3", "v3"}},
          {{"/hist/c1", "v1"}, {"/hist/c2", "v2"}, {"/hist/c3", "v3"}},
          {{"/hist/c1", "v1"}, {"/hist/c2", "v2"}, {"/hist/c3", "v3"}}},
         "/hist/c2=v2 (failed) present on node 1 node 2 node 3"},
        {"a committed change missing", {good, {{"/hist/c3", "v3"}}, good}, "/hist/c1=v1 (committed) missing on node 2"},
        {"a change without an answer on some only", {good, good, {{"/hist/c1", "v1"}}},
         "/hist/c3=v3 (no answer) only on node 1 node 2, not on node 3"},
        {"a change no one made", {good, good, {{"/hist/c1", "v1"}, {"/hist/c3", "v3"}, {"/hist/x", "y"}}},
         "node 3 holds /hist/x=y, which no one committed"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = hmtest::changes_agree(changes, row.stored, names);
        EXPECT_TRUE(verdict(r, row.failure));
    }
}

TEST(HistoryChecker, TheMembersDatabaseFilesAreTheSameByteForByte)
{
    Dir d;
    const std::string image(300, 'a');
    std::string other = image;
    other[217] = 'b';
    const std::vector<std::string> names = {"node 1", "node 2"};
    const std::string a = d.write("db1", image), b = d.write("db2", image), c = d.write("db3", other);
    EXPECT_TRUE(hmtest::same_bytes({a, b}, names));
    EXPECT_TRUE(fails_with(hmtest::same_bytes({a, c}, names), "first at byte 217"));
    EXPECT_TRUE(fails_with(hmtest::same_bytes({a, d.write("db4", image + "x")}, names), "(301 bytes)"));
    EXPECT_TRUE(fails_with(hmtest::same_bytes({a, a + ".none"}, names), "cannot be read"));
}

TEST(HistoryChecker, ALossOfEveryMemberIsExplainedOnlyByASilentMemberThenAnothersLoss)
{
    using hmtest::FaultEffect;
    using hmtest::PlannedFault;
    auto fault = [](PlannedFault::Kind kind, int node, bool lived, int net = 0) {
        PlannedFault f;
        f.kind = kind;
        f.node = node;
        f.net = net;
        f.ms = 1000;
        return FaultEffect{f, lived};
    };
    const FaultEffect stop_back = fault(PlannedFault::stop, 0, true), cut_back = fault(PlannedFault::cut, 0, true);
    const FaultEffect kill1 = fault(PlannedFault::kill, 1, false), restart1 = fault(PlannedFault::restart, 1, false);
    const FaultEffect service = fault(PlannedFault::service, -1, true);
    const FaultEffect package_cut = fault(PlannedFault::cut, 2, true, 1);
    struct Row {
        const char *what;
        std::vector<FaultEffect> faults;
        bool explained;
    } rows[] = {
        {"a stop continued, then another node killed", {stop_back, kill1}, true},
        {"a heartbeat cut healed, then another node restarted", {cut_back, restart1}, true},
        {"the pair with a killed service and a package cut between",
         {stop_back, service, package_cut, fault(PlannedFault::stop, 1, false)}, true},
        {"no fault", {}, false},
        {"a single loss", {kill1}, false},
        {"a package cut, then a loss", {package_cut, kill1}, false},
        {"the silent member itself lost", {stop_back, fault(PlannedFault::kill, 0, false)}, false},
        {"a loss first, then a member silent and back", {kill1, stop_back}, false},
        {"two members silent and back, then a loss", {stop_back, fault(PlannedFault::stop, 2, true), kill1}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = hmtest::loss_of_all_explained(row.faults);
        if (row.explained)
            EXPECT_TRUE(r);
        else
            EXPECT_TRUE(fails_with(r, "every member was lost"));
    }
}

// Planted faults and daemon ends: times in seconds from the run's start.
constexpr long long kS = 1000000000LL;

TEST(HistoryChecker, ADaemonEndWithoutAFaultOfTheScheduleThatExplainsItFails)
{
    using hmtest::DaemonEnd;
    using hmtest::FaultSpan;
    using hmtest::PlannedFault;
    auto span = [](int step, PlannedFault::Kind kind, int node, long long from_s, long long to_s, int net = 0) {
        FaultSpan s;
        s.step = step;
        s.fault.kind = kind;
        s.fault.node = kind == PlannedFault::service ? -1 : node;
        s.fault.pkg = kind == PlannedFault::service ? 0 : -1;
        s.fault.net = net;
        s.fault.ms = int((to_s - from_s) * 1000);
        s.from_ns = from_s * kS;
        s.to_ns = to_s * kS;
        s.may_end = hmtest::ends_expected(s.fault);
        return s;
    };
    auto end = [](int node, long long at_ms) {
        return DaemonEnd{node, pid_t(1000 + node), at_ms * 1000000 - 2000000, at_ms * 1000000};
    };
    const FaultSpan kill2 = span(1, PlannedFault::kill, 1, 10, 10);
    const FaultSpan hb_cut2 = span(2, PlannedFault::cut, 1, 20, 24);
    const FaultSpan pkg_cut2 = span(3, PlannedFault::cut, 1, 30, 33, 1);
    const FaultSpan service = span(4, PlannedFault::service, -1, 40, 40);
    const FaultSpan stop1 = span(5, PlannedFault::stop, 0, 50, 53);
    FaultSpan pair = span(6, PlannedFault::kill, 3, 60, 60);
    pair.may_end = {0, 1, 2, 3};
    const std::vector<FaultSpan> all = {kill2, hb_cut2, pkg_cut2, service, stop1, pair};
    struct Row {
        const char *what;
        DaemonEnd e;
        const char *failure;
    } rows[] = {
        {"the killed node's", end(1, 10050), ""},
        {"the cut-off node's, after the heal", end(1, 27000), ""},
        {"the stopped node's, at its SIGCONT", end(0, 53010), ""},
        {"every member's, after the health rule's pair", end(2, 63000), ""},
        {"another node's, during a package network cut", end(2, 31500),
         "node 3's hxcored (pid 1002) ended at 31.50 s (after 31.50 s); in force: fault 3, node 2's package veth down"},
        {"the cut node's own, during its package network cut", end(1, 32000), "in force: fault 3"},
        {"a node's, after a killed service", end(0, 41000), "in force: fault 4, kill -9 of P's service"},
        {"another node's, while one is stopped", end(1, 51000), "in force: fault 5, SIGSTOP of node 1's hxcored"},
        {"the cut-off node's, long after the heal", end(1, 29000), "ended at 29.00 s"},
        {"before any fault", end(0, 5000),
         "node 1's hxcored (pid 1000) ended at 5.00 s (after 5.00 s); in force: no fault yet"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(verdict(hmtest::ends_explained(all, {row.e}, 0, 4 * kS), row.failure));
    }
    // No end, nothing to explain; an unexplained end among explained ones
    // still fails.
    EXPECT_TRUE(hmtest::ends_explained(all, {}, 0, 4 * kS));
    EXPECT_TRUE(fails_with(hmtest::ends_explained(all, {end(1, 10050), end(2, 31500), end(1, 27000)}, 0, 4 * kS),
                           "node 3's hxcored"));
}

TEST(HistoryChecker, EveryMoveOfAPackageIsAnsweredByItsNewNodeBeforeTheNextFault)
{
    Dir d;
    // P on n1 from 1 s (killed), on n2 from 5 s, on n3 from 20 s, and its
    // service on n3 killed and started again there at 25 s (no move).
    const auto runs = hmtest::read_history(d.write("history", "start P n1 101 1000000000\n"
                                                              "start P n2 202 5000000000\n"
                                                              "start P n3 303 20000000000\n"
                                                              "start P n3 304 25000000000\n"));
    auto ask = [](double at_s, const std::string &answer) {
        return std::to_string((long long)(at_s * 1e9)) + " 10.0.0.60 " + answer + "\n";
    };
    const std::string n1 = ask(2, "P n1 101"), n2 = ask(5.5, "P n2 202"), n3 = ask(20.2, "P n3 303");
    const std::vector<long long> faults = {4 * kS, 19 * kS, 30 * kS};
    struct Row {
        const char *what;
        std::string asks;
        std::vector<long long> faults;
        const char *failure;
    } rows[] = {
        {"each new node answered", n1 + n2 + n3, faults, ""},
        {"answered by an ask begun just before the start line", n1 + ask(4.95, "P n2 202") + n3, faults, ""},
        {"a move never answered: one answer per package is not enough", n1 + ask(5.5, "-") + n3, faults,
         "P moved from n1 to n2 at 5000000000: never answered from n2 while it ran there"},
        {"answered only by the node it left", n1 + ask(5.5, "P n1 101") + n3, faults, "never answered from n2"},
        {"answered after the bound", n1 + ask(16, "P n2 202") + n3, faults,
         "first answered from n2 11000 ms after the move (the bound: 10000 ms, the next fault 14000 ms after"},
        {"answered after the next fault", n1 + ask(7, "P n2 202") + n3, {4 * kS, 6 * kS, 30 * kS},
         "first answered from n2 2000 ms after the move (the bound: 10000 ms, the next fault 1000 ms after"},
        {"answered after it had moved on", n1 + n2 + ask(19, "-") + ask(26, "P n3 304"), faults, ""},
        {"the last move never answered", n1 + n2, faults, "P moved from n2 to n3 at 20000000000: never answered"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const auto moves = hmtest::moves_of(runs, {{"P", row.asks}}, 100);
        ASSERT_EQ(2u, moves.size());
        EXPECT_TRUE(verdict(hmtest::moves_answered(moves, row.faults, 10 * kS), row.failure));
    }
    // The row the answers' own check lets through: every answer from a
    // service running then, P answered.
    EXPECT_TRUE(hmtest::answers_from_running(runs, {{"P", n1 + ask(5.5, "-") + n3}}, 100));
}

TEST(HistoryChecker, EveryWatcherRecordsTheRunToItsEnd)
{
    // Asks every 100 ms from 0 to 10 s; the run from 0.05 s to 10 s.
    auto asks = [](double from_s, double to_s, bool end_line, double skip_from = -1, double skip_to = -1) {
        std::string t;
        for (long long ms = (long long)(from_s * 1000); ms <= (long long)(to_s * 1000); ms += 100)
            if (!(ms >= skip_from * 1000 && ms < skip_to * 1000))
                t += std::to_string(ms * 1000000) + " 10.0.0.60 P n1 101\n";
        if (end_line)
            t += std::to_string((long long)(to_s * 1e9) + 50000000) + " end\n";
        return t;
    };
    hmtest::WatcherTrace scan_good{"the scan", 0, 10 * kS + 1000, 3000000, true};
    hmtest::WatcherTrace scan_early{"the scan", 0, 6 * kS, 3000000, true};
    struct Row {
        const char *what;
        hmtest::WatcherTrace w;
        const char *failure;
    } rows[] = {
        {"to the end", hmtest::asks_trace("P's watcher", asks(0, 10, true)), ""},
        {"the scan to the end", scan_good, ""},
        {"died early", hmtest::asks_trace("P's watcher", asks(0, 5, false)),
         "P's watcher wrote no final line: it ended early, its last record 5000 ms before the run's end"},
        {"ended by itself before the run's end", hmtest::asks_trace("P's watcher", asks(0, 5, true)),
         "P's watcher stopped 4950 ms before the run's end"},
        {"the scan stopped early", scan_early, "the scan stopped 4000 ms before"},
        {"silent in the middle", hmtest::asks_trace("P's watcher", asks(0, 10, true, 3, 6)),
         "P's watcher was silent for 3100 ms (at most 2000 ms)"},
        {"began late", hmtest::asks_trace("P's watcher", asks(4, 10, true)), "P's watcher began 3950 ms after"},
        {"recorded nothing", hmtest::asks_trace("P's watcher", ""), "P's watcher recorded nothing"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(verdict(hmtest::watchers_ran({row.w}, 50000000, 10 * kS, 2 * kS), row.failure));
    }
    // The final line is no ask.
    long long end = 0;
    EXPECT_EQ(101u, hmtest::read_asks(asks(0, 10, true), &end).size());
    EXPECT_EQ(10 * kS + 50000000, end);
}

// Planted scan records: times in milliseconds.
constexpr int64_t kMs = 1000000;

ScanChange change(int64_t lo_ms, int64_t hi_ms, const std::string &value) { return {lo_ms * kMs, hi_ms * kMs, value}; }

TEST(HistoryChecker, AnAddressOnTwoNodesFailsAlsoWhenOnlyTheLooksLeaveItOpen)
{
    const std::map<int, std::string> names = {{0, "node 1"}, {1, "node 2"}};
    const std::string a = "10.0.0.60";
    struct Row {
        const char *what;
        hmtest::ScanSeries one, two;
        bool once;
    } rows[] = {
        {"handed over with a gap", {change(0, 1, "1"), change(100, 102, "0")}, {change(0, 1, "0"), change(150, 152, "1")},
         true},
        {"never on the second", {change(0, 1, "1")}, {change(0, 1, "0")}, true},
        {"on both", {change(0, 1, "1"), change(200, 202, "0")}, {change(0, 1, "0"), change(150, 152, "1")}, false},
        // Node 2's last look without it came before node 1's first look
        // without it: they may have held it together.
        {"too close to tell", {change(0, 1, "1"), change(100, 102, "0")}, {change(0, 1, "0"), change(101, 103, "1")},
         false},
        {"back on the first later", {change(0, 1, "1"), change(100, 102, "0"), change(300, 302, "1")},
         {change(0, 1, "0"), change(150, 152, "1")}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ScanRecord r;
        r.addresses[{0, a}] = row.one;
        r.addresses[{1, a}] = row.two;
        auto once = hmtest::address_on_one_node(r, names);
        if (row.once)
            EXPECT_TRUE(once);
        else
            EXPECT_TRUE(fails_with(once, a + " on node 1"));
    }
}

TEST(HistoryChecker, TheClientsNeighbourEntryNamesANodeThatHeldTheAddress)
{
    const std::map<int, std::string> macs = {{0, "02:00:00:00:00:01"}, {1, "02:00:00:00:00:02"}};
    const std::string a = "10.0.0.60";
    ScanRecord r;
    r.addresses[{0, a}] = {change(0, 1, "1"), change(100, 102, "0")};
    r.addresses[{1, a}] = {change(0, 1, "0"), change(150, 152, "1")};
    struct Row {
        const char *what;
        hmtest::ScanSeries neighbour;
        const char *failure;
    } rows[] = {
        {"node 1, then node 2", {change(0, 1, ""), change(10, 12, macs.at(0)), change(152, 160, macs.at(1))}, ""},
        {"node 2 before it had the address", {change(0, 1, ""), change(10, 12, macs.at(1))}, "which did not hold it"},
        {"node 1 after it lost the address",
         {change(0, 1, macs.at(0)), change(152, 160, macs.at(1)), change(200, 210, macs.at(0))},
         "which did not hold it"},
        {"a MAC of no node", {change(0, 1, "02:00:00:00:00:99")}, "the MAC of no node"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        r.neighbours[a] = row.neighbour;
        auto follow = hmtest::neighbours_follow(r, macs);
        EXPECT_TRUE(verdict(follow, row.failure));
    }
}

TEST(HistoryChecker, WhatALostNodeStillHadAtAMoment)
{
    ScanRecord r;
    hmtest::ScanProcess daemon, service;
    daemon.pid = 100;
    daemon.name = "hxcored";
    daemon.seen_lo_ns = 0;
    daemon.gone_lo_ns = 98 * kMs;
    daemon.gone_hi_ns = 100 * kMs;
    service.pid = 200;
    service.name = "pkg_service";
    service.seen_lo_ns = 10 * kMs;
    r.processes[1] = {daemon, service};
    r.addresses[{1, "10.0.0.60"}] = {change(0, 1, "0"), change(20, 22, "1"), change(99, 101, "0")};
    // At 100 ms the daemon was gone, the service ran on and the address
    // may have been on; at 5 ms only the daemon was there.
    const std::string at100 = hmtest::left_at(r, 1, 100 * kMs);
    EXPECT_EQ(std::string::npos, at100.find("pid 100 ")) << at100;
    EXPECT_NE(std::string::npos, at100.find("pid 200 (pkg_service)")) << at100;
    EXPECT_NE(std::string::npos, at100.find("address 10.0.0.60")) << at100;
    const std::string at5 = hmtest::left_at(r, 1, 5 * kMs);
    EXPECT_NE(std::string::npos, at5.find("pid 100 (hxcored)")) << at5;
    EXPECT_EQ(std::string::npos, at5.find("pid 200")) << at5;
    EXPECT_EQ(std::string::npos, at5.find("address")) << at5;
    r.processes[1][1].gone_hi_ns = 90 * kMs;
    r.addresses[{1, "10.0.0.60"}].back().hi_ns = 95 * kMs;
    EXPECT_EQ("", hmtest::left_at(r, 1, 100 * kMs));
    EXPECT_EQ("", hmtest::left_at(r, 0, 100 * kMs));
}

// A daemon's log line at base + ms, as the daemons stamp them.
std::string log_line(time_t base, int ms, const std::string &text)
{
    time_t t = base + ms / 1000;
    tm local{};
    localtime_r(&t, &local);
    char head[32];
    strftime(head, sizeof head, "%b %d %H:%M:%S", &local);
    char line[256];
    snprintf(line, sizeof line, "%s.%03d:0:CLM:41893c00: Action - Membership: %s\n", head, ms % 1000, text.c_str());
    return line;
}

TEST(HistoryChecker, TwoViewsOfTheClusterAtOnceFail)
{
    // A minute ago, on a whole second.
    const time_t base = time(nullptr) - 60;
    const int64_t base_ms = int64_t(base) * 1000;
    const std::string three = "membership at 1 is FORMED (coordinator 1) includes: 1 2 3 excludes:";
    const std::string two = "membership at 2 is FORMED (coordinator 1) includes: 1 3 excludes: 2";
    const std::string reforming = "membership at 1 is REFORMING (coordinator 1) includes: 1 3 excludes: 2";
    const std::string alone2 = "membership at 2 is FORMED (coordinator 2) includes: 2 excludes: 1 3";
    // Nodes 0 and 2 form without node 1 at 5.000 s.
    std::map<int, std::string> logs = {
        {0, log_line(base, 100, three) + log_line(base, 4000, reforming) + log_line(base, 5000, two)},
        {1, log_line(base, 101, three)},
        {2, log_line(base, 102, three) + log_line(base, 4001, reforming) + log_line(base, 5001, two)},
    };
    auto group = [&](int64_t empty_lo_ms, int64_t empty_hi_ms) {
        ScanRecord r;
        for (int n : {0, 2})
            r.groups[n] = {change(0, 1, "0"), change(base_ms + 50, base_ms + 52, "1")};
        r.groups[1] = {change(0, 1, "0"), change(base_ms + 50, base_ms + 52, "1")};
        if (empty_hi_ms > 0)
            r.groups[1].push_back(change(base_ms + empty_lo_ms, base_ms + empty_hi_ms, "0"));
        return r;
    };
    // Node 1's group seen empty at 4.6 s: one view at a time.
    EXPECT_TRUE(hmtest::one_view_at_a_time(logs, group(4598, 4600)));
    // ... in the millisecond of the formation, not later.
    EXPECT_TRUE(hmtest::one_view_at_a_time(logs, group(4998, 5000)));
    EXPECT_TRUE(fails_with(hmtest::one_view_at_a_time(logs, group(4999, 5001)),
                           "node 1 held membership 1 {1 2 3}"));
    // Never empty: node 1 still holds its view.
    EXPECT_TRUE(fails_with(hmtest::one_view_at_a_time(logs, group(0, 0)), "node 1 held membership 1"));
    // Its own REFORMING line does not end its view.
    logs[1] += log_line(base, 4002, reforming);
    EXPECT_TRUE(fails_with(hmtest::one_view_at_a_time(logs, group(5500, 5502)), "node 1 held membership 1"));
    // Split: node 1 forms alone too, while the others run without it.
    logs[1] += log_line(base, 5003, alone2);
    EXPECT_TRUE(fails_with(hmtest::one_view_at_a_time(logs, group(0, 0)), "node 0 held membership 2 {1 3}"));
}

} // namespace
