// Multi-node test harness; see harness.h.
#include "e2e/support/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/support/adf_tree.h"
#include "support/sanitizer_reports.h"
#include "support/text.h"
#include "utils/linux/deadman_soft.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace hmtest {
namespace {

// The largest cluster (64 members) and one more node, its client.
constexpr int kMaxNodes = 65;
constexpr int kMaxBridges = 4;
constexpr std::chrono::seconds kStopGrace{5};
constexpr int kGroupEmptyWaitMs = 5000;
// Debian's ident service, run on every node (scripts/setup installs it).
const char *const kIdentd = "/usr/sbin/oidentd";

std::atomic<int> cluster_seq{0};

using Clock = std::chrono::steady_clock;



// Waits for pid until the deadline; kills it when it runs over.
// Returns the exit status, or -1 when it was killed or died by a signal.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> v;
    for (auto &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

void must(const CommandResult &r, const std::vector<std::string> &argv)
{
    if (r.status != 0) {
        std::string cmd;
        for (auto &a : argv)
            cmd += a + " ";
        throw std::runtime_error("harness: '" + cmd + "' failed: " + r.output);
    }
}

void ip(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    must(run_command(argv), argv);
}

// Every mount point at or below dir in this mount namespace, deepest
// first (/proc/self/mounts escapes a blank in a path as \040).
std::vector<std::string> mounts_below(const std::string &dir)
{
    std::vector<std::string> out;
    std::istringstream in(slurp("/proc/self/mounts"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string dev, at;
        if (!(w >> dev >> at))
            continue;
        for (size_t k; (k = at.find("\\040")) != std::string::npos;)
            at.replace(k, 4, " ");
        if (at == dir || at.rfind(dir + "/", 0) == 0)
            out.push_back(at);
    }
    std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    return out;
}

// The nodes' run directories are memory file systems (see setup): they
// are let go before the tree goes, or rm would stop at them.
void remove_tree(const std::string &dir)
{
    if (dir.empty() || dir.rfind("/tmp/", 0) != 0)
        return;
    for (const std::string &m : mounts_below(dir))
        umount2(m.c_str(), MNT_DETACH);
    run_command({"rm", "-rf", "--one-file-system", dir});
}

// A node's run directory ($HMRUN) on a memory file system of its own, as
// a machine's /run is: what the node's daemons keep there (the safety
// timer's record, moved at every advance of the membership's safety time
// on its heartbeat thread) must never wait on the disk that holds the
// logs and databases.
void mount_run_dir(const std::string &dir)
{
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=256m") != 0)
        throw std::runtime_error("harness: cannot mount a memory file system on " + dir + ": " + strerror(errno));
}

// A machine root's run directory as its boot leaves it: the package's
// tmpfiles entry applied inside the root (the memory file system just
// mounted there starts empty, as /run does at every boot). A root
// without the entry (not made by the package) keeps it empty.
void boot_run_dir(const std::string &root)
{
    if (access((root + "/usr/lib/tmpfiles.d/hexmoor.conf").c_str(), F_OK) != 0)
        return;
    const std::vector<std::string> argv = {"systemd-tmpfiles", "--root=" + root, "--create", "hexmoor.conf"};
    must(run_command(argv), argv);
}

// Kills every process inside a network namespace, then deletes it.
void delete_netns(const std::string &ns)
{
    auto r = run_command({"ip", "netns", "pids", ns}, std::chrono::seconds(5));
    std::istringstream in(r.output);
    pid_t pid;
    while (in >> pid)
        kill(pid, SIGKILL);
    run_command({"ip", "netns", "delete", ns}, std::chrono::seconds(10));
}

// The entries of folder named prefix<pid>... whose pid is gone.
std::vector<std::string> entries_of_gone_owners(const char *folder, const std::string &prefix)
{
    std::vector<std::string> stale;
    DIR *d = opendir(folder);
    if (!d)
        return stale;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        pid_t owner = static_cast<pid_t>(atol(name.c_str() + prefix.size()));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    closedir(d);
    return stale;
}

// Removes test clusters whose owning process is gone (a crashed run): the
// namespaces first, which ends the nodes' processes, then the cluster's
// directory with the memory file systems mounted in it.
void sweep_leftovers(const std::string &prefix)
{
    for (auto &ns : entries_of_gone_owners("/run/netns", prefix))
        delete_netns(ns);
    for (auto &dir : entries_of_gone_owners("/tmp", prefix))
        remove_tree("/tmp/" + dir);
}

// The NAME=value lines of a platform file as (name, line), read as the
// system reads them: blanks removed wherever they stand, '#' to the end of
// the line a comment. Throws when the file cannot be read.
std::vector<std::pair<std::string, std::string>> platform_lines(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("harness: cannot read the platform file " + path);
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        std::string t;
        for (char ch : line) {
            if (ch == '#')
                break;
            if (ch != ' ' && ch != '\t')
                t += ch;
        }
        size_t eq = t.find('=');
        if (eq != std::string::npos && eq > 0)
            out.emplace_back(t.substr(0, eq), t);
    }
    return out;
}

// The value of the first line of name ("" without one).
std::string platform_value(const std::vector<std::pair<std::string, std::string>> &lines, const std::string &name)
{
    for (const auto &[n, line] : lines)
        if (n == name)
            return line.substr(n.size() + 1);
    return "";
}

// A directory of the installed platform file below root; throws when the
// file names none or a relative one.
std::string installed_dir(const std::string &root, const std::string &name)
{
    std::string dir = platform_value(platform_lines(root + "/etc/hxcluster.conf"), name);
    if (dir.empty() || dir[0] != '/')
        throw std::runtime_error("harness: the platform file of " + root + " names no directory " + name);
    return root + dir;
}

// Inside a node's fresh mount namespace, its /etc already the root's: the
// rest of the machine root. /usr is the root's, read-only (nothing of this
// machine's /usr is left: every program the node runs, and every library,
// is the root's); the root's log directory's parent (/var/log) gets the
// root's as its upper layer, so what the node logs lands in the root; the
// root's $HMCONF and /etc/services are bound at theirs in the node's /etc.
bool mount_machine_root(const std::string &root, const std::string &node_dir, const std::string &conf,
                        const std::string &log_parent)
{
    const std::string usr = root + "/usr";
    const std::string log = "lowerdir=" + log_parent + ",upperdir=" + root + log_parent + ",workdir=" + node_dir +
                            "/log-work";
    if (mount(usr.c_str(), "/usr", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(nullptr, "/usr", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
        mount("overlay", log_parent.c_str(), "overlay", 0, log.c_str()) != 0)
        return false;
    if (mkdir(conf.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    return mount((root + conf).c_str(), conf.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount((root + "/etc/services").c_str(), "/etc/services", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

std::string install_root()
{
    const char *d = getenv("HM_TEST_INSTALL_DIR");
    if (d == nullptr || d[0] != '/')
        throw std::runtime_error("harness: HM_TEST_INSTALL_DIR does not name the build's install (<build>/stage)");
    const std::string root = d;
    if (access((root + "/etc/hxcluster.conf").c_str(), R_OK) != 0)
        throw std::runtime_error("harness: no install in " + root + " (the target hm_stage makes it)");
    return root;
}

std::string installed_program(const std::string &name)
{
    const std::string root = install_root();
    for (const char *var : {"HMSBIN", "HMLBIN"}) {
        std::string path = installed_dir(root, var) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    throw std::runtime_error("harness: the install in " + root + " has no program " + name);
}

std::string program_path(const std::string &rel)
{
    if (rel.find('/') == std::string::npos)
        return installed_program(rel);
    const char *bin = getenv("HM_TEST_BIN_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/" + rel;
}

bool unreaped_child(pid_t pid)
{
    if (pid <= 1)
        return false;
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

CommandResult run_command(const std::vector<std::string> &argv, std::chrono::milliseconds limit)
{
    CommandResult res;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return res;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return res;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        auto v = c_argv(argv);
        execvp(v[0], v.data());
        _exit(127);
    }
    close(fds[1]);
    auto deadline = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got <= 0)
            break;
        res.output.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    res.status = wait_bounded(pid, std::max(left, std::chrono::milliseconds(1)));
    return res;
}

std::vector<std::string> as_user(const std::string &user, const std::vector<std::string> &argv,
                                 const std::string &group)
{
    std::vector<std::string> v = {"setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups", "--"};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
}

TestCluster::TestCluster(int nodes, int bridges, const std::string &prefix,
                         const std::vector<std::string> &machine_roots)
    : nodes_(nodes), bridges_(bridges), machine_roots_(machine_roots)
{
    if (nodes < 1 || nodes > kMaxNodes || bridges < 1 || bridges > kMaxBridges ||
        machine_roots.size() > size_t(nodes))
        throw std::invalid_argument("harness: bad node or bridge count");
    for (const std::string &r : machine_roots)
        if (r.size() < 2 || r[0] != '/' || r.back() == '/' || r.find_first_of(":,") != std::string::npos)
            throw std::invalid_argument("harness: a machine root must be an absolute path without ':' or ','");
    int seq = cluster_seq++;
    run_tag_ = (getpid() * 7 + seq) % 250 + 1;
    if (prefix.empty() || prefix.size() > 8 || prefix.find('/') != std::string::npos)
        throw std::invalid_argument("harness: bad name prefix");
    base_prefix_ = prefix;
    prefix_ = prefix + std::to_string(getpid()) + "-" + std::to_string(seq);
    switch_ns_ = prefix_ + "-sw";
    root_dir_ = "/tmp/" + prefix_;
    sweep_leftovers(prefix);
    try {
        setup();
    } catch (...) {
        teardown();
        throw;
    }
}

TestCluster::~TestCluster()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info && info->result() && info->result()->Failed())
        dump_logs();
    teardown();
}

std::string TestCluster::hostname(int node) const
{
    return "node" + std::to_string(node) + "-" + std::to_string(run_tag_);
}

std::string TestCluster::ifname(int bridge) const { return "eth" + std::to_string(bridge); }

std::string TestCluster::subnet4(int bridge) const
{
    return "10." + std::to_string(200 + bridge) + "." + std::to_string(run_tag_) + ".0";
}

std::string TestCluster::addr4(int node, int bridge) const
{
    return "10." + std::to_string(200 + bridge) + "." + std::to_string(run_tag_) + "." +
           std::to_string(node + 1);
}

std::string TestCluster::addr6(int node, int bridge) const
{
    char buf[64];
    snprintf(buf, sizeof buf, "fd00:%x:%x::%x", 200 + bridge, run_tag_, node + 1);
    return buf;
}

std::string TestCluster::node_dir(int node) const
{
    return root_dir_ + "/node" + std::to_string(node);
}

std::string TestCluster::machine_root(int node) const
{
    return size_t(node) < machine_roots_.size() ? machine_roots_[size_t(node)] : "";
}

std::string TestCluster::port(int node, int bridge) const
{
    return "p" + std::to_string(node) + "b" + std::to_string(bridge);
}

void TestCluster::setup()
{
    // A directory of this name can only be left by a crashed run whose pid
    // was ours: its logs would be read as this run's.
    remove_tree(root_dir_);
    mkdir(root_dir_.c_str(), 0755);
    ip({"netns", "add", switch_ns_});
    for (int b = 0; b < bridges_; b++) {
        std::string br = "br" + std::to_string(b);
        ip({"-n", switch_ns_, "link", "add", br, "type", "bridge"});
        ip({"-n", switch_ns_, "link", "set", br, "up"});
    }
    vars_.resize(nodes_);
    for (int n = 0; n < nodes_; n++) {
        std::string ns = prefix_ + "-n" + std::to_string(n);
        node_ns_.push_back(ns);
        ip({"netns", "add", ns});
        // No duplicate-address detection: addresses are usable at once.
        must(run_command({"ip", "netns", "exec", ns, "sysctl", "-qw",
                          "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"}),
             {"sysctl"});
        ip({"-n", ns, "link", "set", "lo", "up"});
        for (int b = 0; b < bridges_; b++) {
            ip({"link", "add", ifname(b), "netns", ns, "type", "veth", "peer", "name", port(n, b),
                "netns", switch_ns_});
            ip({"-n", switch_ns_, "link", "set", port(n, b), "master", "br" + std::to_string(b)});
            ip({"-n", switch_ns_, "link", "set", port(n, b), "up"});
            ip({"-n", ns, "addr", "add", addr4(n, b) + "/24", "brd", "+", "dev", ifname(b)});
            ip({"-n", ns, "addr", "add", addr6(n, b) + "/64", "dev", ifname(b), "nodad"});
            ip({"-n", ns, "link", "set", ifname(b), "up"});
        }
        std::string dir = node_dir(n);
        const std::string root = machine_root(n);
        // What the node keeps of its installed platform file: never the
        // safety timer's machine choice (see write_platform_file).
        base_vars_.emplace_back();
        auto keep = [&](const std::string &file, const std::string &machine_log) {
            for (auto &[name, line] : platform_lines(file)) {
                const std::string value = line.substr(name.size() + 1);
                if (name == DEADMAN_SOFT_EXPIRY_VAR ||
                    (!machine_log.empty() && (value == machine_log || value.rfind(machine_log + "/", 0) == 0)))
                    continue;
                base_vars_.back().emplace_back(name, line);
            }
        };
        std::string conf_in_node, log_parent, inst;
        if (root.empty()) {
            // The build's install, shared: the node's own directories
            // replace the installed ones, and the lines naming this
            // machine's log directory (a daemon's log file) are left out,
            // so a daemon logs where the test says or to its output.
            inst = install_root();
            conf_dirs_.push_back(dir + "/conf");
            run_dirs_.push_back(dir + "/run");
            log_dirs_.push_back(dir + "/log");
            lbin_dirs_.push_back(dir + "/lbin");
            for (auto sub : {"", "/conf", "/run", "/log", "/lbin", "/etc-upper", "/etc-work"})
                mkdir((dir + sub).c_str(), 0755);
            mount_run_dir(hmrun(n));
            const std::string machine_log = installed_dir(inst, "HMLOG").substr(inst.size());
            keep(inst + "/etc/hxcluster.conf", machine_log);
            vars_[n]["HMCONF"] = hmconf(n);
            vars_[n]["HMRUN"] = hmrun(n);
            vars_[n]["HMLOG"] = logdir(n);
            vars_[n]["HMLBIN"] = lbin(n);
            vars_[n]["HMSBIN"] = installed_dir(inst, "HMSBIN");
            vars_[n]["HMLIB"] = installed_dir(inst, "HMLIB");
            if (!install_hxprocd(lbin(n)) || !install_agents(lbin(n)))
                throw std::runtime_error("harness: cannot link the daemons into " + lbin(n));
            const std::string conf = installed_dir(inst, "HMCONF");
            install_modules(conf + "/modules", hmconf(n) + "/modules");
            install_modules(conf + "/scripts", hmconf(n) + "/scripts", 0755);
            // A copy: a test may write known commands of its own.
            std::error_code copied;
            std::filesystem::copy_file(conf + "/hxknowncmds", hmconf(n) + "/hxknowncmds",
                                       std::filesystem::copy_options::overwrite_existing, copied);
            if (copied)
                throw std::runtime_error("harness: cannot copy " + conf + "/hxknowncmds: " + copied.message());
            if (symlink(installed_program("hxpkgenv").c_str(), (lbin(n) + "/hxpkgenv").c_str()) != 0)
                throw std::runtime_error("harness: cannot link hxpkgenv into " + lbin(n));
            write_services_file(dir + "/etc-upper/services", true);
        } else {
            // A machine of its own: its directories are the root's, its
            // /etc/services the one the package's scripts wrote.
            conf_in_node = installed_dir(root, "HMCONF").substr(root.size());
            const std::string log_in_node = installed_dir(root, "HMLOG").substr(root.size());
            log_parent = log_in_node.substr(0, log_in_node.rfind('/'));
            if (conf_in_node.rfind("/etc/", 0) != 0 || log_parent.empty())
                throw std::runtime_error("harness: the platform file of " + root +
                                         " puts $HMCONF outside /etc or $HMLOG at the top");
            conf_dirs_.push_back(root + conf_in_node);
            run_dirs_.push_back(installed_dir(root, "HMRUN"));
            log_dirs_.push_back(dir + "/log");
            lbin_dirs_.push_back(installed_dir(root, "HMLBIN"));
            for (auto sub : {"", "/log", "/log-work", "/etc-upper", "/etc-work"})
                mkdir((dir + sub).c_str(), 0755);
            if (mkdir(hmrun(n).c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("harness: cannot make " + hmrun(n));
            mount_run_dir(hmrun(n));
            boot_run_dir(root);
            keep(root + "/etc/hxcluster.conf", "");
            vars_[n]["HMRUN"] = hmrun(n);
        }
        write_platform_file(n);
        write_hosts_file(n);

        // The anchor process holds the node's UTS and mount namespaces; every
        // process started on the node joins them.
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            throw std::runtime_error("harness: pipe");
        pid_t anchor = fork();
        if (anchor == 0) {
            close(ready[0]);
            // A program's handlers (the demonstration's holder ends on
            // SIGTERM by itself) would keep the anchor from ending at the
            // tear-down's SIGTERM, which then waits out its grace.
            for (int sig : {SIGTERM, SIGINT, SIGHUP})
                signal(sig, SIG_DFL);
            int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0 &&
                      unshare(CLONE_NEWNS | CLONE_NEWUTS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            std::string host = hostname(n);
            ok = ok && sethostname(host.c_str(), host.size()) == 0;
            // A machine root's node has the root's /etc under its own layer.
            std::string opts = "lowerdir=" + root + "/etc,upperdir=" + dir + "/etc-upper,workdir=" + dir +
                               "/etc-work";
            ok = ok && mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0;
            ok = ok && (root.empty() || mount_machine_root(root, dir, conf_in_node, log_parent));
            // The shared install is read-only on every node, as a
            // machine's /usr is to its daemons.
            ok = ok && (inst.empty() || (mount(inst.c_str(), inst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                                         mount(nullptr, inst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                                               nullptr) == 0));
            // sysfs shows the network namespace of whoever mounts it.
            ok = ok && umount2("/sys", MNT_DETACH) == 0 &&
                 mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
            // The cgroup v2 hierarchy went with the old /sys: the node's
            // safety timer finds its reset group through this mount. A
            // machine without cgroup v2 keeps to the device's fallback.
            if (ok)
                mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
            char c = ok ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            if (!ok)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 'n';
        pollfd p{ready[0], POLLIN, 0};
        if (anchor < 0 || poll(&p, 1, 10000) != 1 || read(ready[0], &c, 1) != 1 || c != 'y') {
            close(ready[0]);
            if (anchor > 0)
                pids_.push_back(anchor);
            throw std::runtime_error("harness: cannot set up node namespaces");
        }
        close(ready[0]);
        pids_.push_back(anchor);
        anchors_.push_back(anchor);
    }
    // One reset group per node, made now and removed at tear-down.
    for (int n = 0; n < nodes_; n++) {
        char dir[DEADMAN_SOFT_GROUP_MAX];
        groups_.push_back(deadman_soft_group_dir(state_file(n).c_str(), dir, sizeof dir) == 0 ? dir : "");
    }
    sweep_groups(base_prefix_);
    identd_.assign(size_t(nodes_), -1);
    for (int n = 0; n < nodes_; n++)
        start_identd(n);
    for (int n = 0; n < nodes_; n++)
        if (!wait_port(n, kIdentPort, std::chrono::seconds(10)))
            throw std::runtime_error("harness: the ident service did not come up on node " + std::to_string(n));
}

void TestCluster::start_identd(int node)
{
    // A machine root's node runs the root's (the package depends on it).
    if (access((machine_root(node) + kIdentd).c_str(), X_OK) != 0)
        throw std::runtime_error("harness: " + machine_root(node) + kIdentd +
                                 " is missing (scripts/setup installs it; a machine root's package depends on it)");
    // Its own configuration, so that what the machine's file allows (a
    // user's made-up or hidden name) never reaches the tests: every
    // capability denied, the user's name as it is.
    std::string conf = node_dir(node) + "/oidentd.conf";
    std::ofstream(conf, std::ios::trunc)
        << "default {\n\tdefault {\n\t\tdeny spoof\n\t\tdeny spoof_all\n\t\tdeny spoof_privport\n"
           "\t\tdeny random\n\t\tdeny random_numeric\n\t\tdeny numeric\n\t\tdeny hide\n"
           "\t\tdeny forward\n\t}\n}\n";
    // In the foreground, logging to its output file, with the privileges
    // of nobody once it listens.
    identd_.at(size_t(node)) =
        spawn(node, {kIdentd, "-i", "-S", "-u", "nobody", "-g", "nogroup", "-C", conf}, "oidentd");
}

void TestCluster::sweep_groups(const std::string &prefix) const
{
    // The reset groups of crashed runs (their owner pid gone) are removed,
    // with anything still in them.
    if (groups_.empty() || groups_[0].empty())
        return;
    std::string parent = groups_[0].substr(0, groups_[0].rfind('/'));
    const std::string lead = "tmp_" + prefix;
    DIR *d = opendir(parent.c_str());
    if (!d)
        return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(lead, 0) != 0)
            continue;
        pid_t owner = static_cast<pid_t>(atol(name.c_str() + lead.size()));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
            stale.push_back(parent + "/" + name);
    }
    closedir(d);
    for (auto &g : stale)
        deadman_soft_group_remove(g.c_str(), kGroupEmptyWaitMs);
}

std::string TestCluster::state_file(int node) const
{
    return hmrun(node) + "/" + DEADMAN_SOFT_STATE_NAME;
}

std::string TestCluster::reset_group(int node) const { return groups_.at(size_t(node)); }

void TestCluster::teardown()
{
    // Every process started on the nodes is first asked to end, so that a
    // program that ends cleanly on SIGTERM runs its exit-time checks (the
    // leak check of the sanitized tree); what is left after the grace is
    // killed. The ended ones stay unreaped until then: their pids (and
    // process groups) cannot be reused by another process meanwhile. A
    // sanitized program may need a few seconds on a loaded machine to write
    // its report.
    //
    // A pid the test reaped itself (waitpid on a spawned program) may since
    // have gone to any process of the machine, and its number to another
    // process group: only this process's own unreaped children, and the
    // groups they lead, are signalled.
    std::erase_if(pids_, [](pid_t pid) { return !unreaped_child(pid); });
    for (pid_t pid : pids_)
        if (kill(-pid, SIGTERM) != 0) // programs lead a process group, anchors do not
            kill(pid, SIGTERM);
    auto grace_end = Clock::now() + kStopGrace;
    for (pid_t pid : pids_)
        child_ended_within(pid, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             grace_end - Clock::now()),
                                         std::chrono::milliseconds(0)));
    for (pid_t pid : pids_) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    for (pid_t pid : pids_)
        wait_bounded(pid, std::chrono::seconds(5));
    pids_.clear();
    identd_.clear();
    for (auto &ns : node_ns_)
        delete_netns(ns);
    // The nodes' reset groups, with whatever is still in them.
    for (auto &g : groups_)
        if (!g.empty())
            deadman_soft_group_remove(g.c_str(), kGroupEmptyWaitMs);
    groups_.clear();
    node_ns_.clear();
    delete_netns(switch_ns_);
    // A machine root may lie outside the cluster's directory.
    for (const std::string &d : run_dirs_)
        for (const std::string &m : mounts_below(d))
            umount2(m.c_str(), MNT_DETACH);
    remove_tree(root_dir_);
    fail_on_sanitizer_reports("test cluster " + prefix_);
}

namespace {

// dir/name becomes a link to the program rel (program_path: a deliverable
// from the install, a stand-in from the build), in place of any.
bool link_program(const std::string &dir, const std::string &name, const std::string &rel)
{
    std::string link = dir + "/" + name;
    unlink(link.c_str());
    return symlink(program_path(rel).c_str(), link.c_str()) == 0;
}

} // namespace

bool TestCluster::install_hxprocd(const std::string &dir, bool stand_in)
{
    return link_program(dir, "hxprocd", stand_in ? "tests/hxprocd_standin" : "hxprocd");
}

bool TestCluster::install_agents(const std::string &dir)
{
    bool ok = true;
    for (const char *name : {"hxgresd", "hxdrilld", "hxreservd", "hxjournald"})
        ok = link_program(dir, name, name) && ok;
    return ok;
}

// The file never names the safety timer's machine choice (set_platform_var
// refuses it): without it a node's reset ends the node's processes and
// takes its addresses off, and nothing more. The nodes share this
// machine's kernel, and a reset that rebooted or panicked "its" machine, or
// armed the kernel's watchdog, would take the machine and everything else
// on it down.
void TestCluster::write_platform_file(int node) const
{
    std::ofstream out(node_dir(node) + "/etc-upper/hxcluster.conf", std::ios::trunc);
    out << "# Set for this node by the test harness (the first line of a name counts).\n";
    for (auto &[k, v] : vars_[node])
        out << k << "=" << v << "\n";
    out << "# The installed platform file.\n";
    for (auto &[name, line] : base_vars_[node])
        if (vars_[node].count(name) == 0)
            out << line << "\n";
}

void TestCluster::write_hosts_file(int node) const
{
    std::ifstream in(machine_root(node) + "/etc/hosts");
    std::ofstream out(node_dir(node) + "/etc-upper/hosts", std::ios::trunc);
    out << in.rdbuf();
    out << "\n";
    for (int n = 0; n < nodes_; n++)
        out << addr4(n) << " " << hostname(n) << "\n" << addr6(n) << " " << hostname(n) << "\n";
}

void TestCluster::write_services_file(const std::string &path, bool present) const
{
    std::ifstream in("/etc/services");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ostringstream out;
    std::istringstream lines(text);
    std::string line;
    // Copies the machine's entries without any hacl-* of its own.
    while (std::getline(lines, line))
        if (line.rfind("hacl-", 0) != 0)
            out << line << "\n";
    if (present)
        out << "hacl-cfg\t" << kCfgPort << "/tcp\nhacl-cfg\t" << kCfgPort
            << "/udp\nhacl-local\t" << kLocalPort << "/tcp\n";
    std::ofstream f(path, std::ios::trunc);
    f << out.str();
}

void TestCluster::set_cfg_services(int node, bool present)
{
    // Written through the node's own /etc, so the overlay sees the change.
    int rc = run_in_node(node, [&] {
        write_services_file("/etc/services", present);
        return 0;
    });
    if (rc != 0)
        throw std::runtime_error("harness: cannot write /etc/services of a node");
}

void TestCluster::write_peerallow(int node,
                                  const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::ofstream f(hmconf(node) + "/hxpeerallow", std::ios::trunc);
    for (auto &[host, user] : entries)
        f << host << " " << user << "\n";
}

std::string TestCluster::output_of(int node, const std::string &name) const
{
    std::ifstream in(logdir(node) + "/" + name + ".out", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool TestCluster::wait_in_node(int node, std::chrono::milliseconds limit, const std::function<bool()> &ready)
{
    int rc = run_in_node(
        node,
        [&] {
            auto deadline = Clock::now() + limit;
            while (Clock::now() < deadline) {
                if (ready())
                    return 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return 1;
        },
        limit + std::chrono::seconds(2));
    return rc == 0;
}

bool TestCluster::wait_port(int node, int port, std::chrono::milliseconds limit)
{
    return wait_in_node(node, limit, [port] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    });
}

bool TestCluster::wait_udp_port(int node, int port, std::chrono::milliseconds limit)
{
    // The node's own sockets: /proc/net follows the reader's network namespace.
    return wait_in_node(node, limit, [port] {
        for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line); // the header
            while (std::getline(in, line)) {
                // "  sl  local_address:port ...", the port in hexadecimal.
                std::istringstream fields(line);
                std::string slot, local;
                fields >> slot >> local;
                size_t colon = local.rfind(':');
                if (colon != std::string::npos && std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                    return true;
            }
        }
        return false;
    });
}

pid_t TestCluster::start_cfgd(int node, const std::vector<std::string> &args,
                              const std::string &name,
                              const std::map<std::string, std::string> &env)
{
    // On a machine root, the program at its installed place in the node.
    const std::string root = machine_root(node);
    std::vector<std::string> argv{root.empty() ? installed_program("hxcfgd")
                                               : installed_dir(root, "HMSBIN").substr(root.size()) + "/hxcfgd"};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_cfgd_command(node, argv, name, env);
}

pid_t TestCluster::start_cfgd_command(int node, const std::vector<std::string> &argv, const std::string &name,
                                      const std::map<std::string, std::string> &env)
{
    pid_t pid = spawn(node, argv, name, env);
    // It listens on TCP first, then binds its UDP port, where the cluster
    // daemon's search asks.
    if (std::find(argv.begin() + 1, argv.end(), "-d") != argv.end() &&
        !(wait_port(node, kCfgPort, std::chrono::seconds(30)) &&
          wait_udp_port(node, kCfgPort, std::chrono::seconds(30))))
        throw std::runtime_error("harness: hxcfgd did not come up on node " + std::to_string(node));
    return pid;
}

pid_t TestCluster::start_ident(int node, const std::vector<std::string> &args)
{
    // The scripted responder takes port 113 over from the node's service.
    stop_identd(node);
    const char *bin = getenv("HM_TEST_BIN_DIR");
    std::vector<std::string> argv{std::string(bin ? bin : ".") + "/tests/ident_responder"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(node, argv, "ident");
    if (!wait_port(node, kIdentPort, std::chrono::seconds(10)))
        throw std::runtime_error("harness: ident responder did not come up");
    return pid;
}

void TestCluster::add_user(int node, const std::string &name, uid_t uid)
{
    // Written through the node's own /etc, so the overlay sees the change.
    int rc = run_in_node(node, [&] {
        std::ofstream f("/etc/passwd", std::ios::app);
        f << name << ":x:" << uid << ":" << uid << "::/nonexistent:/usr/sbin/nologin\n";
        return f.flush() ? 0 : 1;
    });
    if (rc != 0)
        throw std::runtime_error("harness: cannot add user " + name + " to a node");
}

void TestCluster::stop_identd(int node)
{
    pid_t &pid = identd_.at(size_t(node));
    if (pid > 0)
        stop(pid);
    pid = -1;
}

void TestCluster::set_platform_var(int node, const std::string &name, const std::string &value)
{
    if (name == DEADMAN_SOFT_EXPIRY_VAR && value != "processes")
        throw std::invalid_argument("harness: a node shares this machine's kernel: " + name + "=" + value +
                                    " would restart the machine");
    vars_.at(node)[name] = value;
    write_platform_file(node);
}

void TestCluster::set_platform_var_all(const std::string &name, const std::string &value)
{
    for (int n = 0; n < nodes_; n++)
        set_platform_var(n, name, value);
}

void TestCluster::set_named_search_seconds(int seconds)
{
    set_platform_var_all("CL_COM_TEST_NAMED_SEARCH_SECONDS", std::to_string(seconds));
}

int TestCluster::enter(int node) const
{
    pid_t anchor = anchors_.at(node);
    int netfd = open(("/run/netns/" + node_ns_.at(node)).c_str(), O_RDONLY | O_CLOEXEC);
    if (netfd < 0)
        return -1;
    int rc = setns(netfd, CLONE_NEWNET);
    close(netfd);
    for (const char *kind : {"uts", "mnt"}) {
        if (rc != 0)
            break;
        std::string path = "/proc/" + std::to_string(anchor) + "/ns/" + kind;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        rc = fd < 0 ? -1 : setns(fd, 0);
        if (fd >= 0)
            close(fd);
    }
    if (rc == 0)
        rc = chdir("/");
    return rc;
}

pid_t TestCluster::spawn(int node, const std::vector<std::string> &argv, const std::string &name,
                         const std::map<std::string, std::string> &env)
{
    return spawn_into(node, argv, name, env, "");
}

Ready TestCluster::spawn_ready(int node, const std::vector<std::string> &argv, const std::string &name,
                               const std::string &line, std::chrono::milliseconds limit,
                               const std::map<std::string, std::string> &env)
{
    size_t from = output_of(node, name).size();
    pid_t pid = spawn(node, argv, name, env);
    return wait_ready_line(pid, [&] { return output_of(node, name); }, line, limit, from);
}

pid_t TestCluster::spawn_daemon(int node, const std::vector<std::string> &argv, const std::string &name,
                                const std::map<std::string, std::string> &env)
{
    return spawn_into(node, argv, name, env, reset_group(node));
}

pid_t TestCluster::spawn_into(int node, const std::vector<std::string> &argv, const std::string &name,
                              const std::map<std::string, std::string> &env, const std::string &group)
{
    std::string out = logdir(node) + "/" + name + ".out";
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("harness: fork");
    if (pid == 0) {
        setpgid(0, 0);
        // Joined here, where the machine's hierarchy is mounted; the node
        // sees the same group through its own mount.
        if (!group.empty() && deadman_soft_group_join(group.c_str(), 0) != 0)
            _exit(125);
        if (enter(node) != 0)
            _exit(126);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        for (auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        auto v = c_argv(argv);
        execvp(v[0], v.data());
        _exit(127);
    }
    setpgid(pid, pid);
    pids_.push_back(pid);
    return pid;
}

CommandResult TestCluster::run(int node, const std::vector<std::string> &argv,
                               std::chrono::milliseconds limit,
                               const std::map<std::string, std::string> &env)
{
    // Enter the node in a forked child, then run the command there with its
    // output captured by run_command.
    CommandResult res;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return res;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (enter(node) != 0)
            _exit(126);
        for (auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        CommandResult r = run_command(argv, limit);
        std::string msg = std::to_string(r.status) + "\n" + r.output;
        size_t off = 0;
        while (off < msg.size()) {
            ssize_t w = write(fds[1], msg.data() + off, msg.size() - off);
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string all;
    char buf[4096];
    auto deadline = Clock::now() + limit + std::chrono::seconds(2);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got <= 0)
            break;
        all.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    wait_bounded(pid, std::chrono::seconds(2));
    auto nl = all.find('\n');
    if (nl != std::string::npos) {
        res.status = atoi(all.substr(0, nl).c_str());
        res.output = all.substr(nl + 1);
    }
    return res;
}

CommandResult TestCluster::run_as(int node, const std::string &user, const std::vector<std::string> &argv,
                                  std::chrono::milliseconds limit,
                                  const std::map<std::string, std::string> &env, const std::string &group)
{
    return run(node, as_user(user, argv, group), limit, env);
}

int TestCluster::run_in_node(int node, const std::function<int()> &fn,
                             std::chrono::milliseconds limit)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (enter(node) != 0)
            _exit(126);
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xff);
    }
    return wait_bounded(pid, limit);
}

namespace {

// Inside a node: covers the machine's directory dir once with an overlay
// whose upper layer is the node's (upper and work below the node's
// directory, named after dir), with dir's own mode. 0 (also when it is
// covered already), 1 when the layers cannot be made, 2 when the mount
// fails.
int cover_dir(const std::string &node_dir, const std::string &dir)
{
    std::string layer = dir;
    std::replace(layer.begin(), layer.end(), '/', '_');
    const std::string upper = node_dir + "/bind-upper" + layer;
    const std::string work = node_dir + "/bind-work" + layer;
    struct stat st, d;
    if (stat(upper.c_str(), &st) == 0)
        return 0;
    if (stat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || mkdir(upper.c_str(), 0755) != 0 ||
        chmod(upper.c_str(), d.st_mode & 07777) != 0 || mkdir(work.c_str(), 0755) != 0)
        return 1;
    std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    return mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0 ? 0 : 2;
}

} // namespace

void TestCluster::own_dir(int node, const std::string &dir)
{
    if (dir.size() < 2 || dir[0] != '/' || dir.back() == '/' || dir.compare(0, 5, "/etc/") == 0 || dir == "/etc")
        throw std::runtime_error("harness: own_dir needs an absolute directory outside /etc: " + dir);
    const std::string mine = node_dir(node);
    int rc = run_in_node(node, [&] { return cover_dir(mine, dir); });
    if (rc != 0)
        throw std::runtime_error("harness: cannot give node " + std::to_string(node) + " its own " + dir +
                                 " (step " + std::to_string(rc) + ")");
}

void TestCluster::bind_file(int node, const std::string &path, const std::string &source)
{
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos)
        throw std::runtime_error("harness: bind_file needs an absolute path below a directory: " + path);
    const std::string dir = path.substr(0, slash);
    const std::string mine = node_dir(node);
    int rc = run_in_node(node, [&] {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (path.compare(0, 5, "/etc/") == 0) {
                // The node's /etc is its own overlay already.
                for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
                    mkdir(dir.substr(0, at).c_str(), 0755); // the whole path last
                    if (at == std::string::npos)
                        break;
                }
            } else if (int covered = cover_dir(mine, dir); covered != 0) {
                return covered;
            }
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
            if (fd < 0)
                return 3;
            close(fd);
        }
        return mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : 4;
    });
    if (rc != 0)
        throw std::runtime_error("harness: cannot bind " + source + " over " + path + " on node " +
                                 std::to_string(node) + " (step " + std::to_string(rc) + ")");
}

void TestCluster::stop(pid_t pid, std::chrono::milliseconds grace)
{
    if (!unreaped_child(pid)) {
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        return;
    }
    kill(pid, SIGTERM);
    child_ended_within(pid, grace);
    // What is left of its group goes while the leader is unreaped (the
    // number is still the group's), then the leader is reaped.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    wait_bounded(pid, std::chrono::seconds(5));
    // Helpers the program forked (reparented by now) die asynchronously:
    // until they have, they may hold what the program held (its port), so
    // a program started again at once could find it taken.
    wait_until(std::chrono::seconds(5), [pid] { return kill(-pid, 0) != 0; });
    // Reaped: the tear-down must not signal the pid again (it may be reused).
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
}

void TestCluster::cut(int node, int bridge, Cut how)
{
    if (how == Cut::unplug)
        ip({"-n", switch_ns_, "link", "set", port(node, bridge), "nomaster"});
    else
        ip({"-n", switch_ns_, "link", "set", port(node, bridge), "down"});
}

void TestCluster::heal(int node, int bridge)
{
    ip({"-n", switch_ns_, "link", "set", port(node, bridge), "master", "br" + std::to_string(bridge)});
    ip({"-n", switch_ns_, "link", "set", port(node, bridge), "up"});
}

void TestCluster::cut_set(const std::vector<int> &nodes, int bridge)
{
    // The island bridge is made on the first cut and kept until tear-down
    // (it goes with the switch namespace).
    std::string island = "bri" + std::to_string(bridge);
    if (run_command({"ip", "-n", switch_ns_, "link", "show", island}).status != 0) {
        ip({"-n", switch_ns_, "link", "add", island, "type", "bridge"});
        ip({"-n", switch_ns_, "link", "set", island, "up"});
    }
    // All ports move in one run of ip: moved one run at a time, the first
    // node of a set sat alone for as long as a loaded machine takes to
    // start the next run (half a second and more), so its partners marked
    // it unhealthy and each side of a set evicted the other.
    const std::string batch = root_dir_ + "/cut-set.batch";
    {
        std::ofstream b(batch, std::ios::trunc);
        for (int n : nodes)
            b << "link set " << port(n, bridge) << " master " << island << "\n";
    }
    ip({"-n", switch_ns_, "-batch", batch});
    unlink(batch.c_str());
}

void TestCluster::heal_set(const std::vector<int> &nodes, int bridge)
{
    for (int n : nodes)
        heal(n, bridge);
}

void dump_log_dir(const std::string &dir, const std::string &label, size_t tail_bytes)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.size() > tail_bytes)
            text = text.substr(text.size() - tail_bytes);
        fprintf(stderr, "==== %s: %s ====\n%s\n", label.c_str(), name.c_str(), text.c_str());
    }
}

void TestCluster::dump_logs(size_t tail_bytes) const
{
    for (int n = 0; n < nodes_; n++) {
        dump_log_dir(logdir(n), "node " + std::to_string(n), tail_bytes);
        // The daemons of a machine root log into the root.
        if (const std::string root = machine_root(n); !root.empty())
            dump_log_dir(installed_dir(root, "HMLOG"), "node " + std::to_string(n), tail_bytes);
    }
}

} // namespace hmtest
