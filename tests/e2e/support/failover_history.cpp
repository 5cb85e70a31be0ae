#include "e2e/support/failover_history.h"

#include <poll.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/failover_cluster.h"
#include "e2e/support/fault_cluster.h"
#include "pkg/pkg.h"
#include "support/text.h"
#include "support/wait.h"

namespace hmtest {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string bin(const std::string &rel) { return program_path(rel); }

// One configuration change and the program that commits it.
struct Commit {
    int k = 0;
    int node = -1;
    pid_t pid = -1;
    std::string out; // the program's output file
};

class Schedule {
public:
    Schedule(FailoverCluster &f, unsigned seed)
        : f_(f), gen_(seed), t0_(Clock::now()), next_commit_(Clock::now()), stopped_(size_t(f.members()), false),
          cut_(size_t(f.members()), false)
    {
    }

    ::testing::AssertionResult run(int faults);

private:
    double secs() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
    __attribute__((format(printf, 2, 3))) void note(const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        printf("[%7.2f s] ", secs());
        vprintf(fmt, ap);
        va_end(ap);
        printf("\n");
        fflush(stdout);
    }
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
    bool alive(int i) const { return !f_.daemon_gone(i); }

    void tick();
    bool wait_ticking(std::chrono::milliseconds limit, const std::function<bool()> &pred,
                      std::chrono::milliseconds step = 100ms);
    void pause(std::chrono::milliseconds d)
    {
        wait_ticking(d, [] { return false; });
    }
    // Every member reads the same cluster status with all of them in it.
    bool members_formed();
    // Every package runs, where every member's status entry says.
    bool packages_running();
    // A member whose daemon has ended, started again once it was reset.
    ::testing::AssertionResult restart(int i);
    ::testing::AssertionResult fault(int step);
    ::testing::AssertionResult settle();
    ::testing::AssertionResult check();

    FailoverCluster &f_;
    std::mt19937 gen_;
    Clock::time_point t0_, next_commit_;
    std::vector<bool> stopped_, cut_;
    std::vector<Commit> commits_;
    bool committing_ = true;
    int rr_ = 0;
    std::vector<pid_t> watchers_;
};

void Schedule::tick()
{
    if (!committing_ || Clock::now() < next_commit_)
        return;
    next_commit_ = std::max(next_commit_ + 1s, Clock::now() + 500ms);
    const int n = f_.members();
    for (int k = 0; k < n; k++) {
        int i = (rr_ + k) % n;
        if (!alive(i) || stopped_[size_t(i)] || cut_[size_t(i)])
            continue;
        rr_ = i + 1;
        Commit c;
        c.k = int(commits_.size()) + 1;
        c.node = i;
        const std::string name = "commit-" + std::to_string(c.k);
        c.out = f_.c.logdir(i) + "/" + name + ".out";
        c.pid = f_.c.spawn(i,
                           {bin("tests/cdb_client"), "commit-online",
                            "create:/hist/c" + std::to_string(c.k) + "=v" + std::to_string(c.k)},
                           name);
        commits_.push_back(c);
        return;
    }
}

bool Schedule::wait_ticking(std::chrono::milliseconds limit, const std::function<bool()> &pred,
                            std::chrono::milliseconds step)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        tick();
        if (pred())
            return true;
        if (Clock::now() >= end)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        poll(nullptr, 0, int(std::max(1L, std::min<long>(step.count(), left.count()))));
    }
}

bool Schedule::members_formed()
{
    ClusterStatus first;
    for (int i = 0; i < f_.members(); i++) {
        ClusterStatus st;
        if (!alive(i) || !read_cluster_status(f_.c, i, &st, 10s) || st.members.size() != size_t(f_.members()))
            return false;
        if (i == 0)
            first = st;
        else if (!(st == first))
            return false;
    }
    return true;
}

bool Schedule::packages_running()
{
    for (const FailoverPackage &p : f_.packages()) {
        int n = f_.service_node(p.name);
        if (n < 0)
            return false;
        for (int i = 0; i < f_.members(); i++) {
            PkgStatus s = f_.status(i, p.name);
            if (s.owner() != uint32_t(n + 1) || s.state() != P_RUNNING)
                return false;
        }
    }
    return true;
}

::testing::AssertionResult Schedule::restart(int i)
{
    auto none_alive = [&] {
        for (int n = 0; n < f_.members(); n++)
            if (alive(n))
                return false;
        return true;
    };
    // (The commits go on meanwhile; the start commands' own waits are not
    // ticked.)
    if (!none_alive()) {
        if (!wait_ticking(120s, [&] { return f_.reset_done(i); }))
            return ::testing::AssertionFailure() << "node " << i + 1 << " was not reset after its daemon ended";
        auto r = f_.restart_after_reset(i, 150s);
        if (r) {
            note("node %d: reset, started again with hxnodeup (hxcored pid %d)", i + 1, int(f_.daemon(i)));
            return r;
        }
        if (!none_alive())
            return r;
    }
    // Every member lost its quorum (two against two after a loss under
    // load): the cluster starts again as a whole.
    note("every member is down: hxclusterup");
    auto r = f_.restart_cluster();
    if (r)
        note("the cluster started again");
    return r;
}

::testing::AssertionResult Schedule::fault(int step)
{
    enum { kKill, kStop, kCut, kService, kRestart };
    const int kind = uniform(kKill, kRestart);
    if (kind == kService) {
        const std::string &pkg = f_.packages()[size_t(uniform(0, int(f_.packages().size()) - 1))].name;
        std::vector<ServiceRun> runs = f_.history();
        auto r = running_run(runs, pkg);
        if (!r) {
            note("fault %d: no service of %s runs to kill", step, pkg.c_str());
            return ::testing::AssertionSuccess();
        }
        note("fault %d: kill -9 of %s's service (pid %d on node %d)", step, pkg.c_str(), int(r->pid),
             f_.node_of(r->host) + 1);
        kill(r->pid, SIGKILL);
        return ::testing::AssertionSuccess();
    }
    // A node is taken away only from a whole cluster: with four members,
    // losing one keeps the quorum.
    if (!wait_ticking(150s, [&] { return members_formed(); }, 500ms))
        return ::testing::AssertionFailure() << "the members did not form one cluster again before fault " << step;
    const int i = uniform(0, f_.members() - 1);
    const pid_t pid = f_.daemon(i);
    switch (kind) {
    case kKill:
        note("fault %d: kill -9 of node %d's hxcored (pid %d)", step, i + 1, int(pid));
        f_.signal_daemon(i, SIGKILL);
        break;
    case kStop: {
        const int ms = uniform(500, 5000);
        note("fault %d: SIGSTOP of node %d's hxcored (pid %d) for %d ms", step, i + 1, int(pid), ms);
        stopped_[size_t(i)] = true;
        f_.signal_daemon(i, SIGSTOP);
        pause(std::chrono::milliseconds(ms));
        f_.signal_daemon(i, SIGCONT);
        stopped_[size_t(i)] = false;
        note("node %d: SIGCONT, its daemon %s", i + 1, alive(i) ? "lives" : "has ended");
        break;
    }
    case kCut: {
        const int net = uniform(0, 1), ms = uniform(1000, 6000);
        note("fault %d: node %d's %s veth down for %d ms", step, i + 1, net == 0 ? "heartbeat" : "package", ms);
        cut_[size_t(i)] = net == FailoverCluster::kHeartbeatNet;
        f_.c.cut(i, net, TestCluster::Cut::link_down);
        pause(std::chrono::milliseconds(ms));
        f_.c.heal(i, net);
        cut_[size_t(i)] = false;
        note("node %d: veth up, its daemon %s", i + 1, alive(i) ? "lives" : "has ended");
        break;
    }
    default:
        note("fault %d: node %d restarted (its hxcored, pid %d, killed)", step, i + 1, int(pid));
        f_.signal_daemon(i, SIGKILL);
        return restart(i);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Schedule::run(int faults)
{
    for (const FailoverPackage &p : f_.packages())
        watchers_.push_back(f_.c.spawn(f_.client(),
                                       {bin("tests/pkg_client"), "watch", f_.c.root_dir() + "/asks-" + p.name,
                                        "7200", "100", f_.address(p.name) + ":" + std::to_string(FailoverCluster::kPort)},
                                       "watch-" + p.name));
    for (int step = 1; step <= faults; step++) {
        // A node whose daemon ended comes back first, as after a reboot.
        for (int i = 0; i < f_.members(); i++)
            if (!alive(i)) {
                auto r = restart(i);
                if (!r)
                    return r;
            }
        auto r = fault(step);
        if (!r)
            return r;
        pause(std::chrono::milliseconds(uniform(1000, 5000)));
    }
    auto r = settle();
    for (pid_t w : watchers_)
        f_.c.stop(w);
    if (!r)
        return r;
    return check();
}

::testing::AssertionResult Schedule::settle()
{
    note("schedule ended: every node back");
    for (int i = 0; i < f_.members(); i++)
        if (!alive(i)) {
            auto r = restart(i);
            if (!r)
                return r;
        }
    if (!wait_ticking(150s, [&] { return members_formed(); }, 500ms))
        return ::testing::AssertionFailure() << "the members did not form one cluster at the end";
    note("four members formed; waiting for every package to run");
    if (!wait_ticking(150s, [&] { return packages_running(); }, 1s)) {
        std::string why = "a package does not run once the cluster settled:\n";
        for (const FailoverPackage &p : f_.packages()) {
            why += "  " + p.name + ": service on node " + std::to_string(f_.service_node(p.name) + 1) + "; entries";
            for (int i = 0; i < f_.members(); i++) {
                PkgStatus s = f_.status(i, p.name);
                why += " " + std::to_string(s.owner()) + "/" + std::to_string(s.state());
            }
            why += "\n";
        }
        return ::testing::AssertionFailure() << why << f_.history_text();
    }
    note("every package runs; the last changes");
    pause(3s);
    committing_ = false;
    for (const Commit &c : commits_)
        if (!wait_until(60s, [&] { return HxcoredNodes::gone(c.pid); }, 50ms))
            f_.c.stop(c.pid, 0ms);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Schedule::check()
{
    const std::vector<ServiceRun> runs = f_.history();
    auto r = no_overlap(runs);
    if (!r)
        return r;
    // Every package runs and answers at its address from its node.
    for (const FailoverPackage &p : f_.packages()) {
        int n = f_.service_node(p.name);
        int by = f_.answered_by(p.name, 5s);
        if (n < 0 || by != n)
            return ::testing::AssertionFailure() << p.name << " runs on node " << n + 1 << ", answered by node "
                                                 << by + 1 << "\n" << f_.history_text();
    }
    // Every answer came from a service of the package that was running.
    size_t answered = 0, asked = 0;
    for (const FailoverPackage &p : f_.packages()) {
        std::istringstream in(slurp(f_.c.root_dir() + "/asks-" + p.name));
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            long long t = 0;
            std::string addr, pkg, host;
            long pid = 0;
            if (!(w >> t >> addr >> pkg))
                continue;
            asked++;
            if (pkg == "-")
                continue;
            answered++;
            if (!(w >> host >> pid) || pkg != p.name)
                return ::testing::AssertionFailure() << "a malformed answer at " << p.name << "'s address: " << line;
            bool known = false;
            for (const ServiceRun &s : runs)
                if (s.pkg == pkg && s.pid == pid_t(pid) && s.host == host && s.start <= t + 150000000LL &&
                    (s.stop < 0 || s.stop > t))
                    known = true;
            if (!known)
                return ::testing::AssertionFailure() << "an answer from no service running then: " << line << "\n"
                                                     << f_.history_text();
        }
    }
    // The changes against every member's database.
    std::vector<Change> changes;
    size_t acked = 0;
    for (const Commit &c : commits_) {
        Change ch{"/hist/c" + std::to_string(c.k), "v" + std::to_string(c.k),
                  slurp(c.out).find("commit 0 0\n") != std::string::npos};
        acked += ch.acked;
        changes.push_back(ch);
    }
    std::vector<std::map<std::string, std::string>> stored(size_t(f_.members()));
    std::vector<std::string> names;
    for (int i = 0; i < f_.members(); i++)
        names.push_back("node " + std::to_string(i + 1));
    bool readable = true;
    // A member that has just rejoined may still be taking the database
    // over; the files are compared once they agree or the wait ends.
    wait_until(60s, [&] {
        readable = true;
        for (int i = 0; i < f_.members(); i++) {
            bool ok = false;
            stored[size_t(i)] = stored_below(f_.c.hmconf(i) + "/hxclconfig", "/hist", &ok);
            readable = readable && ok;
        }
        for (size_t i = 1; i < stored.size(); i++)
            if (stored[i] != stored[0])
                return false;
        return readable;
    }, 500ms);
    if (!readable)
        return ::testing::AssertionFailure() << "a member's database file cannot be read";
    r = changes_agree(changes, stored, names);
    note("checked: %zu service runs, %zu of %zu asks answered, %zu of %zu changes acknowledged", runs.size(),
         answered, asked, acked, changes.size());
    if (r && acked == 0)
        return ::testing::AssertionFailure() << "no change was acknowledged: the commits did not reach the daemons";
    return r;
}

} // namespace

::testing::AssertionResult run_failover_history(const HistoryRun &run)
{
    printf("failover history: seed %u, %d faults, member timeout %d s\n", run.seed, run.faults, run.member_timeout);
    fflush(stdout);
    std::vector<FailoverPackage> pkgs = {{"P", 1, {0, 1, 2, 3}, 60}, {"Q", 2, {1, 2, 3, 0}, 61},
                                         {"R", 3, {2, 3, 0, 1}, 62}};
    for (FailoverPackage &p : pkgs)
        p.restarts = -1;
    FailoverCluster f(4, pkgs, run.member_timeout);
    auto r = f.start();
    if (!r)
        return r;
    for (size_t k = 0; k < pkgs.size(); k++)
        if (!f.wait_running_on(pkgs[k].name, int(k), {0, 1, 2, 3}, 120s))
            return ::testing::AssertionFailure() << pkgs[k].name << " did not start\n" << f.history_text();
    Schedule s(f, run.seed);
    r = s.run(run.faults);
    if (!r)
        f.c.dump_logs();
    return r;
}

} // namespace hmtest
