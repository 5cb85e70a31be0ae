#include "e2e/support/failover_cluster.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "config/model/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/pkg_subnet_net.h"
#include "pkg/pkg.h"
#include "support/text.h"
#include "support/wait.h"

namespace hmtest {

namespace {

std::string bin(const std::string &rel) { return program_path(rel); }

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

FailoverCluster::FailoverCluster(int members, std::vector<FailoverPackage> packages, int member_timeout,
                                 const std::string &prefix, Cm2Ratios ratios)
    : c(members + 1, 2, prefix),
      h(c,
        {{"member_timeout",
          std::to_string(member_timeout == kProductDefaults ? kDefaultMemberTimeout : member_timeout)}},
        member_timeout == kProductDefaults ? Cm2Ratios::product : ratios),
      members_(members), packages_(std::move(packages)), daemons_(size_t(members), -1)
{
    dir_ = c.root_dir() + "/failover";
    if (mkdir(dir_.c_str(), 0755) != 0)
        throw std::runtime_error("failover cluster: cannot make " + dir_);
    h.use_hxcfgd();
    h.set_members(members);
    h.set_hw_path("lan/eth0");
    if (member_timeout != kProductDefaults) {
        h.set_network_polling_us(1000000);
        // hxnodeup and hxclusterup wait this long for the node to join or
        // the cluster to form.
        h.set_auto_start_timeout_s(120);
    }
    std::vector<std::string> names;
    for (const FailoverPackage &p : packages_) {
        if (p.host < 50 || p.host > 250)
            throw std::invalid_argument("failover cluster: package address out of range");
        bool known = p.needs.empty();
        for (const FailoverPackage &q : packages_)
            known = known || q.name == p.needs;
        if (!known)
            throw std::invalid_argument("failover cluster: " + p.name + " needs an unknown package");
        names.push_back(p.name);
    }
    std::vector<PackageMaps> maps;
    for (const FailoverPackage &p : packages_)
        maps.push_back(package_maps(c, 0, package_file(p)));
    h.set_db_editor([this, names, maps](cdbfx::Builder &b) {
        for (size_t i = 0; i < packages_.size(); i++) {
            const FailoverPackage &p = packages_[i];
            uint32_t flags = p.flags | (p.auto_run ? BCONFIG_PKG_AUTO_RUN : 0u);
            add_modular_package(b, c, p.name, p.id, FailoverRecord{flags, p.nodes, true}, maps[i], trace_path());
        }
        for (const FailoverPackage &p : packages_) {
            if (p.needs.empty())
                continue;
            uint32_t on = 0;
            for (const FailoverPackage &q : packages_)
                if (q.name == p.needs)
                    on = q.id;
            bconfig_p_dep d{htonl(on), 0, htonl(7), htonl(BCONFIG_DEP_SAME_NODE)};
            const std::string dep = "/pkgs/" + p.name + "/dependencies/needs_" + p.needs;
            b.put(dep, d, encode_bconfig_p_dep);
            b.text(dep + "/condition", "up");
        }
        add_package_subnet(b, c, members_, kPackageNet, names);
        // The folder of the scenarios' configuration changes.
        b.put("/hist", nullptr, 0);
    });
    // The client reaches the package network only.
    c.cut(client(), kHeartbeatNet, TestCluster::Cut::link_down);
    for (int i = 0; i < members; i++) {
        // hxcored too, which hxnodeup has the configuration daemon start.
        for (const char *daemon : {"hxcored", "hxlinkd", "hxfiled"})
            if (symlink(bin(daemon).c_str(), (c.lbin(i) + "/" + daemon).c_str()) != 0)
                throw std::runtime_error(std::string("failover cluster: cannot link ") + daemon);
        c.set_platform_var(i, "HXLINKD_LOG_FILE", c.logdir(i) + "/hxlinkd.log");
        c.set_platform_var(i, "HXLINKD_LOG_LEVEL", "3");
        c.set_platform_var(i, "HXFILED_LOG_FILE", c.logdir(i) + "/hxfiled.log");
        // Level 1: the reformation's completion and the package requests.
        c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        if (!set_script_sbin(c, i))
            throw std::runtime_error("failover cluster: cannot make a node's $HMSBIN");
    }
    std::vector<int> nodes;
    for (int i = 0; i <= members; i++)
        nodes.push_back(i);
    std::vector<std::string> addresses;
    for (const FailoverPackage &p : packages_)
        addresses.push_back(address(p.name));
    scan_ = std::make_unique<NodeScan>(c, nodes, addresses, client());
}

std::string FailoverCluster::package_file(const FailoverPackage &p) const
{
    // The modules with scripts, in the order the template writes them.
    std::vector<std::string> modules;
    if (!p.fs_device.empty())
        modules.push_back("filesystem");
    modules.push_back("package_ip");
    if (!p.external.empty())
        modules.push_back("external");
    modules.push_back("service");
    std::string f = "package_name " + p.name + "\nmodule_name hm/basic\nmodule_version 1\n"
                    "module_name hm/failover\nmodule_version 1\n";
    for (const std::string &m : modules)
        f += "module_name hm/" + m + "\nmodule_version 1\n";
    for (int n : p.nodes)
        f += "node_name " + c.hostname(n) + "\n";
    f += "ip_subnet " + subnet() + "\nip_address " + address(p.name) + "\n";
    if (!p.fs_device.empty())
        f += "fs_name " + p.fs_device + "\nfs_directory " + p.fs_directory + "\nfs_type ext4\n";
    if (!p.external.empty())
        f += "external_script " + p.external + "\n";
    f += "service_name " + p.name + "_svc\n";
    f += "service_cmd \"" + bin("tests/pkg_service") + " --history " + history_path() + " --package " + p.name +
         " --address " + address(p.name) + " --port " + std::to_string(kPort) +
         (p.fs_directory.empty() ? "" : " --data " + p.fs_directory) + "\"\n";
    f += "service_restart " + (p.restarts < 0 ? std::string("unlimited") : std::to_string(p.restarts)) + "\n";
    f += "service_halt_timeout 10\n";
    for (const std::string &m : modules)
        f += "operation_sequence $HMCONF/scripts/hm/" + m + ".sh\n";
    return f;
}

void FailoverCluster::start_daemons()
{
    h.start_all(members_);
    for (int i = 0; i < members_; i++)
        daemons_[size_t(i)] = h.pid(i);
}

bool FailoverCluster::signal_daemon(int i, int sig) const
{
    // Never a pid that is none: kill(-1) would signal every process.
    const pid_t p = daemon(i);
    return p > 1 && kill(p, sig) == 0;
}

::testing::AssertionResult FailoverCluster::start(std::chrono::milliseconds limit)
{
    start_daemons();
    const std::string formed = std::to_string(members_) + " nodes have formed a new cluster";
    for (int i = 0; i < members_; i++) {
        if (!h.wait_log(i, formed, limit))
            return ::testing::AssertionFailure() << "member " << i << " did not form\n" << h.log(i);
        if (!h.wait_log(i, "Completion of package manager reconfiguration.", limit))
            return ::testing::AssertionFailure() << "member " << i << " did not complete its reconfiguration\n"
                                                 << h.log(i);
    }
    return ::testing::AssertionSuccess();
}

bool FailoverCluster::wait_formed(const std::vector<int> &which, int n, size_t times,
                                  std::chrono::milliseconds limit) const
{
    const std::string formed = std::to_string(n) + " nodes have formed a new cluster";
    return wait_until(limit, [&] {
        for (int i : which)
            if (h.count_log(i, formed) < times)
                return false;
        return true;
    }, std::chrono::milliseconds(50));
}

std::string FailoverCluster::address(const std::string &pkg) const
{
    for (const FailoverPackage &p : packages_)
        if (p.name == pkg) {
            std::string net = subnet();
            return net.substr(0, net.rfind('.') + 1) + std::to_string(p.host);
        }
    throw std::invalid_argument("failover cluster: no package " + pkg);
}

std::string FailoverCluster::history_text() const
{
    return "history:\n" + under("  ", slurp(history_path())) + "scripts:\n" + under("  ", slurp(trace_path()));
}

int FailoverCluster::node_of(const std::string &host) const
{
    for (int i = 0; i < members_; i++)
        if (c.hostname(i) == host)
            return i;
    return -1;
}

int FailoverCluster::service_node(const std::string &pkg) const
{
    std::vector<ServiceRun> runs = history();
    auto r = running_run(runs, pkg);
    return r ? node_of(r->host) : -1;
}

bool FailoverCluster::wait_running_on(const std::string &pkg, int node, const std::vector<int> &agree,
                                      std::chrono::milliseconds limit)
{
    return wait_until(limit, [&] {
        if (service_node(pkg) != node)
            return false;
        for (int i : agree) {
            PkgStatus s = status(i, pkg);
            if (s.owner() != uint32_t(node + 1) || s.state() != P_RUNNING)
                return false;
        }
        return true;
    }, std::chrono::milliseconds(200));
}

std::vector<FailoverCluster::ScriptRun> FailoverCluster::scripts() const
{
    return read_script_runs(slurp(trace_path()));
}

std::string FailoverCluster::ask(const std::string &pkg, std::chrono::milliseconds limit)
{
    CommandResult r = c.run(client(),
                            {bin("tests/pkg_client"), "ask", address(pkg), std::to_string(kPort),
                             std::to_string(limit.count())},
                            limit + std::chrono::seconds(10));
    return r.status == 0 ? trim(r.output) : std::string();
}

int FailoverCluster::answered_by(const std::string &pkg, std::chrono::milliseconds limit)
{
    std::istringstream w(ask(pkg, limit));
    std::string name, host;
    if (!(w >> name >> host) || name != pkg)
        return -1;
    return node_of(host);
}

std::string FailoverCluster::client_neighbour(const std::string &pkg)
{
    CommandResult r = c.run(client(), {"ip", "-4", "neigh", "show", address(pkg), "dev", c.ifname(kPackageNet)});
    std::istringstream w(r.output);
    for (std::string word; w >> word;)
        if (word == "lladdr" && (w >> word))
            return word;
    return "";
}

std::string FailoverCluster::mac(int i)
{
    return trim(c.run(i, {"cat", "/sys/class/net/" + c.ifname(kPackageNet) + "/address"}).output);
}

bool FailoverCluster::reset_done(int i) const
{
    deadman_soft_state st{};
    return h.safety(i, &st) && !(st.armed && st.owner_pid != 0 && HxcoredNodes::gone(pid_t(st.owner_pid)));
}

std::vector<std::string> FailoverCluster::package_addresses_on(int i)
{
    const std::string listed = c.run(i, {"ip", "-o", "addr", "show"}).output;
    std::vector<std::string> held;
    for (const FailoverPackage &p : packages_)
        if (listed.find(" " + address(p.name) + "/") != std::string::npos)
            held.push_back(address(p.name));
    return held;
}

pid_t FailoverCluster::started_daemon(int i)
{
    pid_t p = -1;
    wait_until(std::chrono::seconds(10), [&] {
        p = started.pid(i);
        return p > 1 && p != daemons_[size_t(i)] && !HxcoredNodes::gone(p);
    }, std::chrono::milliseconds(20));
    return p > 1 && p != daemons_[size_t(i)] ? p : -1;
}

::testing::AssertionResult FailoverCluster::reboot(int i, std::chrono::milliseconds limit)
{
    if (!wait_until(limit, [&] { return daemon_gone(i) && reset_done(i); }, std::chrono::milliseconds(50)))
        return ::testing::AssertionFailure() << "node " << i + 1 << " was not reset (its daemon "
                                             << (daemon_gone(i) ? "ended" : "runs") << ")";
    std::ofstream(c.hmrun(i) + "/.hx_start_time", std::ios::trunc).close();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult FailoverCluster::start_command(int i, const std::string &command,
                                                          std::chrono::milliseconds limit)
{
    // A commit that lands after the starting node took its copy of the
    // database and before it joined leaves it one version behind: the
    // cluster halts it with this reason, and the start waits out its
    // time-out. As the halt says, it is started again.
    static const std::string stale = "Reason: Stale configuration. Restart with hxnodeup to re-sync configuration";
    // A node reset before the survivors have noticed its loss is still a
    // member in their view: the start answers that the cluster already runs
    // there, with nothing started. It is started again once they re-form.
    const bool was_reset = daemon_gone(i);
    const auto end = std::chrono::steady_clock::now() + limit;
    CommandResult r;
    for (;;) {
        const size_t stale_before = h.count_log(i, stale);
        r = c.run(i, {bin(command)}, limit);
        const bool still_member =
            was_reset && command == "hxnodeup" && r.output.find("Cluster is already running on") != std::string::npos;
        if (r.status == 0 && !still_member)
            return ::testing::AssertionSuccess();
        const bool again = still_member ||
                           r.output.find("There appears to be a configuration operation in progress.") !=
                               std::string::npos ||
                           r.output.find("Cluster is busy right now, please try your request again later.") !=
                               std::string::npos;
        const bool halted_stale = h.count_log(i, stale) > stale_before;
        if (!(again || halted_stale) || std::chrono::steady_clock::now() >= end)
            break;
        if (halted_stale) {
            // The halted daemon's node is reset first, as after any halt.
            auto rb = reboot(i, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now()));
            if (!rb)
                return rb << " (after a halt for a stale configuration)";
            continue;
        }
        // A pause before the next try, not a wait for an event.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return ::testing::AssertionFailure() << command << " on node " << i + 1 << " answered " << r.status << ":\n"
                                         << r.output << h.log(i);
}

::testing::AssertionResult FailoverCluster::restart_after_reset(int i, std::chrono::milliseconds limit)
{
    auto r = reboot(i, limit);
    if (r)
        r = start_command(i, "hxnodeup", limit);
    if (r && (daemons_[size_t(i)] = started_daemon(i)) < 0)
        return ::testing::AssertionFailure() << "hxnodeup started no daemon on node " << i + 1;
    return r;
}

::testing::AssertionResult FailoverCluster::restart_cluster(std::chrono::milliseconds limit)
{
    for (int i = 0; i < members_; i++) {
        auto r = reboot(i, limit);
        if (!r)
            return r;
    }
    auto r = start_command(0, "hxclusterup", limit);
    for (int i = 0; r && i < members_; i++)
        if ((daemons_[size_t(i)] = started_daemon(i)) < 0)
            return ::testing::AssertionFailure() << "hxclusterup started no daemon on node " << i + 1;
    return r;
}

std::vector<size_t> FailoverCluster::log_marks() const { return hmtest::log_marks(h, members_); }

::testing::AssertionResult FailoverCluster::safe_change(const std::vector<int> &lost,
                                                        const std::vector<uint32_t> &resets_before,
                                                        const std::vector<int> &survivors,
                                                        const std::vector<size_t> &marks,
                                                        std::chrono::milliseconds limit) const
{
    return hmtest::safe_change(c, h, *scan_, lost, resets_before, survivors, marks, limit);
}

::testing::AssertionResult FailoverCluster::record_holds()
{
    // A look after everything the scenario did.
    if (!scan_->looked_after(realtime_ns(), std::chrono::seconds(10)))
        return ::testing::AssertionFailure() << "the scan took no more looks";
    const ScanRecord r = scan_->record();
    std::map<int, std::string> names, macs;
    std::vector<int> members;
    for (int i = 0; i <= members_; i++)
        names[i] = i == client() ? "the client" : "node " + std::to_string(i + 1);
    for (int i = 0; i < members_; i++) {
        macs[i] = mac(i);
        members.push_back(i);
    }
    // A record without a series would hold nothing to fail on.
    for (const FailoverPackage &p : packages_) {
        for (int i = 0; i < members_; i++)
            if (r.addresses.find({i, address(p.name)}) == r.addresses.end())
                return ::testing::AssertionFailure() << "the scan never read node " << i + 1 << "'s addresses";
        if (r.neighbours.find(address(p.name)) == r.neighbours.end())
            return ::testing::AssertionFailure() << "the scan never read the client's neighbour table";
    }
    auto once = address_on_one_node(r, names);
    if (!once)
        return once;
    auto follow = neighbours_follow(r, macs);
    if (!follow)
        return follow;
    return one_view_at_a_time(h, members, r);
}

size_t FailoverCluster::count_all(const std::string &needle) const
{
    size_t n = 0;
    for (int i = 0; i < members_; i++)
        n += h.count_log(i, needle);
    return n;
}

} // namespace hmtest
