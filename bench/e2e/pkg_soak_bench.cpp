// No false failover under load: three harness nodes (FailoverCluster: the
// real hxcfgd, hxcored, hxprocd, hxlinkd and hxfiled on each, member
// timeout 3 s) run the demonstration's package P (its address and its
// service) while every core of the machine is busy (one CPU hog per core
// at ordinary priority) and node 1 writes a large file with fsync in a
// loop (dd conv=fsync, 256 MB a round, on the disk under /tmp), for
// HM_SOAK_SECONDS (600). It passes when nothing changed: no membership
// change after the first formation (no "nodes have formed a new cluster"
// line beyond the first of each node), no member seen unhealthy, and P's
// service the same process on the same node (no new start in the
// history), still answering the client at its address at the end.
//
// It prints the largest heartbeat gap each node saw, from its daemon's
// own record of when the last heartbeat of each member arrived (the
// membership log at level 5 lists it, in clock ticks, whenever the node
// checks its state): on the coordinator every member's heartbeats, on the
// other nodes the coordinator's (whose heartbeats drive their checks, so
// each arrival is listed); the gaps of the other members' heartbeats are
// printed too but only bound them from above. It also prints the longest
// time a daemon said it was unable to run ("hxcored was unable to run for
// the last ... seconds").
//
// Needs root; run by hand: build/bench/e2e_pkg_soak_bench
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_bin_dir.h"
#include "e2e/support/failover_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// The CPU hogs: one spinning child per core, ended (and reaped) with the
// guard, also when the run stops early.
class Hogs {
public:
    explicit Hogs(int n)
    {
        for (int i = 0; i < n; i++) {
            pid_t p = fork();
            if (p == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    __asm__ volatile("" ::: "memory");
            }
            if (p > 0)
                pids_.push_back(p);
        }
    }
    ~Hogs()
    {
        for (pid_t p : pids_)
            kill(p, SIGKILL);
        for (pid_t p : pids_)
            waitpid(p, nullptr, 0);
    }
    Hogs(const Hogs &) = delete;
    Hogs &operator=(const Hogs &) = delete;
    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// The largest gap (seconds) between the distinct arrival times the log
// lists for each member ("Member <id> align is ..., current_hb_time
// <hi>.<ticks>"), after the first formation. Ticks are clock ticks.
std::map<int, double> heartbeat_gaps(const std::string &log)
{
    const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    std::map<int, unsigned long> last;
    std::map<int, double> gap;
    size_t from = log.find("nodes have formed a new cluster");
    if (from == std::string::npos)
        return gap;
    std::istringstream in(log.substr(from));
    const std::string key = "Action - Member ";
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(key);
        size_t t = line.find("current_hb_time ");
        if (at == std::string::npos || t == std::string::npos)
            continue;
        int id = atoi(line.c_str() + at + key.size());
        unsigned long hi = 0, lo = 0;
        if (sscanf(line.c_str() + t + 16, "%lu.%lu", &hi, &lo) != 2 || hi != 0 || lo == 0)
            continue;
        auto it = last.find(id);
        if (it != last.end() && lo > it->second)
            gap[id] = std::max(gap[id], double(lo - it->second) * tick);
        last[id] = lo;
    }
    return gap;
}

// The longest "unable to run for the last X seconds" of the log.
double longest_stall(const std::string &log)
{
    double worst = 0;
    const std::string key = "hxcored was unable to run for the last ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
        worst = std::max(worst, atof(log.c_str() + at + key.size()));
    return worst;
}

void BM_PkgSoak(benchmark::State &state)
{
    hmbench::default_test_bin_dir();
    int seconds = getenv("HM_SOAK_SECONDS") ? atoi(getenv("HM_SOAK_SECONDS")) : 600;
    if (seconds < 10 || seconds > 24 * 3600)
        seconds = 600;
    for (auto _ : state) {
        hmtest::FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 50}}, 3);
        // The membership log at level 5 lists each member's last
        // heartbeat; set after the nodes' preparation, which sets level 2.
        for (int i = 0; i < 3; i++) {
            f.h.prepare(i);
            f.c.set_platform_var(i, "HXCORED_CLM_LOG_LEVEL", "5");
        }
        if (!f.start() || !f.wait_running_on("P", 0, {0, 1, 2}, 120s)) {
            state.SkipWithError("P did not start on node 1");
            return;
        }
        const auto run = hmtest::running_run(f.history(), "P");
        const size_t starts = f.history().size();
        const std::string formed = "nodes have formed a new cluster";
        std::vector<size_t> formations;
        for (int i = 0; i < 3; i++)
            formations.push_back(f.h.count_log(i, formed));

        const std::string big = f.c.node_dir(0) + "/big";
        pid_t writer = f.c.spawn(0,
                                 {"sh", "-c",
                                  "while :; do dd if=/dev/zero of=" + big +
                                      " bs=1M count=256 conv=fsync status=none; done"},
                                 "writer");
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        double answered_at_end = -1;
        {
            Hogs hogs(int(std::max(1L, cores)));
            printf("soak: %zu CPU hogs, node 1 writing %s with fsync, %d s\n", hogs.size(), big.c_str(), seconds);
            fflush(stdout);
            // The soak itself: the package and the membership are looked at
            // every few seconds, so that a change ends the run early.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            bool moved = false;
            while (!moved && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(5s);
                moved = f.history().size() != starts;
                for (int i = 0; i < 3; i++)
                    moved = moved || f.h.count_log(i, formed) != formations[size_t(i)];
            }
            answered_at_end = f.answered_by("P", 10s);
        }
        f.c.stop(writer);
        bool same = f.history().size() == starts && run && hmtest::service_alive(run->pid, "P");
        size_t changes = 0, unhealthy = 0;
        for (int i = 0; i < 3; i++) {
            changes += f.h.count_log(i, formed) - formations[size_t(i)];
            unhealthy += f.h.count_log(i, "seems unhealthy");
        }
        printf("membership changes %zu, members seen unhealthy %zu, package %s, answered at the end by node %d\n",
               changes, unhealthy, same ? "on node 1 with the same service" : "MOVED", int(answered_at_end) + 1);
        for (int i = 0; i < 3; i++) {
            const std::string log = f.h.log(i);
            printf("  node %d: largest heartbeat gap", i + 1);
            for (const auto &[id, g] : heartbeat_gaps(log))
                if (id != i + 1)
                    printf("  from node %d %.2f s", id, g);
            printf("; longest stall %.2f s\n", longest_stall(log));
        }
        fflush(stdout);
        if (changes != 0 || unhealthy != 0 || !same || answered_at_end != 0)
            state.SkipWithError("the soak saw a false failover");
        state.SetIterationTime(double(seconds));
    }
}

BENCHMARK(BM_PkgSoak)->Name("PkgSoak")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
