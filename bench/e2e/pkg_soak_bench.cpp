// No false failover under load: three harness nodes (FailoverCluster: the
// real hxcfgd, hxcored, hxprocd, hxlinkd and hxfiled on each, the
// product's own membership ratios) run the demonstration's package P (its
// address and its service) for HM_SOAK_SECONDS (600) under one load:
//   0 cpu      one CPU hog per core at ordinary priority;
//   1 realtime real-time hogs (SCHED_RR) one priority below the daemons'
//              highest, one pinned to each core of the lower half; each
//              sleeps 5 ms in every 100 ms, the share the kernel's default
//              real-time throttling leaves to other tasks (this machine
//              throttles nothing), and the upper half of the cores stays
//              free;
// "core" is a core this program may run on (its affinity mask, as taskset
// sets it): the nodes' daemons inherit the mask, the hogs share it, and two
// soaks under disjoint masks load only their own cores.
//   2 fsync    a writer on node 1 that writes 256 MB with fsync in a loop
//              (dd conv=fsync) on the disk that holds the nodes' logs and
//              databases (the harness's directory under /tmp);
//   3 memory   a process that holds 80 % of the memory the machine has
//              available (MemAvailable) and touches every page of it every
//              few seconds, first in line for the OOM killer; it never
//              drives the machine there: whenever MemAvailable falls below
//              a floor (a tenth of what was available at the start, at
//              least 512 MB) while it runs, it gives back what is under
//              the floor and as much again, and the figures give its
//              least resident size (the kernel's count) from a minute in;
// at member timeouts of 3 s and 1 s (the second argument). Every load is
// a child of this program that ends at the soak's end, when this program
// ends, and on its own a minute after the soak's planned end, whatever
// happens.
//
// It passes when nothing changed: no membership change after the first
// formation (no "nodes have formed a new cluster" line beyond the first of
// each node), no member seen unhealthy, and P's service the same process on
// the same node (no new start in the history), still answering the client
// at its address at the end. It prints
//  - the largest gap between two heartbeats each node received from each
//    other node, from the node's own interface (a packet socket in its
//    namespace, kernel receive stamps): what the network delivered;
//  - the worst scheduling delay of each node's hxcored threads: the kernel
//    counts, per thread, the time it waited runnable for a processor
//    (/proc/<pid>/task/<tid>/schedstat); sampled every 5 ms, an interval in
//    which the thread got the processor once gives that one wait exactly,
//    one with several an upper bound of its longest (printed apart); and
//    the longest stretch one of them spent waiting on I/O (state D, seen by
//    the same looks) with the kernel's stack where it waited;
//  - the machine's load average at the start and the end.
//
// Needs root; run by hand on a quiet machine:
// build/bench/e2e_pkg_soak_bench [--benchmark_filter=PkgSoak/0/3]
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cm2/cm2.h"
#include "e2e/support/failover_cluster.h"
#include "gmsg/gmsg.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/msg/cl_msg_frame.h"

namespace {

using namespace std::chrono_literals;

enum Load { kCpu, kRealtime, kFsync, kMemory };
// The nodes' heartbeat port (their "ip_port").
constexpr int kHeartbeatPort = 5300;
const char *const kLoadNames[] = {"cpu", "realtime", "fsync", "memory"};

int64_t mono_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The load's processes: each forked child runs body until the deadline
// (CLOCK_MONOTONIC ns), ends with this program (PR_SET_PDEATHSIG), and is
// killed and reaped when the guard goes.
class Hogs {
public:
    Hogs() = default;
    ~Hogs()
    {
        for (pid_t p : pids_)
            kill(p, SIGKILL);
        for (pid_t p : pids_)
            waitpid(p, nullptr, 0);
    }
    Hogs(const Hogs &) = delete;
    Hogs &operator=(const Hogs &) = delete;
    void start(int64_t deadline, const std::function<void(int64_t)> &body)
    {
        const pid_t parent = getpid();
        pid_t p = fork();
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            body(deadline);
            _exit(0);
        }
        if (p > 0)
            pids_.push_back(p);
    }
    size_t size() const { return pids_.size(); }
    pid_t last() const { return pids_.empty() ? -1 : pids_.back(); }

private:
    std::vector<pid_t> pids_;
};

void spin_until(int64_t until)
{
    while (mono_ns() < until)
        __asm__ volatile("" ::: "memory");
}

void cpu_hog(int64_t deadline) { spin_until(deadline); }

void realtime_hog(int core, int prio, int64_t deadline)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_param sp{};
    sp.sched_priority = prio;
    if (sched_setaffinity(0, sizeof set, &set) != 0 || sched_setscheduler(0, SCHED_RR, &sp) != 0)
        _exit(1);
    while (mono_ns() < deadline) {
        spin_until(std::min<int64_t>(deadline, mono_ns() + 95000000));
        timespec pause{0, 5000000};
        nanosleep(&pause, nullptr);
    }
}

// The memory the machine has available now (MemAvailable), in bytes.
size_t mem_available()
{
    std::istringstream in(hmtest::slurp("/proc/meminfo"));
    for (std::string key; in >> key;) {
        size_t kb = 0;
        in >> kb;
        if (key == "MemAvailable:")
            return kb * 1024;
        std::string unit;
        std::getline(in, unit);
    }
    return 0;
}

// Holds `bytes` and touches them until the deadline; whenever MemAvailable
// falls below `floor`, the top of the block goes back to the kernel (what
// is missing under the floor and as much again), and it touches only what
// it kept.
void memory_hog(size_t bytes, size_t floor, int64_t deadline)
{
    if (FILE *f = fopen("/proc/self/oom_score_adj", "w")) {
        fputs("1000", f);
        fclose(f);
    }
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
        _exit(1);
    auto *p = static_cast<volatile unsigned char *>(m);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t held = bytes;
    auto give_back = [&] {
        const size_t avail = mem_available();
        if (avail >= floor || held == 0)
            return;
        const size_t drop = std::min(held, (floor - avail) * 2 / page * page + page);
        held -= drop;
        madvise(static_cast<unsigned char *>(m) + held, drop, MADV_DONTNEED);
    };
    for (unsigned pass = 1; mono_ns() < deadline; pass++) {
        for (size_t at = 0; at < held && mono_ns() < deadline; at += page) {
            p[at] = static_cast<unsigned char>(pass);
            // A look at the machine every 64 MB touched.
            if ((at & ((size_t(64) << 20) - 1)) == 0)
                give_back();
        }
        for (int k = 0; k < 50 && mono_ns() < deadline; k++) {
            give_back();
            timespec pause{0, 100000000};
            nanosleep(&pause, nullptr);
        }
    }
}

// The resident size of process pid (VmRSS), in bytes; 0 when unknown.
size_t resident_bytes(pid_t pid)
{
    std::istringstream in(hmtest::slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string key; in >> key;) {
        if (key == "VmRSS:") {
            size_t kb = 0;
            in >> kb;
            return kb * 1024;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return 0;
}

// The cores this program may run on (its affinity mask), lowest first.
std::vector<int> allowed_cores()
{
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set))
                out.push_back(c);
    return out;
}

std::string core_list(const std::vector<int> &cores)
{
    std::string t;
    for (int c : cores)
        t += (t.empty() ? "" : ",") + std::to_string(c);
    return t;
}

// The machine's load averages (1, 5 and 15 minutes).
std::string loadavg()
{
    std::istringstream in(hmtest::slurp("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The real-time priority of the thread whose /proc directory is task (0
// for a thread in time sharing).
int rt_priority(const std::string &task)
{
    const std::string stat = hmtest::slurp(task + "/stat");
    std::istringstream in(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
    std::string field;
    // Fields after the name: rt_priority is the 38th.
    for (int i = 1; i <= 38 && in >> field; i++)
        if (i == 38)
            return atoi(field.c_str());
    return 0;
}

// The largest gap between two heartbeats each node received from each
// other member: a packet socket on each node's heartbeat interface.
class HeartbeatGaps {
public:
    HeartbeatGaps(const hmtest::TestCluster &c, int nodes, const std::string &ifname)
    {
        for (int i = 0; i < nodes; i++)
            threads_.emplace_back([this, &c, i, ifname] { capture(c.netns(i), ifname, i); });
    }
    ~HeartbeatGaps() { stop(); }
    void stop()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }
    // From a moment on (CLOCK_REALTIME ns): the gaps before it do not count.
    void start_at(int64_t ns) { from_ = ns; }
    // node -> sender id -> largest gap in seconds; and whether every
    // capture ran.
    std::map<int, std::map<uint32_t, double>> gaps() const
    {
        std::lock_guard<std::mutex> l(mu_);
        return gaps_;
    }
    bool ok() const { return failed_ == 0; }

private:
    void capture(const std::string &ns, const std::string &ifname, int node)
    {
        int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // This thread stays in the node's namespace: it only captures.
        if (there < 0 || setns(there, CLONE_NEWNET) != 0) {
            failed_++;
            return;
        }
        close(there);
        int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        int on = 1;
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IP);
        ll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) {
            failed_++;
            if (fd >= 0)
                close(fd);
            return;
        }
        std::map<uint32_t, int64_t> last;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            unsigned char buf[2048];
            char control[256];
            sockaddr_ll from{};
            iovec iov{buf, sizeof buf};
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof from;
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd, &m, 0);
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            int64_t at = -1;
            for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm))
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    memcpy(&ts, CMSG_DATA(cm), sizeof ts);
                    at = int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
                }
            uint32_t sender = 0;
            if (at < 0 || !heartbeat(buf, size_t(n), &sender))
                continue;
            auto it = last.find(sender);
            if (it != last.end() && it->second >= from_) {
                std::lock_guard<std::mutex> l(mu_);
                double &g = gaps_[node][sender];
                g = std::max(g, double(at - it->second) / 1e9);
            }
            last[sender] = at;
        }
        close(fd);
    }
    // A heartbeat: an IPv4 UDP datagram to the membership's port holding
    // a group message of the membership's port, its sender's id in *sender.
    static bool heartbeat(const unsigned char *p, size_t n, uint32_t *sender)
    {
        if (n < sizeof(iphdr))
            return false;
        const auto *ip = reinterpret_cast<const iphdr *>(p);
        const size_t ihl = size_t(ip->ihl) * 4;
        if (ip->protocol != IPPROTO_UDP || ihl < sizeof(iphdr) || n < ihl + sizeof(udphdr))
            return false;
        const auto *udp = reinterpret_cast<const udphdr *>(p + ihl);
        const size_t at = ihl + sizeof(udphdr) + MSG_HDR_LEN;
        if (ntohs(udp->dest) != kHeartbeatPort || n < at + GMSG_HEADER_LEN)
            return false;
        gmsg_header h{};
        gmsg_header_decode(p + at, &h);
        *sender = h.sender_id;
        return h.op == REQUEST_OP && h.port == CM2_GMSG_PORT;
    }

    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> failed_{0};
    std::atomic<int64_t> from_{INT64_MAX};
    mutable std::mutex mu_;
    std::map<int, std::map<uint32_t, double>> gaps_;
};

// The worst scheduling delay of the threads of each node's hxcored, from
// the kernel's per-thread counts of time waited runnable.
class SchedDelays {
public:
    struct Worst {
        double exact_ms = 0;   // an interval with one run: that wait
        double bound_ms = 0;   // an interval with several: at most this
        std::string thread;    // of the exact worst: "comm/tid rt N"
        // The longest stretch a thread spent in uninterruptible sleep
        // (state D: waiting on I/O), from the first look that saw it there
        // to the first that did not, and where the kernel had it then.
        double blocked_ms = 0;
        std::string blocked_in; // "comm/tid: frame < frame < ..."
    };
    explicit SchedDelays(std::vector<pid_t> daemons) : daemons_(std::move(daemons))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~SchedDelays() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Worst> worst() const
    {
        std::lock_guard<std::mutex> l(mu_);
        return worst_;
    }

private:
    struct Seen {
        unsigned long long wait = 0, runs = 0;
        int64_t blocked_since = -1; // the look that first saw it in state D
        std::string blocked_in;
    };
    void run()
    {
        worst_.resize(daemons_.size());
        std::vector<std::map<pid_t, Seen>> seen(daemons_.size());
        int64_t listed = 0;
        std::vector<std::vector<pid_t>> tids(daemons_.size());
        while (!stop_) {
            if (mono_ns() - listed > 1000000000LL) {
                for (size_t k = 0; k < daemons_.size(); k++)
                    tids[k] = threads_of(daemons_[k]);
                listed = mono_ns();
            }
            for (size_t k = 0; k < daemons_.size(); k++)
                for (pid_t t : tids[k]) {
                    const std::string base = "/proc/" + std::to_string(daemons_[k]) + "/task/" + std::to_string(t);
                    unsigned long long on = 0, wait = 0, runs = 0;
                    if (sscanf(hmtest::slurp(base + "/schedstat").c_str(), "%llu %llu %llu", &on, &wait, &runs) != 3)
                        continue;
                    auto it = seen[k].find(t);
                    Seen now{wait, runs, -1, {}};
                    if (it != seen[k].end()) {
                        now.blocked_since = it->second.blocked_since;
                        now.blocked_in = it->second.blocked_in;
                    }
                    const int64_t at = mono_ns();
                    if (in_io_wait(base)) {
                        if (now.blocked_since < 0) {
                            now.blocked_since = at;
                            now.blocked_in = thread_name(base, t) + ": " + kernel_stack(base);
                        }
                    } else if (now.blocked_since >= 0) {
                        const double ms = double(at - now.blocked_since) / 1e6;
                        std::lock_guard<std::mutex> l(mu_);
                        Worst &w = worst_[k];
                        if (ms > w.blocked_ms) {
                            w.blocked_ms = ms;
                            w.blocked_in = now.blocked_in;
                        }
                        now.blocked_since = -1;
                        now.blocked_in.clear();
                    }
                    if (it != seen[k].end() && runs > it->second.runs) {
                        const double ms = double(wait - it->second.wait) / 1e6;
                        std::lock_guard<std::mutex> l(mu_);
                        Worst &w = worst_[k];
                        if (runs - it->second.runs == 1 && ms > w.exact_ms) {
                            w.exact_ms = ms;
                            w.thread = thread_name(base, t);
                        } else if (runs - it->second.runs > 1)
                            w.bound_ms = std::max(w.bound_ms, ms);
                    }
                    seen[k][t] = now;
                }
            timespec d{0, 5000000};
            nanosleep(&d, nullptr);
        }
    }
    static std::vector<pid_t> threads_of(pid_t pid)
    {
        std::vector<pid_t> out;
        DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
        if (!d)
            return out;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(pid_t(atoi(e->d_name)));
        closedir(d);
        return out;
    }
    // Whether the thread is in uninterruptible sleep now.
    static bool in_io_wait(const std::string &base)
    {
        const std::string stat = hmtest::slurp(base + "/stat");
        const size_t close_paren = stat.rfind(')');
        return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'D';
    }
    // The thread's kernel stack, innermost frame first, offsets left out
    // ("?" when it cannot be read).
    static std::string kernel_stack(const std::string &base)
    {
        std::istringstream in(hmtest::slurp(base + "/stack"));
        std::string out;
        int frames = 0;
        for (std::string line; frames < 8 && std::getline(in, line); frames++) {
            size_t b = line.find("] "), e = line.find('+');
            if (b == std::string::npos)
                continue;
            out += (out.empty() ? "" : " < ") + line.substr(b + 2, e == std::string::npos ? std::string::npos : e - b - 2);
        }
        return out.empty() ? "?" : out;
    }
    static std::string thread_name(const std::string &base, pid_t tid)
    {
        std::string comm = hmtest::slurp(base + "/comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        return comm + "/" + std::to_string(tid) + " rt " + std::to_string(rt_priority(base));
    }

    std::vector<pid_t> daemons_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Worst> worst_;
    std::thread thread_;
};

// The highest real-time priority among the threads of process pid (0
// when none runs real-time).
int top_rt_priority(pid_t pid)
{
    int top = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d)
        return 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            top = std::max(top, rt_priority(tasks + "/" + e->d_name));
    closedir(d);
    return top;
}

void BM_PkgSoak(benchmark::State &state)
{
    const Load load = Load(state.range(0));
    const int member_timeout = int(state.range(1));
    int seconds = getenv("HM_SOAK_SECONDS") ? atoi(getenv("HM_SOAK_SECONDS")) : 600;
    if (seconds < 10 || seconds > 24 * 3600)
        seconds = 600;
    for (auto _ : state) {
        hmtest::FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 50}}, member_timeout, "hxe2e-",
                                  hmtest::Cm2Ratios::product);
        HeartbeatGaps gaps(f.c, 3, f.c.ifname(hmtest::FailoverCluster::kHeartbeatNet));
        if (!f.start() || !f.wait_running_on("P", 0, {0, 1, 2}, 120s)) {
            state.SkipWithError("P did not start on node 1");
            return;
        }
        const auto run = hmtest::running_run(f.history(), "P");
        const size_t starts = f.history().size();
        const std::string formed = "nodes have formed a new cluster";
        std::vector<size_t> formations;
        std::vector<pid_t> daemons;
        for (int i = 0; i < 3; i++) {
            formations.push_back(f.h.count_log(i, formed));
            daemons.push_back(f.daemon(i));
        }
        const std::string before = loadavg();
        const std::vector<int> cores = allowed_cores();
        if (cores.empty()) {
            state.SkipWithError("the affinity mask cannot be read");
            return;
        }
        // A minute past the soak's planned end, every load ends by itself.
        const int64_t deadline = mono_ns() + int64_t(seconds + 60) * 1000000000LL;
        double answered_at_end = -1;
        std::string what;
        pid_t hog = -1;          // the memory hog
        size_t least_rss = SIZE_MAX; // its least resident size once it had touched its block
        {
            Hogs hogs;
            pid_t writer = -1;
            switch (load) {
            case kCpu:
                for (size_t k = 0; k < cores.size(); k++)
                    hogs.start(deadline, cpu_hog);
                what = std::to_string(hogs.size()) + " CPU hogs at ordinary priority on cores " + core_list(cores);
                break;
            case kRealtime: {
                const int prio = top_rt_priority(daemons[0]) - 1;
                if (prio < 1) {
                    state.SkipWithError("hxcored runs no real-time thread");
                    return;
                }
                const std::vector<int> half(cores.begin(), cores.begin() + std::max<size_t>(1, cores.size() / 2));
                for (int core : half)
                    hogs.start(deadline, [core, prio](int64_t d) { realtime_hog(core, prio, d); });
                what = std::to_string(hogs.size()) + " real-time hogs (SCHED_RR " + std::to_string(prio) +
                       ") on cores " + core_list(half) + " of " + core_list(cores);
                break;
            }
            case kFsync: {
                const std::string big = f.c.node_dir(0) + "/big";
                writer = f.c.spawn(0,
                                   {"sh", "-c",
                                    "end=$(( $(date +%s) + " + std::to_string(seconds + 60) +
                                        " )); while [ $(date +%s) -lt $end ]; do dd if=/dev/zero of=" + big +
                                        " bs=1M count=256 conv=fsync status=none; done; rm -f " + big},
                                   "writer");
                what = "node 1 writing " + big + " with fsync in a loop";
                break;
            }
            case kMemory: {
                const size_t avail = mem_available();
                const size_t bytes = avail / 10 * 8;
                const size_t floor = std::max<size_t>(size_t(512) << 20, avail / 10);
                hogs.start(deadline, [bytes, floor](int64_t d) { memory_hog(bytes, floor, d); });
                hog = hogs.last();
                what = "a process holding " + std::to_string(bytes >> 20) + " MB (80 % of MemAvailable " +
                       std::to_string(avail >> 20) + " MB), giving back below " + std::to_string(floor >> 20) +
                       " MB available";
                break;
            }
            }
            printf("soak %s, member timeout %d s, product ratios, %d s: %s; load average %s\n", kLoadNames[load],
                   member_timeout, seconds, what.c_str(), before.c_str());
            fflush(stdout);
            gaps.start_at(hmtest::realtime_ns());
            SchedDelays delays(daemons);
            // The soak itself: the package and the membership are looked at
            // every few seconds, so that a change ends the run early.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            bool moved = false;
            const auto touched = std::chrono::steady_clock::now() + 60s;
            while (!moved && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(5s);
                if (hog > 0 && std::chrono::steady_clock::now() > touched)
                    least_rss = std::min(least_rss, resident_bytes(hog));
                moved = f.history().size() != starts;
                for (int i = 0; i < 3; i++)
                    moved = moved || f.h.count_log(i, formed) != formations[size_t(i)];
            }
            delays.stop();
            answered_at_end = f.answered_by("P", 10s);
            if (writer > 0)
                f.c.stop(writer);
            size_t changes = 0, unhealthy = 0;
            for (int i = 0; i < 3; i++) {
                changes += f.h.count_log(i, formed) - formations[size_t(i)];
                unhealthy += f.h.count_log(i, "seems unhealthy");
            }
            const bool same = f.history().size() == starts && run && hmtest::service_alive(run->pid, "P");
            printf("  membership changes %zu, members seen unhealthy %zu, package %s, answered at the end by node "
                   "%d; load average at the end %s\n",
                   changes, unhealthy, same ? "on node 1 with the same service" : "MOVED", int(answered_at_end) + 1,
                   loadavg().c_str());
            gaps.stop();
            const auto g = gaps.gaps();
            const auto w = delays.worst();
            for (int i = 0; i < 3; i++) {
                printf("  node %d: largest heartbeat gap", i + 1);
                auto it = g.find(i);
                if (it != g.end())
                    for (const auto &[id, s] : it->second)
                        printf(" from node %u %.3f s,", id, s);
                printf(" worst scheduling delay of hxcored's threads %.2f ms (%s; intervals with several runs: at "
                       "most %.2f ms)\n",
                       w[size_t(i)].exact_ms, w[size_t(i)].thread.empty() ? "none waited" : w[size_t(i)].thread.c_str(),
                       w[size_t(i)].bound_ms);
                if (w[size_t(i)].blocked_ms > 0)
                    printf("    longest wait on I/O of a thread: %.0f ms (%s)\n", w[size_t(i)].blocked_ms,
                           w[size_t(i)].blocked_in.c_str());
            }
            if (hog > 0)
                printf("  the memory hog's least resident size from a minute in: %zu MB\n",
                       least_rss == SIZE_MAX ? size_t(0) : least_rss >> 20);
            fflush(stdout);
            if (!gaps.ok())
                state.SkipWithError("a heartbeat capture did not start");
            else if (changes != 0 || unhealthy != 0 || !same || answered_at_end != 0)
                state.SkipWithError("the soak saw a false failover");
        }
        state.SetIterationTime(double(seconds));
    }
}

BENCHMARK(BM_PkgSoak)
    ->Name("PkgSoak")
    ->ArgsProduct({{kCpu, kRealtime, kFsync, kMemory}, {3, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
