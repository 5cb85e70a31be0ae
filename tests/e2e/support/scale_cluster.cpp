#include "e2e/support/scale_cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <ratio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/fork_gate.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/linux/deadman_soft.h"

namespace hmtest {

namespace {

using Clock = std::chrono::steady_clock;

bool dependent(int i) { return i % 10 == 9; }
bool weighs(int i) { return i % 5 == 4; }

} // namespace

ScaleCluster::ScaleCluster(int members, int packages, int member_timeout_s, const std::string &prefix)
    // The product's named search time: every node's configuration daemon
    // asks the first member at once when the cluster starts, and at 64
    // members and 300 packages some of them waited past a test's short
    // search time for its answer.
    : k(members + 1, members, 3, prefix, 0, Cm2Ratios::product),
      members_(members), packages_(packages), member_timeout_s_(member_timeout_s)
{
    if (members < 1 || members > 64 || packages < 1 || packages > 300)
        throw std::invalid_argument("scale cluster: 1..64 members, 1..300 packages");
    k.set_heartbeat_bridges(2);
    TestCluster &c = k.c;
    for (int i = 0; i < members; i++) {
        // The daemons hxcored starts beside hxprocd, from where every
        // program of the nodes comes.
        for (const char *daemon : {"hxlinkd", "hxfiled"})
            if (symlink(bin(daemon).c_str(), (c.lbin(i) + "/" + daemon).c_str()) != 0)
                throw std::runtime_error(std::string("cannot link ") + daemon);
        c.set_platform_var(i, "HXLINKD_LOG_FILE", c.logdir(i) + "/hxlinkd.log");
        c.set_platform_var(i, "HXFILED_LOG_FILE", c.logdir(i) + "/hxfiled.log");
        // The package manager logs at the product's level: at level 1 each
        // member writes a line per package node for every reformation (some
        // 3,000 at 300 packages, each also offered to syslog), which on
        // one machine of 64 members is itself a second of work.
    }
    files_ = c.node_dir(0) + "/config";
    mkdir(files_.c_str(), 0755);
}

std::string ScaleCluster::package(int i) const
{
    char name[16];
    snprintf(name, sizeof name, "pkg%03d", i);
    return name;
}

std::string ScaleCluster::address(int i) const
{
    std::string s = k.c.subnet4(i % 2);
    return s.substr(0, s.rfind('.') + 1) + std::to_string(100 + i / 2);
}

std::vector<int> ScaleCluster::package_nodes(int i) const
{
    // A package that needs another starts where that one does. Its nodes
    // take turns between the two halves of the cluster (first, first +
    // half, first + 1, first + 1 + half, ...), so that either half can run
    // it and a lost node's packages go to the other half.
    const int first = (dependent(i) ? i - 1 : i) % members_;
    const int half = members_ / 2;
    std::vector<int> nodes;
    for (int k = 0; int(nodes.size()) < std::min(kNodesPerPackage, members_); k++) {
        const int n = (first + k / 2 + (k % 2) * half) % members_;
        if (std::find(nodes.begin(), nodes.end(), n) == nodes.end())
            nodes.push_back(n);
    }
    return nodes;
}

void ScaleCluster::write_files()
{
    std::vector<int> all_members;
    std::vector<std::string> capacity;
    for (int i = 0; i < members_; i++) {
        all_members.push_back(i);
        capacity.push_back("  CAPACITY_NAME slots\n  CAPACITY_VALUE 300\n");
    }
    const std::string keys = "NETWORK_POLLING_INTERVAL 2000000\nQS_HOST " + qs_address() +
                             "\nQS_POLLING_INTERVAL 120000000\n" + extra_cluster_keys;
    CmdNodes::put(files_ + "/cluster.ascii",
                  k.cluster_file("scale", all_members, keys, long(member_timeout_s_) * 1000000, capacity));
    for (int i = 0; i < packages_; i++) {
        std::string modules = "module_name hm/package_ip\nmodule_version 1\nmodule_name hm/service\nmodule_version 1\n";
        if (dependent(i))
            modules += "module_name hm/dependency\nmodule_version 1\n";
        if (weighs(i))
            modules += "module_name hm/weight\nmodule_version 1\n";
        // Started with the cluster.
        std::string text = k.package_file(package(i), package_nodes(i), modules);
        text.replace(text.find("auto_run no\n"), 12, "auto_run yes\n");
        text += "ip_subnet " + k.c.subnet4(i % 2) + "\nip_address " + address(i) + "\n";
        text += "service_name " + package(i) + "_svc\nservice_cmd \"" + service_cmd(package(i), address(i)) +
                "\"\nservice_restart none\n";
        if (dependent(i))
            text += "dependency_name needs_" + package(i - 1) + "\ndependency_condition " + package(i - 1) +
                    " = up\ndependency_location same_node\n";
        if (weighs(i))
            text += "weight_name slots\nweight_value 1\n";
        CmdNodes::put(package_file(i), text);
    }
}

std::string ScaleCluster::service_cmd(const std::string &name, const std::string &address) const
{
    return bin("tests/pkg_service") + " --history " + history_path() + " --package " + name + " --address " +
           address + " --port " + std::to_string(kPort);
}

std::vector<std::string> ScaleCluster::verify_argv() const
{
    std::vector<std::string> argv = {"hxverify", "-C", files_ + "/cluster.ascii"};
    for (int i = 0; i < packages_; i++) {
        argv.push_back("-P");
        argv.push_back(package_file(i));
    }
    return argv;
}

std::vector<std::string> ScaleCluster::deploy_argv() const
{
    std::vector<std::string> argv = verify_argv();
    argv[0] = "hxdeploy";
    argv.push_back("-f");
    return argv;
}

void ScaleCluster::start_quorum_server()
{
    if (qs_started_)
        return;
    // The server ends when its standard input does: a pipe held open by a
    // sleep of its process group (ended with it at tear-down).
    Ready up = k.c.spawn_ready(
        client(),
        {"/bin/sh", "-c", "sleep 7200 | exec \"$0\" --addr \"$1\" --on-eof serve", bin("tests/qs_test_server"),
         qs_address()},
        "qs", "READY", std::chrono::seconds(10));
    if (!up.ok)
        throw std::runtime_error("the quorum server did not come up: " + up.why);
    qs_started_ = true;
}

std::string ScaleCluster::deploy_and_start(std::chrono::milliseconds limit)
{
    start_quorum_server();
    CommandResult r = k.cmd_when_free(0, deploy_argv());
    if (r.status != 0)
        return "hxdeploy: status " + std::to_string(r.status) + "\n" + r.output;
    r = k.cmd(0, {"hxclusterup"});
    if (r.status != 0)
        return "hxclusterup: status " + std::to_string(r.status) + "\n" + r.output;
    if (!k.wait_formed(limit, members_))
        return "the members did not form";
    if (!wait_answered(all(), {}, limit))
        return "not every package answered";
    return "";
}

std::vector<int> ScaleCluster::all() const
{
    std::vector<int> v;
    for (int i = 0; i < packages_; i++)
        v.push_back(i);
    return v;
}

int ScaleCluster::node_of(const std::string &host) const
{
    for (int i = 0; i < members_; i++)
        if (k.c.hostname(i) == host)
            return i;
    return -1;
}

std::vector<ScaleCluster::FirstAnswer> ScaleCluster::ask(const std::vector<int> &which, const std::vector<int> &allowed,
                                                         std::chrono::milliseconds limit, int from, bool again)
{
    if (from < 0)
        from = client();
    const std::string out = k.c.root_dir() + "/answers." + std::to_string(from);
    std::vector<std::string> addrs, names;
    for (int p : which) {
        addrs.push_back(address(p));
        names.push_back(package(p));
    }
    // Every ask at once from a child inside the node: a connection per
    // address, one poll over all of them. Once, each address is asked one
    // time until its line came or the limit passed. Again, each is asked
    // over and over until a member of allowed answers it: an ask that has
    // not connected within kRetry is dropped for a fresh one at once (the
    // kernel would retry its SYN only after a second), and so is one
    // connected without its line within kLine (a member reset under it
    // sends no end); one that fails or is answered elsewhere is asked
    // again kPause later. The time is when the answer's line came in. The
    // results go to a file the test reads.
    constexpr auto kRetry = std::chrono::milliseconds(50), kLine = std::chrono::milliseconds(500),
                   kPause = std::chrono::milliseconds(10);
    const int rc = k.c.run_in_node(from, [&] {
        struct asking {
            int fd = -1;
            bool connected = false, done = false;
            Clock::time_point began, next;
            std::string got;
            FirstAnswer answer;
        };
        std::vector<asking> asks(addrs.size());
        auto drop = [&](asking &q, Clock::duration pause) {
            if (q.fd >= 0)
                close(q.fd);
            q.fd = -1;
            q.connected = false;
            q.got.clear();
            q.next = Clock::now() + pause;
            q.done = q.done || !again;
        };
        const auto end = Clock::now() + limit;
        for (;;) {
            const auto now = Clock::now();
            size_t left = 0;
            for (size_t a = 0; a < asks.size(); a++) {
                asking &q = asks[a];
                if (q.done)
                    continue;
                left++;
                if (q.fd >= 0 && (!again || now - q.began < (q.connected ? kLine : kRetry)))
                    continue;
                if (q.fd < 0 && now < q.next)
                    continue;
                if (q.fd >= 0)
                    drop(q, {});
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(kPort);
                if (inet_pton(AF_INET, addrs[a].c_str(), &sa.sin_addr) != 1)
                    return 2;
                q.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                q.began = now;
                if (q.fd < 0 || (connect(q.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 &&
                                 errno != EINPROGRESS))
                    drop(q, kPause);
            }
            if (left == 0 || now >= end)
                break;
            std::vector<pollfd> fds;
            std::vector<size_t> of;
            for (size_t a = 0; a < asks.size(); a++)
                if (asks[a].fd >= 0) {
                    fds.push_back({asks[a].fd, short(asks[a].connected ? POLLIN : POLLOUT), 0});
                    of.push_back(a);
                }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
            if (poll(fds.data(), fds.size(), again ? 10 : int(std::min<long long>(wait + 1, 1000))) < 0 &&
                errno != EINTR)
                return 3;
            for (size_t f = 0; f < fds.size(); f++) {
                asking &q = asks[of[f]];
                if (fds[f].revents == 0)
                    continue;
                if (!q.connected) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    if (getsockopt(q.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
                        drop(q, kPause);
                    else
                        q.connected = true;
                    continue;
                }
                char buf[256];
                const ssize_t got = read(q.fd, buf, sizeof buf);
                if (got > 0)
                    q.got.append(buf, size_t(got));
                const size_t nl = q.got.find('\n');
                if (got > 0 && nl == std::string::npos && q.got.size() <= 200)
                    continue;
                std::istringstream w(nl == std::string::npos ? std::string() : q.got.substr(0, nl));
                std::string pkg, host;
                const int node = w >> pkg >> host && pkg == names[of[f]] ? node_of(host) : -1;
                if (node >= 0 && (allowed.empty() || std::find(allowed.begin(), allowed.end(), node) != allowed.end())) {
                    q.answer = {node, Clock::now()};
                    q.done = true;
                }
                drop(q, kPause);
            }
        }
        std::ofstream f(out, std::ios::trunc);
        for (asking &q : asks) {
            drop(q, {});
            f << q.answer.node << " "
              << std::chrono::duration_cast<std::chrono::nanoseconds>(q.answer.at.time_since_epoch()).count() << "\n";
        }
        return f.flush() ? 0 : 1;
    }, limit + std::chrono::seconds(10));
    std::vector<FirstAnswer> first(which.size());
    if (rc != 0)
        return first;
    std::istringstream in(slurp(out));
    for (FirstAnswer &a : first) {
        long long ns = 0;
        if (!(in >> a.node >> ns))
            return std::vector<FirstAnswer>(which.size());
        a.at = Clock::time_point(std::chrono::nanoseconds(ns));
    }
    return first;
}

std::string ScaleCluster::line_from(const std::string &address, std::chrono::milliseconds limit, int from)
{
    if (from < 0)
        from = client();
    const std::string out = k.c.root_dir() + "/line." + std::to_string(from);
    unlink(out.c_str());
    const int rc = k.c.run_in_node(from, [&] {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
            return 2;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 3;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            char buf[256];
            ssize_t n;
            while (got.find('\n') == std::string::npos && got.size() <= 200 && (n = read(fd, buf, sizeof buf)) > 0)
                got.append(buf, size_t(n));
        }
        close(fd);
        std::ofstream f(out, std::ios::trunc);
        f << got.substr(0, got.find('\n'));
        return f.flush() ? 0 : 1;
    }, limit * 2 + std::chrono::seconds(10));
    return rc == 0 ? slurp(out) : "";
}

std::vector<int> ScaleCluster::answers(const std::vector<int> &which, std::chrono::milliseconds limit, int from)
{
    std::vector<int> by;
    for (const FirstAnswer &a : ask(which, {}, limit, from, false))
        by.push_back(a.node);
    return by;
}

std::vector<ScaleCluster::FirstAnswer> ScaleCluster::first_answers(const std::vector<int> &which,
                                                                   const std::vector<int> &allowed,
                                                                   std::chrono::milliseconds limit, int from)
{
    return ask(which, allowed, limit, from, true);
}

bool ScaleCluster::wait_answered(const std::vector<int> &which, const std::vector<int> &allowed,
                                 std::chrono::milliseconds limit, Clock::time_point *when, int from)
{
    const auto end = Clock::now() + limit;
    const std::vector<FirstAnswer> first = first_answers(which, allowed, limit, from);
    Clock::time_point last{};
    for (const FirstAnswer &a : first) {
        if (a.node < 0)
            return false;
        last = std::max(last, a.at);
    }
    // Then all of them at once, still from there.
    const bool still = wait_until(std::max(std::chrono::milliseconds(1000),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())),
                                  [&] {
        const std::vector<int> by = answers(which, std::chrono::milliseconds(300), from);
        for (int n : by)
            if (n < 0 || (!allowed.empty() && std::find(allowed.begin(), allowed.end(), n) == allowed.end()))
                return false;
        return true;
    }, std::chrono::milliseconds(10));
    if (still && when)
        *when = last;
    return still;
}

bool ScaleCluster::reset_done(int i) const
{
    const std::string raw = slurp(k.c.state_file(i));
    deadman_soft_state st{};
    if (deadman_soft_decode(reinterpret_cast<const uint8_t *>(raw.data()), uint32_t(raw.size()), &st) != 0)
        return false;
    return !(st.armed && st.owner_pid != 0 && kill(pid_t(st.owner_pid), 0) == 0);
}

std::string ScaleCluster::rejoin(int i, int members_after, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    };
    if (!wait_until(left(), [&] { return !running(i) && reset_done(i); }, std::chrono::milliseconds(50)))
        return "node " + std::to_string(i + 1) + " was not reset";
    std::ofstream(k.c.hmrun(i) + "/.hx_start_time", std::ios::trunc).close();
    const std::string formed = std::to_string(members_after) + " nodes have formed a new cluster";
    const size_t before = count_of(slurp(k.hxcored_log_path(i)), formed);
    CommandResult r;
    for (int tries = 0; tries < 20 && Clock::now() < end; tries++) {
        if (tries > 0)
            usleep(2000000);
        r = k.cmd(i, {"hxnodeup"}, "", left());
        if (r.status == 0 && k.wait_hxcored_log(i, formed, left(), before + 1))
            return "";
    }
    return "hxnodeup on node " + std::to_string(i + 1) + ": " + r.output;
}

PackageScan::PackageScan(ScaleCluster &s, std::chrono::milliseconds period) : s_(s), period_(period)
{
    for (int i = 0; i < s.members(); i++) {
        const std::string path = "/run/netns/" + s.k.c.netns(i);
        struct stat st{};
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &st) != 0)
            throw std::runtime_error("package scan: cannot open " + path);
        ns_fds_.push_back(fd);
        ns_inodes_.push_back(st.st_ino);
    }
    thread_ = std::thread([this] { run(); });
}

PackageScan::~PackageScan()
{
    stop();
    for (int fd : ns_fds_)
        close(fd);
}

void PackageScan::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::vector<std::string> PackageScan::overlaps() const
{
    std::lock_guard<std::mutex> g(m_);
    return overlaps_;
}

void PackageScan::run()
{
    std::map<std::string, int> pkg_of_addr;
    for (int p = 0; p < s_.packages(); p++)
        pkg_of_addr[s_.address(p)] = p;
    const std::string service = bin("tests/pkg_service");
    std::set<std::string> said;
    // This thread moves through the members' network namespaces; the rest
    // of the process stays where it is.
    while (!stop_) {
        const auto start = Clock::now();
        std::optional<ForkPass> pass(std::in_place); // a sweep allocates: the test's forks wait for it
        std::vector<std::vector<int>> addr_on(size_t(s_.packages())), svc_on(size_t(s_.packages()));
        for (size_t n = 0; n < ns_fds_.size(); n++) {
            ifaddrs *list = nullptr;
            if (setns(ns_fds_[n], CLONE_NEWNET) != 0 || getifaddrs(&list) != 0)
                continue;
            for (ifaddrs *a = list; a; a = a->ifa_next) {
                if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
                    continue;
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
                auto it = pkg_of_addr.find(text);
                if (it != pkg_of_addr.end())
                    addr_on[size_t(it->second)].push_back(int(n));
            }
            freeifaddrs(list);
        }
        // The services: every pkg_service process, placed by the network
        // namespace it lives in.
        if (DIR *d = opendir("/proc")) {
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] < '0' || e->d_name[0] > '9')
                    continue;
                const std::string dir = std::string("/proc/") + e->d_name;
                std::string cmd = slurp(dir + "/cmdline");
                if (cmd.compare(0, service.size() + 1, service + '\0') != 0)
                    continue;
                std::replace(cmd.begin(), cmd.end(), '\0', ' ');
                const size_t at = cmd.find(" --package ");
                struct stat st{};
                if (at == std::string::npos || stat((dir + "/ns/net").c_str(), &st) != 0)
                    continue;
                std::istringstream w(cmd.substr(at + 11));
                std::string pkg;
                w >> pkg;
                const auto node = std::find(ns_inodes_.begin(), ns_inodes_.end(), st.st_ino);
                if (node == ns_inodes_.end() || pkg.size() != 6 || pkg.compare(0, 3, "pkg") != 0)
                    continue;
                const int p = atoi(pkg.c_str() + 3);
                if (p >= 0 && p < s_.packages())
                    svc_on[size_t(p)].push_back(int(node - ns_inodes_.begin()));
            }
            closedir(d);
        }
        {
            std::lock_guard<std::mutex> g(m_);
            for (int p = 0; p < s_.packages(); p++)
                for (const auto &[kind, on] : {std::pair{"address", &addr_on[size_t(p)]},
                                               std::pair{"service", &svc_on[size_t(p)]}})
                    if (on->size() > 1) {
                        const std::string t = std::string(kind) + " " + s_.package(p) + " on " +
                                              s_.k.c.hostname((*on)[0]) + " and " + s_.k.c.hostname((*on)[1]);
                        if (said.insert(t).second)
                            overlaps_.push_back(t);
                    }
            longest_ms_ = std::max(longest_ms_,
                                   std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        sweeps_++;
        pass.reset();
        std::this_thread::sleep_until(start + period_);
    }
}

} // namespace hmtest
