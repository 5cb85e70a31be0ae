#include "e2e/support/node_scan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "e2e/support/harness.h"
#include "support/fork_gate.h"
#include "support/proc_stat.h"
#include "support/wait.h"

namespace hmtest {

int64_t realtime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {

constexpr int64_t kNever = INT64_MAX;

std::string stamp(int64_t ns)
{
    if (ns == kNever)
        return "(still)";
    char b[32];
    snprintf(b, sizeof b, "%lld.%06lld", (long long)(ns / 1000000000LL), (long long)(ns % 1000000000LL / 1000));
    return b;
}

// A small file read whole (a /proc or cgroup file) into *out; false when
// it cannot be opened or read.
bool read_small(const std::string &path, std::string *out)
{
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    bool ok = true;
    for (int rounds = 0; rounds < 64; rounds++) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out->append(buf, size_t(n));
    }
    close(fd);
    return ok;
}

// A NETLINK_ROUTE socket made in the network namespace of /run/netns/ns.
int socket_in(const std::string &ns)
{
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (setns(self, CLONE_NEWNET) != 0) {
            // This thread would stay in the node's namespace.
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    if (self >= 0)
        close(self);
    if (there >= 0)
        close(there);
    if (fd >= 0) {
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

// One rtnetlink dump of type (RTM_GETADDR or RTM_GETNEIGH) for IPv4 on fd;
// calls each(message) for every answer of the dump. False when the dump
// failed or did not end.
template <typename Each>
bool dump(int fd, uint16_t type, uint32_t seq, Each each)
{
    struct {
        nlmsghdr h;
        union {
            ifaddrmsg a;
            ndmsg n;
        } body;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(type == RTM_GETADDR ? sizeof(ifaddrmsg) : sizeof(ndmsg));
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    if (type == RTM_GETADDR)
        req.body.a.ifa_family = AF_INET;
    else
        req.body.n.ndm_family = AF_INET;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        return false;
    alignas(nlmsghdr) char buf[32768];
    // Bounded: a dump of a harness namespace is a few messages.
    for (int rounds = 0; rounds < 256; rounds++) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        unsigned left = unsigned(n);
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            each(h);
        }
    }
    return false;
}

std::string ipv4_text(const void *p)
{
    char b[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, p, b, sizeof b);
    return b;
}

// The IPv4 addresses the namespace of fd holds.
bool addresses_of(int fd, uint32_t seq, std::set<std::string> *out)
{
    return dump(fd, RTM_GETADDR, seq, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return;
        auto *ifa = static_cast<ifaddrmsg *>(NLMSG_DATA(h));
        int len = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *ifa));
        std::string local, address;
        for (rtattr *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (RTA_PAYLOAD(a) != 4)
                continue;
            if (a->rta_type == IFA_LOCAL)
                local = ipv4_text(RTA_DATA(a));
            else if (a->rta_type == IFA_ADDRESS)
                address = ipv4_text(RTA_DATA(a));
        }
        if (!local.empty() || !address.empty())
            out->insert(local.empty() ? address : local);
    });
}

// The namespace's complete IPv4 neighbour entries: address -> MAC.
bool neighbours_of(int fd, uint32_t seq, std::map<std::string, std::string> *out)
{
    return dump(fd, RTM_GETNEIGH, seq, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
            return;
        auto *nd = static_cast<ndmsg *>(NLMSG_DATA(h));
        if (!(nd->ndm_state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP)))
            return;
        int len = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *nd));
        std::string dst, mac;
        for (rtattr *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(nd) + NLMSG_ALIGN(sizeof *nd));
             RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4)
                dst = ipv4_text(RTA_DATA(a));
            else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
                const auto *m = static_cast<const unsigned char *>(RTA_DATA(a));
                char b[18];
                snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
                mac = b;
            }
        }
        if (!dst.empty() && !mac.empty())
            (*out)[dst] = mac;
    });
}

// Adds what a look saw to a series: a change when it differs from the
// last value (after the look before, prev_ns, no later than this one's
// end, end_ns).
void observe(ScanSeries &s, const std::string &value, int64_t prev_ns, int64_t end_ns)
{
    if (s.empty())
        s.push_back({0, end_ns, value});
    else if (s.back().value != value)
        s.push_back({prev_ns, end_ns, value});
}

std::string process_text(const ScanProcess &p)
{
    return "pid " + std::to_string(p.pid) + " (" + p.name + "), there after " + stamp(p.seen_lo_ns) +
           (p.gone_hi_ns < 0 ? std::string(", still running") : ", gone by " + stamp(p.gone_hi_ns));
}

std::string spans_text(const std::vector<ScanSpan> &v)
{
    std::string t;
    for (const ScanSpan &s : v)
        t += " [" + stamp(s.from_ns) + ", " + stamp(s.to_ns) + ")";
    return t;
}

bool meet(const ScanSpan &a, const ScanSpan &b) { return a.from_ns < b.to_ns && b.from_ns < a.to_ns; }

} // namespace

bool proc_state(pid_t pid, ProcState *out)
{
    const std::string stat = process_stat_line(pid);
    const std::string state = stat_field(stat, 3);
    if (state.empty())
        return false;
    ProcState p;
    p.name = stat_name(stat);
    p.running = !state_ended(state);
    p.parent = pid_t(atol(stat_field(stat, 4).c_str()));
    p.start = strtoull(stat_field(stat, 22).c_str(), nullptr, 10);
    *out = p;
    return true;
}

std::vector<ScanSpan> spans_of(const ScanSeries &s, const std::string &value)
{
    std::vector<ScanSpan> out;
    for (size_t k = 0; k < s.size(); k++)
        if (s[k].value == value)
            out.push_back({s[k].lo_ns, k + 1 < s.size() ? s[k + 1].hi_ns : kNever});
    return out;
}

std::string left_at(const ScanRecord &r, int node, int64_t at_ns)
{
    std::string t;
    auto procs = r.processes.find(node);
    if (procs != r.processes.end())
        for (const ScanProcess &p : procs->second)
            if (p.seen_lo_ns < at_ns && (p.gone_hi_ns < 0 || p.gone_hi_ns > at_ns))
                t += "  " + process_text(p) + "\n";
    for (const auto &[key, series] : r.addresses) {
        if (key.first != node)
            continue;
        for (const ScanSpan &s : spans_of(series, "1"))
            if (s.from_ns < at_ns && s.to_ns > at_ns)
                t += "  address " + key.second + " held in" + spans_text({s}) + "\n";
    }
    return t;
}

int64_t group_empty_after(const ScanRecord &r, int node, int64_t from_ns)
{
    auto g = r.groups.find(node);
    if (g == r.groups.end())
        return -1;
    for (const ScanSpan &s : spans_of(g->second, "1"))
        if (s.to_ns > from_ns)
            return s.to_ns;
    return -1;
}

::testing::AssertionResult address_on_one_node(const ScanRecord &r, const std::map<int, std::string> &names)
{
    std::map<std::string, std::vector<std::pair<int, ScanSpan>>> held;
    for (const auto &[key, series] : r.addresses)
        for (const ScanSpan &s : spans_of(series, "1"))
            held[key.second].push_back({key.first, s});
    std::string bad;
    auto name = [&](int n) {
        auto it = names.find(n);
        return it != names.end() ? it->second : "node index " + std::to_string(n);
    };
    for (const auto &[address, spans] : held)
        for (size_t a = 0; a < spans.size(); a++)
            for (size_t b = a + 1; b < spans.size(); b++)
                if (spans[a].first != spans[b].first && meet(spans[a].second, spans[b].second))
                    bad += "  " + address + " on " + name(spans[a].first) + spans_text({spans[a].second}) + " and on " +
                           name(spans[b].first) + spans_text({spans[b].second}) + "\n";
    if (bad.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "an address may have been on two nodes at once:\n" << bad << to_string(r);
}

::testing::AssertionResult neighbours_follow(const ScanRecord &r, const std::map<int, std::string> &macs)
{
    std::string bad;
    for (const auto &[address, series] : r.neighbours)
        for (const ScanChange &c : series) {
            if (c.value.empty())
                continue;
            int node = -1;
            for (const auto &[n, mac] : macs)
                if (mac == c.value)
                    node = n;
            const std::string when = " (changed in (" + stamp(c.lo_ns) + ", " + stamp(c.hi_ns) + "])";
            if (node < 0) {
                bad += "  " + address + " -> " + c.value + ", the MAC of no node" + when + "\n";
                continue;
            }
            bool had = false;
            auto it = r.addresses.find({node, address});
            if (it != r.addresses.end())
                for (const ScanSpan &s : spans_of(it->second, "1"))
                    had = had || (s.from_ns < c.hi_ns && s.to_ns > c.lo_ns);
            if (!had)
                bad += "  " + address + " -> " + c.value + " (node index " + std::to_string(node) +
                       "), which did not hold it then" + when + "\n";
        }
    if (bad.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the client's neighbour entries name a node without the address:\n"
                                         << bad << to_string(r);
}

std::string to_string(const ScanRecord &r)
{
    std::string t = "scan from " + stamp(r.first_look_ns) + " to " + stamp(r.last_look_ns) + ":\n";
    auto series = [&](const std::string &head, const ScanSeries &s) {
        t += "  " + head + ":";
        for (const ScanChange &c : s)
            t += " (" + stamp(c.lo_ns) + ", " + stamp(c.hi_ns) + "] " + (c.value.empty() ? "-" : c.value);
        t += "\n";
    };
    for (const auto &[node, s] : r.groups)
        series("node index " + std::to_string(node) + " reset group", s);
    for (const auto &[node, procs] : r.processes)
        for (const ScanProcess &p : procs)
            t += "    node index " + std::to_string(node) + ": " + process_text(p) + "\n";
    for (const auto &[key, s] : r.addresses)
        series("node index " + std::to_string(key.first) + " holds " + key.second, s);
    for (const auto &[address, s] : r.neighbours)
        series("client's neighbour " + address, s);
    return t;
}

NodeScan::NodeScan(const TestCluster &c, std::vector<int> nodes, std::vector<std::string> addresses, int client)
    : nodes_(std::move(nodes)), addresses_(std::move(addresses)), client_(client)
{
    for (int n : nodes_) {
        const std::string g = c.reset_group(n);
        group_procs_.push_back(g.empty() ? "" : g + "/cgroup.procs");
        int fd = -1;
        if (!addresses_.empty() && (fd = socket_in(c.netns(n))) < 0)
            throw std::runtime_error("node scan: no socket in the namespace of node " + std::to_string(n));
        addr_fds_.push_back(fd);
    }
    live_.resize(nodes_.size());
    group_last_.assign(nodes_.size(), 0);
    addr_last_.assign(nodes_.size(), 0);
    if (client_ >= 0 && !addresses_.empty() && (neigh_fd_ = socket_in(c.netns(client_))) < 0)
        throw std::runtime_error("node scan: no socket in the client's namespace");
    look();
    thread_ = std::thread([this] { run(); });
}

NodeScan::~NodeScan()
{
    stop();
    for (int fd : addr_fds_)
        if (fd >= 0)
            close(fd);
    if (neigh_fd_ >= 0)
        close(neigh_fd_);
}

void NodeScan::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

ScanRecord NodeScan::record() const
{
    std::lock_guard<std::mutex> l(mu_);
    return rec_;
}

bool NodeScan::looked_after(int64_t at_ns, std::chrono::milliseconds limit) const
{
    return wait_until(limit, [&] {
        std::lock_guard<std::mutex> l(mu_);
        return rec_.last_look_ns > at_ns;
    });
}

void NodeScan::run()
{
    // Real-time at the lowest priority: above every time-shared process
    // (a loaded machine's tests, builds, sanitized programs), which held a
    // time-shared scan off for 0.9 s on two cores and left the moment a
    // group emptied that uncertain; below the daemons the scan watches,
    // so it never delays them. Time sharing when refused.
    sched_param sp{};
    sp.sched_priority = sched_get_priority_min(SCHED_RR);
    pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
    // Bounded by the owner's life: it stops the thread before the cluster
    // goes.
    while (!stop_) {
        timespec d{0, long(std::chrono::nanoseconds(kScanPeriod).count())};
        nanosleep(&d, nullptr);
        ForkPass pass; // a look allocates: the test's forks wait for it
        look();
    }
}

namespace {

void looked(ScanLooks &l, int64_t begin)
{
    if (l.first_ns == 0)
        l.first_ns = begin;
    else
        l.longest_gap_ns = std::max(l.longest_gap_ns, begin - l.last_ns);
    l.last_ns = begin;
}

} // namespace

void NodeScan::look()
{
    const int64_t begin = realtime_ns();
    // What the look saw, all of it before the end stamp.
    struct Seen {
        bool group_ok = false;
        std::set<pid_t> listed;
        // Processes new to the record: pid, start, name, running.
        std::vector<std::tuple<pid_t, unsigned long long, std::string, bool>> fresh;
        std::vector<pid_t> ended;
        bool addr_ok = false;
        std::set<std::string> held;
    };
    std::vector<Seen> seen(nodes_.size());
    for (size_t k = 0; k < nodes_.size(); k++) {
        Seen &s = seen[k];
        std::string procs;
        s.group_ok = !group_procs_[k].empty() && read_small(group_procs_[k], &procs);
        if (s.group_ok) {
            std::istringstream in(procs);
            for (long p; in >> p;)
                s.listed.insert(pid_t(p));
            for (pid_t p : s.listed)
                if (!live_[k].count(p)) {
                    ProcState ps;
                    const bool running = proc_state(p, &ps) && ps.running;
                    s.fresh.emplace_back(p, ps.start, ps.name, running);
                }
            // A process no longer listed has ended, or left the group and
            // is followed on.
            for (const auto &[p, live] : live_[k]) {
                if (s.listed.count(p))
                    continue;
                ProcState ps;
                if (!proc_state(p, &ps) || !ps.running || ps.start != live.start)
                    s.ended.push_back(p);
            }
        }
        if (addr_fds_[k] >= 0)
            s.addr_ok = addresses_of(addr_fds_[k], ++seq_, &s.held);
    }
    std::map<std::string, std::string> neigh;
    const bool neigh_ok = neigh_fd_ >= 0 && neighbours_of(neigh_fd_, ++seq_, &neigh);
    const int64_t end = realtime_ns();

    std::lock_guard<std::mutex> l(mu_);
    for (size_t k = 0; k < nodes_.size(); k++) {
        const int node = nodes_[k];
        Seen &s = seen[k];
        if (s.group_ok) {
            std::vector<ScanProcess> &procs = rec_.processes[node];
            for (const auto &[p, start, name, running] : s.fresh) {
                ScanProcess sp;
                sp.pid = p;
                sp.start = start;
                sp.name = name;
                sp.seen_lo_ns = group_last_[k];
                if (running)
                    live_[k][p] = {procs.size(), start, begin};
                else {
                    sp.gone_lo_ns = group_last_[k];
                    sp.gone_hi_ns = end;
                }
                procs.push_back(sp);
            }
            for (pid_t p : s.ended) {
                const Live &live = live_[k].at(p);
                procs[live.index].gone_lo_ns = live.last_seen;
                procs[live.index].gone_hi_ns = end;
                live_[k].erase(p);
            }
            for (auto &[p, live] : live_[k])
                live.last_seen = begin;
            observe(rec_.groups[node], live_[k].empty() ? "0" : "1", group_last_[k], end);
            group_last_[k] = begin;
            looked(rec_.group_looks[node], begin);
        }
        if (s.addr_ok) {
            for (const std::string &a : addresses_)
                observe(rec_.addresses[{node, a}], s.held.count(a) ? "1" : "0", addr_last_[k], end);
            addr_last_[k] = begin;
            looked(rec_.address_looks[node], begin);
        }
    }
    if (neigh_ok) {
        for (const std::string &a : addresses_) {
            auto it = neigh.find(a);
            observe(rec_.neighbours[a], it == neigh.end() ? "" : it->second, neigh_last_, end);
        }
        neigh_last_ = begin;
        looked(rec_.neighbour_looks, begin);
    }
    if (rec_.first_look_ns == 0)
        rec_.first_look_ns = begin;
    rec_.last_look_ns = end;
}

} // namespace hmtest
