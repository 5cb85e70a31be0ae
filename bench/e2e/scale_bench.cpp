// A cluster of N real nodes (8, 16, 32, 64) with 300 failover packages,
// built as an administrator builds one (ScaleCluster: the real hxcfgd,
// hxcored, hxprocd, hxlinkd and hxfiled on every member; a cluster file and
// 300 package files, each package with a relocatable address and a service
// that answers there; a client namespace asking every address; a quorum
// server on the client). At the product's default ratios and a member
// timeout of 3 s (HM_BENCH_MEMBER_TIMEOUT changes it), it measures:
//   build    hxverify -C -P..., hxdeploy -C -P... -f, hxclusterup, and from
//            hxclusterup until every package answers the client;
//   idle     per member, over 10 s once formed: hxcored's processor time
//            per second (from its clock ticks, and exactly from its
//            threads' schedstat) and resident memory (median and max), and the
//            heartbeat traffic the members send (both networks);
//   commits  p50 and p99 of 1,000 one-object changes through cdb_client's
//            one connection on the first member (every member runs
//            hxfiled), with the database file's size, against the floor of
//            the same run: a datagram round trip between two members and
//            the flush of a small file (write, fdatasync, rename, directory
//            fsync) on the first member's file system, alone and in every
//            member's directory at once (the members share one disk here);
//   hxshow   hxshow, hxshow -v -p of one package and hxshow -v -l package
//            (every package) on the first member (median of 5);
//   faults   kill -9 of a member's hxcored (not the coordinator's), kill -9
//            of the coordinator's, SIGSTOP of a member's: from the fault
//            to the survivors' formation (the last survivor's line), and to
//            the moment the last package of the victim first answered from
//            a survivor (each asked again every 50 ms at the most until it
//            does); an independent scan (PackageScan) of every
//            member's addresses and services meanwhile, which must see no
//            package on two members. The victim comes back with hxnodeup
//            after each (not timed);
//   down     hxclusterdown -f of the whole cluster (its packages halted);
//            then hxclusterup again;
//   split    half the members cut off from the other half on both
//            heartbeat networks (the quorum server reachable from both):
//            which half runs on, that the other's daemons ended and their
//            safety timers reset them, and from the cut until every package
//            answers a member of the running half.
// Printed: one line per figure and the "Max reformation duration" (the
// quiescence time) the daemons work with, with the machine's load and free
// memory at the start; a failed step ends the case with its reason.
//
// HM_BENCH_PACKAGES changes the number of packages (300); HM_BENCH_HOLD_S
// holds the formed cluster that many seconds before the idle step (the
// first member's namespace printed), for a look at its daemons;
// HM_BENCH_HOLD_FAILED_S holds it after a command or a fault step that
// failed; HM_BENCH_LOG_DIR keeps every member's hxcored, hxprocd and
// hxlinkd logs after each fault there (<dir>/<N>.<fault>/);
// HM_BENCH_PERF_DIR keeps a perf profile of the package coordinator over
// each fault that spares it; HM_BENCH_FAULTS_ONLY ends the case after the
// faults; HM_BENCH_IDLE_ONLY ends it after the idle figures; HM_BENCH_STEPS
// names the steps that run after the build, a comma list of idle, commits,
// hxshow, kill, killcoord, sigstop, down, split (all of them when unset).
// A fault that fails is printed and ends the faults; down and split still
// run on the cluster started again, and the case is marked failed at its end.
// Needs root and about 5 GiB at 64 nodes; run by hand, one case at a time
// (each starts N + 1 namespaces and 5 daemons a member):
//   HM_TEST_BIN_DIR=build build/bench/e2e_scale_bench --benchmark_filter=Scale/64
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <ratio>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/run_stats.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/scale_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hmtest::ScaleCluster;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char *const bench_steps[] = {"idle", "commits", "hxshow", "kill", "killcoord", "sigstop", "down", "split"};

// Whether HM_BENCH_STEPS (a comma list) asks for a step; all when unset.
bool step_wanted(const char *name)
{
    const char *steps = getenv("HM_BENCH_STEPS");
    if (steps == nullptr)
        return true;
    std::stringstream list(steps);
    for (std::string item; std::getline(list, item, ',');)
        if (item == name)
            return true;
    return false;
}

// The first name of HM_BENCH_STEPS that is no step, or "".
std::string unknown_step()
{
    const char *steps = getenv("HM_BENCH_STEPS");
    std::stringstream list(steps != nullptr ? steps : "");
    for (std::string item; std::getline(list, item, ',');)
        if (std::find(std::begin(bench_steps), std::end(bench_steps), item) == std::end(bench_steps))
            return item.empty() ? "(empty)" : item;
    return "";
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// The quiescence time of node i's daemon (its first line with a value).
double quiescence(const ScaleCluster &s, int i)
{
    const std::string log = hmtest::slurp(s.k.hxcored_log_path(i)), key = "Max reformation duration is ";
    double q = -1;
    for (size_t at = log.find(key); at != std::string::npos && q <= 0; at = log.find(key, at + 1))
        q = atof(log.c_str() + at + key.size());
    return q;
}

// utime + stime of a process in clock ticks, -1 when unreadable.
long long cpu_ticks(pid_t pid)
{
    std::string stat = hmtest::slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream w(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int f = 3; f <= 15 && w >> field; f++) {
        if (f == 14)
            utime = atoll(field.c_str());
        if (f == 15)
            stime = atoll(field.c_str());
    }
    return utime + stime;
}

// Nanoseconds on a processor of all of a process's threads now (the sum of
// their schedstat), -1 when unreadable: the clock ticks of /proc/<pid>/stat
// count 10 ms at a time, a tenth of an idle member's second at 8 members.
long long cpu_ns(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    long long sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        sum += atoll(hmtest::slurp(dir + "/" + e->d_name + "/schedstat").c_str());
    }
    closedir(d);
    return sum;
}

// The network namespace of a process ("net:[<inode>]"), "" when unreadable.
std::string netns_of(pid_t pid)
{
    char ns[64] = {};
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), ns, sizeof ns - 1);
    return n > 0 ? std::string(ns, size_t(n)) : std::string();
}

// Every process named comm (its /proc comm), by its network namespace, in
// one pass over /proc: each member runs its own hxjournald.
std::map<std::string, pid_t> named_by_netns(const char *comm)
{
    std::map<std::string, pid_t> found;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d)) {
        const pid_t pid = atoi(e->d_name);
        if (pid > 0 && hmtest::slurp("/proc/" + std::to_string(pid) + "/comm") == std::string(comm) + "\n")
            found.emplace(netns_of(pid), pid);
    }
    closedir(d);
    return found;
}

long long rss_kib(pid_t pid)
{
    const std::string st = hmtest::slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = st.find("VmRSS:");
    return at == std::string::npos ? -1 : atoll(st.c_str() + at + 6);
}

// Bytes and packets member i has sent on both heartbeat networks.
std::pair<long long, long long> sent(ScaleCluster &s, int i)
{
    auto r = s.k.c.run(i, {"/bin/sh", "-c",
                           "cat /sys/class/net/eth0/statistics/tx_bytes /sys/class/net/eth1/statistics/tx_bytes "
                           "/sys/class/net/eth0/statistics/tx_packets /sys/class/net/eth1/statistics/tx_packets"});
    std::istringstream w(r.output);
    long long b0 = 0, b1 = 0, p0 = 0, p1 = 0;
    w >> b0 >> b1 >> p0 >> p1;
    return {b0 + b1, p0 + p1};
}

double median_of(std::vector<double> v) { return v.empty() ? -1 : hmbench::median(v); }

// p50 and p99 in ms of a cdb_client repeat's "us T" lines (n of them).
bool commit_figures(const std::string &out, int n, double *p50, double *p99)
{
    std::vector<double> us;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("us ", 0) == 0)
            us.push_back(atof(line.c_str() + 3));
    if (int(us.size()) != n || out.find("commit 0 0\n") == std::string::npos)
        return false;
    std::sort(us.begin(), us.end());
    *p50 = us[us.size() / 2] / 1000;
    *p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000;
    return true;
}

// The median datagram round trip (ms) from member a to member b: an echo
// inside b, 200 asks from inside a.
double round_trip_ms(ScaleCluster &s, int a, int b)
{
    const std::string out = s.k.c.root_dir() + "/rtt";
    const std::string addr = s.k.c.addr4(b);
    std::thread echo([&] {
        s.k.c.run_in_node(b, [&] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(5901);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
                return 1;
            for (int n = 0; n < 200; n++) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 3000) != 1)
                    break;
                char buf[64];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (got > 0)
                    sendto(fd, buf, size_t(got), 0, reinterpret_cast<sockaddr *>(&from), len);
            }
            close(fd);
            return 0;
        }, 30s);
    });
    usleep(300000);
    s.k.c.run_in_node(a, [&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(5901);
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        std::vector<double> ms;
        for (int n = 0; fd >= 0 && n < 200; n++) {
            const auto t = Clock::now();
            char buf[64] = "ping";
            sendto(fd, buf, 4, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) == 1 && recv(fd, buf, sizeof buf, 0) > 0)
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        std::ofstream(out, std::ios::trunc) << median_of(ms) << "\n";
        return 0;
    }, 30s);
    echo.join();
    return atof(hmtest::slurp(out).c_str());
}

// One safe replacement of a small file in dir (write, fdatasync, rename,
// directory fsync): its time in ms, -1 when a step failed.
double replace_small_file(const std::string &dir)
{
    const std::string path = dir + "/flush-probe", tmp = path + ".new";
    const std::string data(4096, 'x');
    const auto t = Clock::now();
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()) || fdatasync(fd) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    close(fd);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rename(tmp.c_str(), path.c_str()) != 0 || d < 0 || fsync(d) != 0) {
        if (d >= 0)
            close(d);
        return -1;
    }
    close(d);
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The median time (ms) of a small file's safe replacement in each of dirs
// at once (one thread each), the round's time its slowest: with one dir,
// one node's flush; with every member's, what the members' flushes of one
// commit cost together when they share this machine's one disk, as the
// harness's members do.
double small_flush_ms(const std::vector<std::string> &dirs)
{
    std::vector<double> ms;
    for (int n = 0; n < 30; n++) {
        std::vector<double> took(dirs.size(), -1);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < dirs.size(); i++)
            threads.emplace_back([&, i] { took[i] = replace_small_file(dirs[i]); });
        for (std::thread &t : threads)
            t.join();
        if (std::find_if(took.begin(), took.end(), [](double t) { return t < 0; }) != took.end())
            return -1;
        ms.push_back(*std::max_element(took.begin(), took.end()));
    }
    for (const std::string &dir : dirs)
        unlink((dir + "/flush-probe").c_str());
    return median_of(ms);
}

std::vector<int> running_members(ScaleCluster &s)
{
    std::vector<int> up;
    for (int i = 0; i < s.members(); i++)
        if (s.running(i))
            up.push_back(i);
    return up;
}

// The latest time (wall seconds) any of nodes logged what after its mark;
// -1 when one has not.
double last_time_of(ScaleCluster &s, const std::vector<int> &nodes, const std::vector<size_t> &mark,
                    const std::string &what)
{
    double last = -1;
    for (int n : nodes) {
        const double t = hmtest::first_time_of(hmtest::slurp(s.k.hxcored_log_path(n)), what, mark[size_t(n)]);
        if (t < 0)
            return -1;
        last = std::max(last, t);
    }
    return last;
}

std::vector<size_t> log_marks(ScaleCluster &s)
{
    std::vector<size_t> mark;
    for (int i = 0; i < s.members(); i++)
        mark.push_back(hmtest::slurp(s.k.hxcored_log_path(i)).size());
    return mark;
}

// The packages member n answers for now.
std::vector<int> packages_on(ScaleCluster &s, int n)
{
    const std::vector<int> all = s.all(), by = s.answers(all);
    std::vector<int> mine;
    for (size_t p = 0; p < by.size(); p++)
        if (by[p] == n)
            mine.push_back(all[p]);
    return mine;
}

// One fault of member victim (sig to its hxcored): "" or what failed.
std::string fault(ScaleCluster &s, int victim, int sig, const char *what)
{
    const int n = s.members();
    const std::vector<int> mine = packages_on(s, victim);
    std::vector<int> survivors;
    for (int i = 0; i < n; i++)
        if (i != victim)
            survivors.push_back(i);
    const std::vector<size_t> mark = log_marks(s);
    hmtest::PackageScan scan(s);
    const pid_t pid = s.daemon(victim);
    // HM_BENCH_PERF_DIR: a profile of the package coordinator (when it is
    // not the victim) from the fault until the victim's packages answer.
    pid_t perf = -1;
    hmtest::ClusterStatus st;
    if (const char *dir = getenv("HM_BENCH_PERF_DIR");
        dir != nullptr && hmtest::read_cluster_status(s.k.c, survivors[0], &st) && int(st.coordinator) - 1 != victim &&
        st.coordinator >= 1 && int(st.coordinator) <= n) {
        std::string tag = what;
        std::replace(tag.begin(), tag.end(), ' ', '_');
        const std::string out = std::string(dir) + "/perf." + std::to_string(n) + "." + tag,
                          target = std::to_string(s.daemon(int(st.coordinator) - 1));
        perf = fork();
        if (perf == 0) {
            execlp("perf", "perf", "record", "-q", "-F", "999", "-p", target.c_str(), "-o", out.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(300ms);
    }
    const auto t0 = Clock::now();
    const double wall0 = hmbench::now_wall();
    if (pid <= 1 || kill(pid, sig) != 0)
        return "no daemon to signal on node " + std::to_string(victim + 1);
    Clock::time_point answered;
    const bool all_answered = s.wait_answered(mine, survivors, 120s, &answered);
    if (perf > 0) {
        kill(perf, SIGINT);
        waitpid(perf, nullptr, 0);
    }
    if (!all_answered) {
        std::string now;
        const std::vector<int> by = s.answers(mine);
        for (size_t k = 0; k < mine.size(); k++)
            now += " " + s.package(mine[k]) + (by[k] < 0 ? " none" : " node " + std::to_string(by[k] + 1));
        return std::string(what) + ": the victim's packages did not all answer from the survivors; now:" + now;
    }
    const double t_answer = std::chrono::duration<double>(answered - t0).count();
    const std::string formed = std::to_string(n - 1) + " nodes have formed a new cluster";
    double t_formed = -1;
    hmtest::wait_until(30s, [&] { return (t_formed = last_time_of(s, survivors, mark, formed)) > 0; }, 50ms);
    // A little longer, for a late second owner.
    std::this_thread::sleep_for(1s);
    scan.stop();
    const double q = quiescence(s, survivors[0]);
    char formed_text[64] = "not by all survivors";
    if (t_formed > 0)
        snprintf(formed_text, sizeof formed_text, "%6.3f s (q%+.3f)", t_formed - wall0, t_formed - wall0 - q);
    printf("  %-28s node %2d (%zu packages): formed %s  last answer %6.3f s (q%+.3f)  quiescence q = %.2f s"
           "  scan %d sweeps (longest %.0f ms), overlaps %zu\n",
           what, victim + 1, mine.size(), formed_text, t_answer, t_answer - q, q, scan.sweeps(),
           scan.longest_sweep_ms(), scan.overlaps().size());
    for (const std::string &o : scan.overlaps())
        printf("    OVERLAP %s\n", o.c_str());
    fflush(stdout);
    if (const char *dir = getenv("HM_BENCH_LOG_DIR")) {
        // Each fault's logs, for a timeline of the failover: the daemons'
        // lines carry their times.
        std::string tag = what;
        std::replace(tag.begin(), tag.end(), ' ', '_');
        for (int i = 0; i < n; i++)
            for (const std::string &log : {s.k.hxcored_log_path(i), s.k.c.logdir(i) + "/hxprocd.log",
                                           s.k.c.logdir(i) + "/hxlinkd.log"})
                hmtest::run_command({"/bin/sh", "-c",
                                     "mkdir -p \"$1\" && cp \"$2\" \"$1/$(basename \"$2\").$3\" 2>/dev/null || true",
                                     "sh", std::string(dir) + "/" + std::to_string(n) + "." + tag, log,
                                     std::to_string(i + 1)});
    }
    if (t_formed < 0)
        return std::string(what) + ": the survivors did not log their formation";
    std::string back = s.rejoin(victim, n, 300s);
    if (!back.empty())
        return back;
    return s.wait_answered(s.all(), {}, 120s) ? "" : "after the rejoin not every package answers";
}

void BM_Scale(benchmark::State &state)
{
    const int n = int(state.range(0));
    const int member_timeout =
        getenv("HM_BENCH_MEMBER_TIMEOUT") ? std::max(1, atoi(getenv("HM_BENCH_MEMBER_TIMEOUT"))) : 3;
    if (const std::string bad = unknown_step(); !bad.empty()) {
        state.SkipWithError(("HM_BENCH_STEPS: no step " + bad).c_str());
        return;
    }
    for (auto _ : state) {
        printf("N=%d: load %s; %s\n", n, first_line(hmtest::slurp("/proc/loadavg")).c_str(),
               hmtest::run_command({"/bin/sh", "-c", "free -g | sed -n 2p"}).output.c_str());
        fflush(stdout);
        const auto t_setup = Clock::now();
        const int packages =
            getenv("HM_BENCH_PACKAGES") ? std::clamp(atoi(getenv("HM_BENCH_PACKAGES")), 1, 300) : 300;
        ScaleCluster s(n, packages, member_timeout);
        s.start_quorum_server();
        s.write_files();
        printf("  harness: %d namespaces ready in %.1f s\n", n + 1, since(t_setup));
        fflush(stdout);
        auto step = [&](const std::vector<std::string> &argv, const char *name, double *took) {
            const auto t = Clock::now();
            hmtest::CommandResult r = s.k.cmd(0, argv, "", 900s);
            *took = since(t);
            if (r.status != 0) {
                const std::string tail = r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
                if (getenv("HM_BENCH_HOLD_FAILED_S")) {
                    printf("  %s failed; holding: the harness is %s\n", name, s.k.c.root_dir().c_str());
                    fflush(stdout);
                    std::this_thread::sleep_for(
                        std::chrono::seconds(std::clamp(atoi(getenv("HM_BENCH_HOLD_FAILED_S")), 0, 3600)));
                }
                state.SkipWithError((std::string(name) + " failed: " + tail).c_str());
                return false;
            }
            return true;
        };
        double t_verify = 0, t_deploy = 0, t_up = 0;
        if (!step(s.verify_argv(), "hxverify", &t_verify) || !step(s.deploy_argv(), "hxdeploy", &t_deploy))
            return;
        const auto t_start = Clock::now();
        if (!step({"hxclusterup"}, "hxclusterup", &t_up))
            return;
        if (!s.wait_answered(s.all(), {}, 600s)) {
            state.SkipWithError("not every package answered");
            return;
        }
        const double t_all = since(t_start);
        printf("  hxverify -C -P x%d %.2f s  hxdeploy -C -P x%d %.2f s  hxclusterup %.2f s  every package "
               "answers %.2f s after hxclusterup began\n",
               packages, t_verify, packages, t_deploy, t_up, t_all);
        printf("  Max reformation duration is %.2f seconds\n", quiescence(s, 0));
        fflush(stdout);

        if (getenv("HM_BENCH_HOLD_S")) {
            printf("  holding: the first member is namespace %s\n", s.k.c.netns(0).c_str());
            fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(std::clamp(atoi(getenv("HM_BENCH_HOLD_S")), 0, 3600)));
        }
        if (step_wanted("idle")) {
            // Idle.
            std::this_thread::sleep_for(5s);
            std::vector<long long> cpu0(static_cast<size_t>(n)), cpu1(static_cast<size_t>(n));
            std::vector<long long> ns0(static_cast<size_t>(n)), ns1(static_cast<size_t>(n));
            std::vector<std::pair<long long, long long>> tx0(static_cast<size_t>(n)), tx1(static_cast<size_t>(n));
            // Each member's logging daemon, which gets the lines its hxcored logs.
            std::vector<pid_t> journald(static_cast<size_t>(n));
            std::vector<long long> jns0(static_cast<size_t>(n)), jns1(static_cast<size_t>(n));
            const std::map<std::string, pid_t> journalds = named_by_netns("hxjournald");
            for (int i = 0; i < n; i++) {
                const std::string ns = netns_of(s.daemon(i));
                auto at = ns.empty() ? journalds.end() : journalds.find(ns);
                journald[size_t(i)] = at != journalds.end() ? at->second : -1;
                jns0[size_t(i)] = journald[size_t(i)] > 0 ? cpu_ns(journald[size_t(i)]) : -1;
            }
            for (int i = 0; i < n; i++) {
                cpu0[size_t(i)] = cpu_ticks(s.daemon(i));
                ns0[size_t(i)] = cpu_ns(s.daemon(i));
                tx0[size_t(i)] = sent(s, i);
            }
            const auto t_idle = Clock::now();
            std::this_thread::sleep_for(10s);
            std::vector<double> cpu_ms, exact_ms, rss_mib;
            long long bytes = 0, packets = 0;
            for (int i = 0; i < n; i++) {
                cpu1[size_t(i)] = cpu_ticks(s.daemon(i));
                ns1[size_t(i)] = cpu_ns(s.daemon(i));
                tx1[size_t(i)] = sent(s, i);
            }
            for (int i = 0; i < n; i++)
                jns1[size_t(i)] = journald[size_t(i)] > 0 ? cpu_ns(journald[size_t(i)]) : -1;
            const double idle_s = since(t_idle);
            const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
            for (int i = 0; i < n; i++) {
                cpu_ms.push_back(double(cpu1[size_t(i)] - cpu0[size_t(i)]) * tick_ms / idle_s);
                if (ns0[size_t(i)] >= 0 && ns1[size_t(i)] >= ns0[size_t(i)])
                    exact_ms.push_back(double(ns1[size_t(i)] - ns0[size_t(i)]) / 1e6 / idle_s);
                rss_mib.push_back(double(rss_kib(s.daemon(i))) / 1024);
                bytes += tx1[size_t(i)].first - tx0[size_t(i)].first;
                packets += tx1[size_t(i)].second - tx0[size_t(i)].second;
            }
            std::vector<double> cpu_sorted = cpu_ms, rss_sorted = rss_mib;
            std::sort(cpu_sorted.begin(), cpu_sorted.end());
            std::sort(rss_sorted.begin(), rss_sorted.end());
            printf("  idle hxcored: cpu %.2f ms/s median, %.2f max; RSS %.1f MiB median, %.1f max; heartbeat traffic "
                   "%.0f packets/s, %.1f KiB/s (all members, both networks)\n",
                   median_of(cpu_ms), cpu_sorted.back(), median_of(rss_mib), rss_sorted.back(), double(packets) / idle_s,
                   double(bytes) / idle_s / 1024);
            std::vector<double> exact_sorted = exact_ms;
            std::sort(exact_sorted.begin(), exact_sorted.end());
            printf("  idle hxcored, its threads' time on a processor (schedstat): %.3f ms/s median, %.3f max\n",
                   median_of(exact_ms), exact_sorted.empty() ? -1.0 : exact_sorted.back());
            state.counters["idle_cpu_ms_per_s"] = median_of(exact_ms);
            std::vector<double> jms, jrss;
            for (int i = 0; i < n; i++) {
                if (jns0[size_t(i)] < 0 || jns1[size_t(i)] < jns0[size_t(i)])
                    continue;
                jms.push_back(double(jns1[size_t(i)] - jns0[size_t(i)]) / 1e6 / idle_s);
                jrss.push_back(double(rss_kib(journald[size_t(i)])) / 1024);
            }
            std::sort(jms.begin(), jms.end());
            printf("  idle hxjournald (%zu of %d members): %.3f ms/s median, %.3f max (schedstat); RSS %.1f MiB median\n",
                   jms.size(), n, median_of(jms), jms.empty() ? -1.0 : jms.back(), median_of(jrss));
            fflush(stdout);
        }
        if (getenv("HM_BENCH_IDLE_ONLY"))
            continue;

        if (step_wanted("commits")) {
            // Commits and the floor.
            hmtest::CommandResult r =
                s.k.c.run(0, {hmtest::bin("tests/cdb_client"), "commit", "create:/scale/obj=v0000000"}, 60s);
            double p50 = 0, p99 = 0;
            if (r.output.find("commit 0 0\n") == std::string::npos) {
                state.SkipWithError(("the first commit failed: " + r.output).c_str());
                return;
            }
            r = s.k.c.run(0, {hmtest::bin("tests/cdb_client"), "repeat", "1000", "/scale/obj"}, 600s);
            if (!commit_figures(r.output, 1000, &p50, &p99)) {
                state.SkipWithError(("the commits failed: " + r.output.substr(0, 2000)).c_str());
                return;
            }
            const long long db_bytes = (long long)s.k.db(0).size();
            std::vector<std::string> dirs;
            for (int i = 0; i < n; i++)
                dirs.push_back(s.k.c.hmconf(i));
            const double rtt = round_trip_ms(s, 0, 1 % n), flush = small_flush_ms({dirs[0]}),
                         flush_all = small_flush_ms(dirs);
            printf("  commits (database file %lld bytes, hxfiled on every member): p50 %.3f ms  p99 %.3f ms; floor: "
                   "round trip %.3f ms, small file flush %.3f ms (%d members' at once %.3f ms)\n",
                   db_bytes, p50, p99, rtt, flush, n, flush_all);
            state.counters["commit_p50_ms"] = p50;
            bool same = true;
            for (int i = 1; i < n; i++)
                same = same && s.k.db(i) == s.k.db(0);
            printf("  every member's database file %s\n", same ? "identical" : "DIFFERS");
            fflush(stdout);
        }

        if (step_wanted("hxshow")) {
            for (const auto &argv : {std::vector<std::string>{"hxshow"}, std::vector<std::string>{"hxshow", "-v", "-p", "pkg000"},
                                    std::vector<std::string>{"hxshow", "-v", "-l", "package"}}) {
                std::vector<double> took;
                size_t bytes_out = 0;
                for (int k = 0; k < 5; k++) {
                    const auto t = Clock::now();
                    hmtest::CommandResult o = s.k.cmd(0, argv, "", 120s);
                    took.push_back(since(t) * 1000);
                    bytes_out = o.output.size();
                    if (o.status != 0) {
                        state.SkipWithError(("hxshow failed: " + o.output.substr(0, 2000)).c_str());
                        return;
                    }
                }
                std::string words;
                for (const std::string &w : argv)
                    words += (words.empty() ? "" : " ") + w;
                printf("  %-26s median %.0f ms (output %zu bytes)\n", words.c_str(), median_of(took), bytes_out);
            }
            fflush(stdout);
        }

        // Faults, each at N members; the first that fails ends them.
        std::string faults_failed;
        hmtest::ClusterStatus st;
        if (!hmtest::read_cluster_status(s.k.c, 0, &st) || st.coordinator < 1 || int(st.coordinator) > n) {
            state.SkipWithError("no cluster status");
            return;
        }
        const int coordinator = int(st.coordinator) - 1;
        const int member = (coordinator + n / 2) % n;
        for (auto [victim, sig, name, what] :
             {std::tuple{member, SIGKILL, "kill", "kill -9 of a member"},
              std::tuple{coordinator, SIGKILL, "killcoord", "kill -9 of the coordinator"},
              std::tuple{(member + 1) % n == coordinator ? (member + 2) % n : (member + 1) % n, SIGSTOP, "sigstop",
                         "SIGSTOP of a member"}}) {
            if (!step_wanted(name) || !faults_failed.empty())
                continue;
            if (!hmtest::read_cluster_status(s.k.c, (victim + 1) % n, &st)) {
                faults_failed = std::string(what) + ": no cluster status";
                break;
            }
            if (std::string(name) == "killcoord")
                victim = int(st.coordinator) - 1;
            faults_failed = fault(s, victim, sig, what);
            if (!faults_failed.empty()) {
                printf("  %s FAILED: %s\n", what, faults_failed.c_str());
                fflush(stdout);
                if (getenv("HM_BENCH_HOLD_FAILED_S")) {
                    printf("  holding: the harness is %s\n", s.k.c.root_dir().c_str());
                    fflush(stdout);
                    std::this_thread::sleep_for(
                        std::chrono::seconds(std::clamp(atoi(getenv("HM_BENCH_HOLD_FAILED_S")), 0, 3600)));
                }
            }
        }

        if (getenv("HM_BENCH_FAULTS_ONLY") || (!step_wanted("down") && !step_wanted("split"))) {
            if (!faults_failed.empty())
                state.SkipWithError(faults_failed.c_str());
            continue;
        }
        // After a failed fault the cluster is started afresh, whether or not
        // the down step is measured.
        if (step_wanted("down") || !faults_failed.empty()) {
            double t_down = 0;
            if (!step({"hxclusterdown", "-f"}, "hxclusterdown -f", &t_down))
                return;
            if (step_wanted("down"))
                printf("  hxclusterdown -f %.2f s%s\n", t_down, faults_failed.empty() ? "" : " (after the failed fault)");
            fflush(stdout);
            for (int i = 0; i < n; i++)
                if (!hmtest::wait_until(120s, [&] { return !s.running(i) && s.reset_done(i); }, 50ms)) {
                    state.SkipWithError("a daemon did not end after hxclusterdown");
                    return;
                }
            if (!step_wanted("split")) {
                if (!faults_failed.empty())
                    state.SkipWithError(faults_failed.c_str());
                continue;
            }
            for (int i = 0; i < n; i++)
                std::ofstream(s.k.c.hmrun(i) + "/.hx_start_time", std::ios::trunc).close();
            if (!step({"hxclusterup"}, "hxclusterup", &t_up))
                return;
            if (!s.wait_answered(s.all(), {}, 600s)) {
                state.SkipWithError("not every package answered after the second hxclusterup");
                return;
            }
        }
        // The half split.
        std::vector<int> a, b;
        for (int i = 0; i < n; i++)
            (i < n / 2 ? a : b).push_back(i);
        const std::vector<size_t> mark = log_marks(s);
        hmtest::PackageScan scan(s);
        const auto t0 = Clock::now();
        const double wall0 = hmbench::now_wall();
        s.k.c.cut_set(a, 0);
        s.k.c.cut_set(a, 1);
        std::vector<int> winners;
        if (!hmtest::wait_until(180s, [&] {
                winners = running_members(s);
                return int(winners.size()) <= n / 2 + n % 2;
            }, 100ms) || winners.empty()) {
            state.SkipWithError("neither half ended, or both did");
            return;
        }
        const std::vector<int> &losers = winners == a ? b : a;
        const bool one_side = winners == a || winners == b;
        Clock::time_point answered;
        // Asked from inside the running half: the cut half has bridges of
        // its own, which the client is not on.
        bool all_answer = one_side && s.wait_answered(s.all(), winners, 180s, &answered, winners.front());
        const std::string formed = std::to_string(winners.size()) + " nodes have formed a new cluster";
        double t_formed = -1;
        hmtest::wait_until(30s, [&] { return (t_formed = last_time_of(s, winners, mark, formed)) > 0; }, 50ms);
        bool reset = true;
        for (int i : losers)
            reset = reset && hmtest::wait_until(60s, [&] { return s.reset_done(i); }, 50ms);
        scan.stop();
        printf("  split %zu | %zu: running half %s (nodes %d..%d), formed %.3f s, every package answers there %.3f "
               "s; the other half's daemons ended and %s; scan %d sweeps, overlaps %zu\n",
               a.size(), b.size(), one_side ? "one" : "MIXED", winners.front() + 1, winners.back() + 1,
               t_formed - wall0, all_answer ? std::chrono::duration<double>(answered - t0).count() : -1.0,
               reset ? "were reset" : "WERE NOT ALL RESET", scan.sweeps(), scan.overlaps().size());
        for (const std::string &o : scan.overlaps())
            printf("    OVERLAP %s\n", o.c_str());
        fflush(stdout);
        state.SetIterationTime(t_all);
        if (!one_side || !all_answer || !reset || !scan.overlaps().empty())
            state.SkipWithError("the split did not settle on one side");
        else if (!faults_failed.empty())
            state.SkipWithError(faults_failed.c_str());
    }
}

BENCHMARK(BM_Scale)->Name("Scale")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

} // namespace
