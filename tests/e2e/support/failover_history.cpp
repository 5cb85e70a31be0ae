#include "e2e/support/failover_history.h"

#include <poll.h>
#include <stdarg.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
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

// The client asks every package address this often, each ask bounded by it.
constexpr int kAskMs = 100;
// A package that moved is answered by its new node within this of its
// service's start there (an address added, a service started: well under
// a second on an idle machine).
constexpr int kMoveAnswerMs = 10000;
// A watcher of the run (the client's asks, the scan's looks) silent for
// longer than this did not watch it.
constexpr int kWatcherGapMs = 2000;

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
    Schedule(FailoverCluster &f, std::vector<PlannedFault> plan, int member_timeout, HistoryFacts *facts)
        : f_(f), plan_(std::move(plan)), facts_(facts), t0_(Clock::now()), next_commit_(Clock::now()),
          stopped_(size_t(f.members()), false), cut_(size_t(f.members()), false), t0_ns_(realtime_ns()),
          // A fault's consequences trail its end by a reformation or two:
          // a member continued or healed in time may still be evicted and
          // reset.
          end_grace_ns_((3LL * member_timeout + 2) * 1000000000LL)
    {
        note_daemons();
    }

    ::testing::AssertionResult run();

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
    // Every member back and formed into one cluster within limit: a node
    // whose daemon has ended (also one lost after a fault it lived
    // through, evicted and reset later) is started again as after a
    // reboot, as often as that happens.
    ::testing::AssertionResult whole_cluster(std::chrono::milliseconds limit, const std::string &when);
    // Every package runs, where every member's status entry says.
    bool packages_running();
    // The packages node i's services run now ("" none).
    std::string owned_by(int i) const;
    // Forgets the faults before the latest formation of all members.
    void since_last_full();
    // Keeps the members' daemons now among those the run has had.
    void note_daemons();
    // The watchers' asks files now, by package.
    std::map<std::string, std::string> asks() const;
    // Before a fault: every package runs and every move so far was
    // answered by its new node (each waited for at most until its bound;
    // the check judges what did not come).
    void await_answers();
    // Opens fault step's span (its start now) and closes it (its end now;
    // the ends it may cause).
    void open_span(int step);
    void close_span(bool lived);
    // Every end of a member's daemon that the run had, from the scan.
    ::testing::AssertionResult daemon_ends();
    // A member whose daemon has ended, started again once it was reset.
    ::testing::AssertionResult restart(int i);
    ::testing::AssertionResult fault(int step);
    ::testing::AssertionResult settle();
    ::testing::AssertionResult check();

    FailoverCluster &f_;
    std::vector<PlannedFault> plan_;
    HistoryFacts *facts_;
    Clock::time_point t0_, next_commit_;
    std::vector<bool> stopped_, cut_;
    std::vector<Commit> commits_;
    bool committing_ = true;
    int rr_ = 0;
    std::vector<pid_t> watchers_;
    std::vector<FaultEffect> since_full_;
    size_t full_formations_ = 0;
    long long t0_ns_ = 0;
    long long watch_from_ns_ = 0, watch_to_ns_ = 0;
    long long end_grace_ns_ = 0;
    std::vector<FaultSpan> spans_;
    // Every daemon of a member the run has had.
    struct Daemon {
        int node = -1;
        pid_t pid = 0;
        unsigned long long start = 0;
    };
    std::vector<Daemon> daemons_seen_;
    // Figures of the check.
    size_t ends_ = 0;
    long long slowest_answer_ns_ = 0;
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

std::string Schedule::owned_by(int i) const
{
    std::string pkgs;
    for (const FailoverPackage &p : f_.packages())
        if (f_.service_node(p.name) == i)
            pkgs += (pkgs.empty() ? "" : " ") + p.name;
    return pkgs;
}

void Schedule::since_last_full()
{
    const size_t n = f_.count_all(formed_any(f_.members()));
    if (n > full_formations_) {
        since_full_.clear();
        full_formations_ = n;
    }
}

void Schedule::note_daemons()
{
    for (int i = 0; i < f_.members(); i++) {
        const pid_t pid = f_.daemon(i);
        auto same = [&](const Daemon &d) { return d.node == i && d.pid == pid; };
        if (pid <= 1 || std::find_if(daemons_seen_.begin(), daemons_seen_.end(), same) != daemons_seen_.end())
            continue;
        // Its start time tells it from a later process of its pid (0 when
        // it has already ended: the pid alone then).
        ProcState ps;
        daemons_seen_.push_back({i, pid, proc_state(pid, &ps) ? ps.start : 0});
    }
}

std::map<std::string, std::string> Schedule::asks() const
{
    std::map<std::string, std::string> out;
    for (const FailoverPackage &p : f_.packages())
        out[p.name] = slurp(f_.c.root_dir() + "/asks-" + p.name);
    return out;
}

void Schedule::await_answers()
{
    const long long bound = kMoveAnswerMs * 1000000LL;
    wait_ticking(std::chrono::milliseconds(kMoveAnswerMs) + 30s, [&] {
        for (const FailoverPackage &p : f_.packages())
            if (f_.service_node(p.name) < 0)
                return false;
        const long long now = realtime_ns();
        for (const Move &m : moves_of(f_.history(), asks(), kAskMs + 50))
            if (m.answered_at < 0 && now < m.at + bound)
                return false;
        return true;
    }, 250ms);
}

void Schedule::open_span(int step)
{
    FaultSpan s;
    s.step = step;
    s.fault = plan_[size_t(step - 1)];
    s.from_ns = s.to_ns = realtime_ns();
    s.may_end = ends_expected(s.fault);
    spans_.push_back(s);
}

void Schedule::close_span(bool lived)
{
    FaultSpan &s = spans_.back();
    s.to_ns = realtime_ns();
    since_full_.push_back({s.fault, lived});
    // The health rule's pair: the second fault may end every member.
    if (s.fault.kind != PlannedFault::service && !lived && loss_of_all_explained(since_full_)) {
        s.may_end.clear();
        for (int i = 0; i < f_.members(); i++)
            s.may_end.push_back(i);
    }
}

::testing::AssertionResult Schedule::daemon_ends()
{
    if (!f_.scan().looked_after(realtime_ns(), 10s))
        return ::testing::AssertionFailure() << "the scan took no more looks";
    const ScanRecord r = f_.scan().record();
    std::vector<DaemonEnd> ends;
    std::string unseen;
    for (const auto &[node, pid, start] : daemons_seen_) {
        bool seen = false;
        auto procs = r.processes.find(node);
        // (Its name in the record is the one it had when the scan first saw
        // it, before its exec perhaps.)
        if (procs != r.processes.end())
            for (const ScanProcess &p : procs->second)
                if (p.pid == pid && (start == 0 || p.start == start)) {
                    seen = true;
                    if (p.gone_hi_ns >= 0)
                        ends.push_back({node, pid, p.gone_lo_ns, p.gone_hi_ns});
                }
        if (!seen)
            unseen += " node " + std::to_string(node + 1) + "'s pid " + std::to_string(pid);
    }
    if (!unseen.empty())
        return ::testing::AssertionFailure() << "the scan never saw these daemons in their nodes' groups:" << unseen;
    ends_ = ends.size();
    for (const DaemonEnd &e : ends)
        note("node %d's hxcored (pid %d) ended at %.2f s", e.node + 1, int(e.pid), double(e.hi_ns - t0_ns_) / 1e9);
    return ends_explained(spans_, ends, t0_ns_, end_grace_ns_);
}

::testing::AssertionResult Schedule::whole_cluster(std::chrono::milliseconds limit, const std::string &when)
{
    auto dead = [&] {
        for (int i = 0; i < f_.members(); i++)
            if (!alive(i))
                return true;
        return false;
    };
    const auto end = Clock::now() + limit;
    // Bounded: each round waits, and the rounds end with the limit.
    for (;;) {
        for (int i = 0; i < f_.members(); i++)
            if (!alive(i)) {
                auto r = restart(i);
                if (!r)
                    return r;
            }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms)
            return ::testing::AssertionFailure() << "the members did not form one cluster again " << when;
        if (wait_ticking(left, [&] { return dead() || members_formed(); }, 500ms) && !dead())
            return ::testing::AssertionSuccess();
    }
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
        note_daemons();
        if (r) {
            note("node %d: reset, started again with hxnodeup (hxcored pid %d)", i + 1, int(f_.daemon(i)));
            return r;
        }
        if (!none_alive())
            return r;
    }
    // Every member was lost: only the health rule's pair explains it.
    since_last_full();
    auto explained = loss_of_all_explained(since_full_);
    if (!explained)
        return explained;
    note("every member is down after a member silent and back, then another's loss: hxclusterup");
    if (facts_)
        facts_->losses_of_all++;
    auto r = f_.restart_cluster();
    note_daemons();
    if (r)
        note("the cluster started again");
    return r;
}

::testing::AssertionResult Schedule::fault(int step)
{
    const PlannedFault &pf = plan_[size_t(step - 1)];
    since_last_full();
    if (pf.kind == PlannedFault::service) {
        await_answers();
        open_span(step);
        const std::string &pkg = f_.packages()[size_t(pf.pkg)].name;
        std::vector<ServiceRun> runs = f_.history();
        auto r = running_run(runs, pkg);
        if (!r) {
            note("fault %d: no service of %s runs to kill", step, pkg.c_str());
            close_span(true);
            return ::testing::AssertionSuccess();
        }
        note("fault %d: kill -9 of %s's service (pid %d on node %d)", step, pkg.c_str(), int(r->pid),
             f_.node_of(r->host) + 1);
        kill(r->pid, SIGKILL);
        close_span(true);
        return ::testing::AssertionSuccess();
    }
    // A node is taken away only from a whole cluster: with four members,
    // losing one keeps the quorum.
    auto whole = whole_cluster(150s, "before fault " + std::to_string(step));
    if (!whole)
        return whole;
    await_answers();
    since_last_full();
    open_span(step);
    const int i = pf.node;
    const pid_t pid = f_.daemon(i);
    const std::string owns = owned_by(i);
    const std::string running = owns.empty() ? "it runs no package" : "it runs " + owns;
    switch (pf.kind) {
    case PlannedFault::kill:
        note("fault %d: kill -9 of node %d's hxcored (pid %d; %s)", step, i + 1, int(pid), running.c_str());
        f_.signal_daemon(i, SIGKILL);
        close_span(false);
        break;
    case PlannedFault::stop: {
        note("fault %d: SIGSTOP of node %d's hxcored (pid %d; %s) for %d ms", step, i + 1, int(pid),
             running.c_str(), pf.ms);
        stopped_[size_t(i)] = true;
        f_.signal_daemon(i, SIGSTOP);
        pause(std::chrono::milliseconds(pf.ms));
        f_.signal_daemon(i, SIGCONT);
        stopped_[size_t(i)] = false;
        const bool lived = alive(i);
        note("node %d: SIGCONT, its daemon %s", i + 1, lived ? "lives" : "has ended");
        if (facts_ && !owns.empty())
            facts_->owner_stops++;
        close_span(lived);
        break;
    }
    case PlannedFault::cut: {
        note("fault %d: node %d's %s veth down for %d ms (%s)", step, i + 1, pf.net == 0 ? "heartbeat" : "package",
             pf.ms, running.c_str());
        cut_[size_t(i)] = pf.net == FailoverCluster::kHeartbeatNet;
        f_.c.cut(i, pf.net, TestCluster::Cut::link_down);
        pause(std::chrono::milliseconds(pf.ms));
        f_.c.heal(i, pf.net);
        cut_[size_t(i)] = false;
        const bool lived = alive(i);
        note("node %d: veth up, its daemon %s", i + 1, lived ? "lives" : "has ended");
        if (facts_ && pf.net == FailoverCluster::kPackageNet)
            facts_->package_cuts++;
        close_span(lived);
        break;
    }
    default:
        note("fault %d: node %d restarted (its hxcored, pid %d, killed; %s)", step, i + 1, int(pid), running.c_str());
        f_.signal_daemon(i, SIGKILL);
        close_span(false);
        return restart(i);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Schedule::run()
{
    for (const FailoverPackage &p : f_.packages())
        watchers_.push_back(f_.c.spawn(f_.client(),
                                       {bin("tests/pkg_client"), "watch", f_.c.root_dir() + "/asks-" + p.name,
                                        "7200", std::to_string(kAskMs),
                                        f_.address(p.name) + ":" + std::to_string(FailoverCluster::kPort)},
                                       "watch-" + p.name));
    watch_from_ns_ = realtime_ns();
    for (int step = 1; step <= int(plan_.size()); step++) {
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
        pause(std::chrono::milliseconds(plan_[size_t(step - 1)].pause_ms));
    }
    auto r = settle();
    watch_to_ns_ = realtime_ns();
    for (pid_t w : watchers_)
        f_.c.stop(w);
    // An unexplained end first: what failed after it may be its doing.
    auto ends = daemon_ends();
    if (!ends)
        return r ? ends : ends << "\nand then: " << r.message();
    if (!r)
        return r;
    return check();
}

::testing::AssertionResult Schedule::settle()
{
    note("schedule ended: every node back");
    auto whole = whole_cluster(150s, "at the end");
    if (!whole)
        return whole;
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
    await_answers();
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
    // Every watcher recorded the run to its end: each of the client's
    // watchers (its final line written once stopped) and the scan's looks
    // at every part of the record.
    const std::map<std::string, std::string> asked_by = asks();
    std::vector<WatcherTrace> watchers;
    for (const auto &[pkg, text] : asked_by)
        watchers.push_back(asks_trace("the client's watcher of " + pkg + "'s address", text));
    // A look begun after the run's end: one that ended after a look that
    // ended after it.
    if (!f_.scan().looked_after(watch_to_ns_, 10s) || !f_.scan().looked_after(realtime_ns(), 10s))
        return ::testing::AssertionFailure() << "the scan took no look after the run";
    const ScanRecord scan = f_.scan().record();
    auto looks = [](const std::string &name, const ScanLooks *l) {
        WatcherTrace t;
        t.name = name;
        if (l != nullptr && l->first_ns > 0) {
            t.first_ns = l->first_ns;
            t.last_ns = l->last_ns;
            t.longest_gap_ns = l->longest_gap_ns;
        }
        return t;
    };
    auto in = [](const std::map<int, ScanLooks> &m, int i) {
        auto it = m.find(i);
        return it == m.end() ? nullptr : &it->second;
    };
    for (int i = 0; i < f_.members(); i++) {
        const std::string node = "node " + std::to_string(i + 1);
        watchers.push_back(looks("the scan of " + node + "'s reset group", in(scan.group_looks, i)));
        watchers.push_back(looks("the scan of " + node + "'s addresses", in(scan.address_looks, i)));
    }
    watchers.push_back(looks("the scan of the client's neighbour entries", &scan.neighbour_looks));
    auto r = watchers_ran(watchers, watch_from_ns_, watch_to_ns_, kWatcherGapMs * 1000000LL);
    if (!r)
        return r;
    r = no_overlap(runs);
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
    // The asks during the schedule: each package asked and answered, by a
    // service running then. An ask is bounded by kAskMs; the watcher may
    // read an answer that came in time a little later.
    size_t asked = 0, answered = 0;
    for (const auto &[pkg, text] : asked_by)
        for (const Ask &a : read_asks(text)) {
            asked++;
            answered += a.pkg != "-";
        }
    r = answers_from_running(runs, asked_by, kAskMs + 50);
    if (!r)
        return r << f_.history_text();
    // After every move of every package its new node answered, within the
    // bound and before the next fault.
    const std::vector<Move> moves = moves_of(runs, asked_by, kAskMs + 50);
    std::vector<long long> fault_starts;
    for (const FaultSpan &sp : spans_)
        fault_starts.push_back(sp.from_ns);
    r = moves_answered(moves, fault_starts, kMoveAnswerMs * 1000000LL);
    if (!r)
        return r << f_.history_text();
    for (const Move &m : moves)
        slowest_answer_ns_ = std::max(slowest_answer_ns_, m.answered_at - m.at);
    // The members' database files: once they agree (a member that has just
    // rejoined may still be taking the database over), the same byte for
    // byte, and the changes against them.
    std::vector<std::string> files, names;
    for (int i = 0; i < f_.members(); i++) {
        files.push_back(f_.c.hmconf(i) + "/hxclconfig");
        names.push_back("node " + std::to_string(i + 1));
    }
    wait_until(60s, [&] { return bool(same_bytes(files, names)); }, 500ms);
    r = same_bytes(files, names);
    if (!r)
        return r;
    std::vector<Change> changes;
    size_t outcomes[3] = {};
    for (const Commit &c : commits_) {
        Change ch{"/hist/c" + std::to_string(c.k), "v" + std::to_string(c.k), commit_outcome(slurp(c.out))};
        outcomes[int(ch.outcome)]++;
        changes.push_back(ch);
    }
    std::vector<std::map<std::string, std::string>> stored(size_t(f_.members()));
    for (int i = 0; i < f_.members(); i++) {
        bool ok = false;
        std::string why;
        stored[size_t(i)] = stored_below(files[size_t(i)], "/hist", &ok, &why);
        if (!ok)
            return ::testing::AssertionFailure() << "node " << i + 1 << "'s database file cannot be read: " << why;
    }
    r = changes_agree(changes, stored, names);
    note("checked: %zu service runs, %zu of %zu asks answered, %zu moves (the slowest answered %lld ms after "
         "it), %zu daemon ends explained, of %zu changes %zu committed, %zu failed, %zu without an answer",
         runs.size(), answered, asked, moves.size(), slowest_answer_ns_ / 1000000, ends_, changes.size(),
         outcomes[int(Outcome::committed)], outcomes[int(Outcome::failed)], outcomes[int(Outcome::no_answer)]);
    if (!r)
        return r;
    if (outcomes[int(Outcome::committed)] == 0)
        return ::testing::AssertionFailure() << "no change was committed: the commits did not reach the daemons";
    return f_.record_holds();
}

} // namespace

namespace {

const int kMembers = 4;
const std::vector<FailoverPackage> kPackages = {{"P", 1, {0, 1, 2, 3}, 60, 0, -1},
                                                {"Q", 2, {1, 2, 3, 0}, 61, 0, -1},
                                                {"R", 3, {2, 3, 0, 1}, 62, 0, -1}};

} // namespace

std::vector<PlannedFault> plan_of(const HistoryRun &run)
{
    const int members = kMembers, packages = int(kPackages.size());
    std::mt19937 gen(run.seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    std::vector<PlannedFault> plan;
    for (int step = 0; step < run.faults; step++) {
        PlannedFault f;
        f.kind = PlannedFault::Kind(uniform(PlannedFault::kill, PlannedFault::restart));
        if (f.kind == PlannedFault::service) {
            f.pkg = uniform(0, packages - 1);
        } else {
            f.node = uniform(0, members - 1);
            if (f.kind == PlannedFault::stop)
                f.ms = uniform(500, 5000);
            else if (f.kind == PlannedFault::cut) {
                f.net = uniform(0, 1);
                f.ms = uniform(1000, 6000);
            }
        }
        f.pause_ms = uniform(1000, 5000);
        plan.push_back(f);
    }
    return plan;
}

std::string to_string(const PlannedFault &f)
{
    const std::string node = "node " + std::to_string(f.node + 1);
    std::string t;
    switch (f.kind) {
    case PlannedFault::kill:
        t = "kill -9 of " + node + "'s hxcored";
        break;
    case PlannedFault::stop:
        t = "SIGSTOP of " + node + "'s hxcored, SIGCONT after " + std::to_string(f.ms) + " ms";
        break;
    case PlannedFault::cut:
        t = node + "'s " + (f.net == 0 ? "heartbeat" : "package") + " veth down for " + std::to_string(f.ms) + " ms";
        break;
    case PlannedFault::service:
        t = "kill -9 of " + kPackages.at(size_t(f.pkg)).name + "'s service";
        break;
    default:
        t = node + " restarted";
    }
    return t + ", then " + std::to_string(f.pause_ms) + " ms";
}

::testing::AssertionResult loss_of_all_explained(const std::vector<FaultEffect> &since_full)
{
    std::vector<FaultEffect> touching;
    for (const FaultEffect &e : since_full)
        if (e.fault.kind != PlannedFault::service &&
            !(e.fault.kind == PlannedFault::cut && e.fault.net == FailoverCluster::kPackageNet))
            touching.push_back(e);
    auto silent_back = [](const FaultEffect &e) {
        return e.lived && (e.fault.kind == PlannedFault::stop || e.fault.kind == PlannedFault::cut);
    };
    if (touching.size() == 2 && silent_back(touching[0]) && !touching[1].lived &&
        touching[1].fault.node != touching[0].fault.node)
        return ::testing::AssertionSuccess();
    std::string t;
    for (const FaultEffect &e : since_full)
        t += "  " + to_string(e.fault) + (e.lived ? " (its daemon lived)" : " (its daemon ended)") + "\n";
    return ::testing::AssertionFailure() << "every member was lost, and the faults since all of them last formed "
                                            "are not a member silent and back, then another's loss:\n"
                                         << (t.empty() ? "  (none)\n" : t);
}

std::vector<int> ends_expected(const PlannedFault &f)
{
    switch (f.kind) {
    case PlannedFault::kill:
    case PlannedFault::restart:
    case PlannedFault::stop:
        return {f.node};
    case PlannedFault::cut:
        if (f.net == FailoverCluster::kHeartbeatNet)
            return {f.node};
        return {};
    default:
        return {};
    }
}

::testing::AssertionResult ends_explained(const std::vector<FaultSpan> &spans, const std::vector<DaemonEnd> &ends,
                                          long long t0_ns, long long grace_ns)
{
    auto secs = [&](long long ns) {
        char b[32];
        snprintf(b, sizeof b, "%.2f s", double(ns - t0_ns) / 1e9);
        return std::string(b);
    };
    auto nodes = [](const std::vector<int> &v) {
        std::string t;
        for (int n : v)
            t += (t.empty() ? "node " : ", node ") + std::to_string(n + 1);
        return t.empty() ? std::string("none") : t;
    };
    std::string bad;
    for (const DaemonEnd &e : ends) {
        bool explained = false;
        const FaultSpan *in_force = nullptr;
        for (const FaultSpan &s : spans) {
            if (s.from_ns <= e.hi_ns && (in_force == nullptr || s.from_ns > in_force->from_ns))
                in_force = &s;
            const bool names = std::find(s.may_end.begin(), s.may_end.end(), e.node) != s.may_end.end();
            explained = explained || (names && s.from_ns <= e.hi_ns && e.lo_ns <= s.to_ns + grace_ns);
        }
        if (explained)
            continue;
        bad += "  node " + std::to_string(e.node + 1) + "'s hxcored (pid " + std::to_string(e.pid) + ") ended at " +
               secs(e.hi_ns) + " (after " + secs(e.lo_ns) + "); in force: ";
        if (in_force == nullptr)
            bad += "no fault yet\n";
        else
            bad += "fault " + std::to_string(in_force->step) + ", " + to_string(in_force->fault) + " (from " +
                   secs(in_force->from_ns) + " to " + secs(in_force->to_ns) + "; it may end " +
                   nodes(in_force->may_end) + ")\n";
    }
    if (bad.empty())
        return ::testing::AssertionSuccess();
    std::string all;
    for (const FaultSpan &s : spans)
        all += "  " + std::to_string(s.step) + ". " + to_string(s.fault) + ": " + secs(s.from_ns) + " to " +
               secs(s.to_ns) + ", may end " + nodes(s.may_end) + "\n";
    return ::testing::AssertionFailure() << "a member's daemon ended that no fault of the schedule explains (a fault "
                                            "explains the ends it may cause from its start to "
                                         << grace_ns / 1000000 << " ms after its end):\n"
                                         << bad << "the faults as they went:\n"
                                         << (all.empty() ? "  (none)\n" : all);
}

::testing::AssertionResult run_failover_history(const HistoryRun &run, HistoryFacts *facts)
{
    const std::vector<PlannedFault> plan = plan_of(run);
    printf("failover history: seed %u, %d faults, member timeout %d s; the schedule (P, Q and R first on nodes "
           "1-3):\n",
           run.seed, run.faults, run.member_timeout);
    for (size_t k = 0; k < plan.size(); k++)
        printf("  %2zu. %s\n", k + 1, to_string(plan[k]).c_str());
    fflush(stdout);
    FailoverCluster f(kMembers, kPackages, run.member_timeout);
    auto r = f.start();
    if (!r)
        return r;
    for (size_t k = 0; k < kPackages.size(); k++)
        if (!f.wait_running_on(kPackages[k].name, int(k), {0, 1, 2, 3}, 120s))
            return ::testing::AssertionFailure() << kPackages[k].name << " did not start\n" << f.history_text();
    Schedule s(f, plan, run.member_timeout, facts);
    r = s.run();
    if (!r)
        f.c.dump_logs();
    return r;
}

} // namespace hmtest
