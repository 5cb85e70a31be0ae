#include "e2e/support/hxcored_nodes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <fstream>
#include <stdexcept>

#include "cdb/cl_config.h"
#include "config/support/cf_cdb_builder.h"
#include "gmsg/support/gmsg_fixture.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace hmtest {

namespace {

std::string bin(const std::string &rel) { return program_path(rel); }

} // namespace

void set_short_timeout_ratios(TestCluster &c)
{
    // The aggressive member timeout is a tenth of the member timeout by
    // default: 200 ms at the tests' 2 s, against 1.4 s at the product's
    // 14 s. Several clusters of daemons share this machine's processors
    // (also under the sanitizers), and a daemon that cannot run for 200 ms
    // while its cluster re-forms is timed out by its peers, which then
    // lose quorum: a quarter (500 ms, four aggressive heartbeats) keeps the
    // margin of a real cluster.
    c.set_platform_var_all("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.25");
    // With that ratio the default heartbeat interval (a quarter, 500 ms)
    // puts a silent coordinator's health mark (an aggressive timeout plus
    // an interval after its last heartbeat) at about the moment the
    // sequence-update watchdog pops; the watchdog then waits for the mark
    // (a survivor never blames itself for a dead coordinator), which adds
    // up to a health period to the scenarios' reformations. An eighth
    // (250 ms) keeps the mark well ahead of the watchdog.
    c.set_platform_var_all("HXCORED_HEARTBEAT_INTERVAL_RATIO", "0.125");
}

HxcoredNodes::HxcoredNodes(TestCluster &c, const std::map<std::string, std::string> &keys, Cm2Ratios ratios)
    : c_(c), keys_(keys), pids_(size_t(c.size()), -1), cfgd_pids_(size_t(c.size()), -1),
      prepared_(size_t(c.size()), false)
{
    if (ratios == Cm2Ratios::short_member_timeout)
        set_short_timeout_ratios(c_);
}

std::string HxcoredNodes::log_path(int i) const { return c_.logdir(i) + "/hxcored.log"; }
std::string HxcoredNodes::log(int i) const { return slurp(log_path(i)); }

size_t HxcoredNodes::count_log(int i, const std::string &needle) const { return count_of(log(i), needle); }

bool HxcoredNodes::wait_log(int i, const std::string &needle, std::chrono::milliseconds limit, size_t n) const
{
    return wait_until(limit, [&] { return count_log(i, needle) >= n; });
}

bool HxcoredNodes::gone(pid_t pid)
{
    // Ended, but not reaped: the harness reaps its processes at tear-down,
    // and until then their pids (and process groups) cannot be reused by a
    // process that the tear-down would then signal.
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid;
    return kill(pid, 0) != 0;
}

std::string stored_value(const std::string &db, const char *path)
{
    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, db.c_str(), nullptr) != 0)
        return "?";
    std::string out;
    if (cl_config_object_set *set = cl_config_lookup(h, path, 0, nullptr)) {
        cl_config_object *co = cl_config_first_object(set);
        const char *v = static_cast<const char *>(cl_config_get_value(co));
        int size = cl_config_get_value_size(co);
        if (v != nullptr && size > 0)
            out.assign(v, strnlen(v, size_t(size)));
        cl_config_destroy_object_set(set);
    }
    cl_config_disconnect(&h, nullptr);
    return out;
}

std::string HxcoredNodes::stored(int i, const char *path) const
{
    return stored_value(c_.hmconf(i) + "/hxclconfig", path);
}

void HxcoredNodes::prepare(int i)
{
    if (prepared_[size_t(i)])
        return;
    prepared_[size_t(i)] = true;
    int count = members_ > 0 ? members_ : c_.size();
    // A host outside the cluster: its own configuration names every node,
    // itself too.
    if (outsiders_ && i >= count)
        count = c_.size();
    std::vector<GmsgMember> members;
    for (int n = 0; n < count; n++)
        members.push_back({c_.hostname(n), uint32_t(n + 1), {{c_.addr4(n) + "/24", "5300", 1}}});
    yo *map = gmsg_config_yo(members);
    std::map<std::string, std::string> keys = {
        {"cluster_name", kClusterName},    {"cluster_id", std::to_string(kClusterId)},
        {"member_timeout", "2"},           {"quorum_method", "majority"},
        {"autostart_timeout", "600"},      {"online_quorum_changes", "false"},
    };
    for (const auto &[k, v] : keys_)
        keys[k] = v;
    for (const auto &[k, v] : keys)
        yo_map_set(map, k.c_str(), yo_string_create(v.c_str()));
    if (edit_)
        edit_(map, i);
    size_t len = 0;
    char *text = yo_serialize(map, &len);
    std::string cluster_map(text, len);
    free(text);
    yo_delete(&map);

    // One database for the nodes that share a configuration, as a cluster
    // has: written once, then copied byte for byte (each write would count
    // its own data version).
    std::string file = c_.hmconf(i) + "/hxclconfig";
    std::string key = std::to_string(count) + " " + hw_path_ + " " + std::to_string(polling_us_) + " " +
                      std::to_string(cluster_flags_) + " " + std::to_string(membership_version_) + "\n" + cluster_map;
    for (const Package &p : packages_) {
        key += "\n" + p.name + " " + std::to_string(p.flags) + " " + p.config + " " + p.run_script + " " +
               p.halt_script;
        for (const Service &s : p.services)
            key += " " + s.name + ":" + std::to_string(s.halt_timeout_s);
    }
    auto known = images_.find(key);
    if (known == images_.end()) {
        cdbfx::Builder b(file);
        b.cluster(kClusterId, kClusterName, cluster_flags_, auto_start_s_ * 1000000u, polling_us_, membership_version_);
        // The heartbeat subnet, so that the configuration library loads
        // the nodes' interfaces too.
        b.subnet(c_.subnet4(0), "255.255.255.0");
        for (int n = 0; n < count; n++) {
            std::string name = c_.hostname(n);
            b.node(name, uint32_t(n + 1));
            b.lan(name, "eth0", 1, 1, 0, hw_path_);
            b.ip(name, 1, c_.addr4(n), "255.255.255.0", BCONFIG_HB_NET);
        }
        b.text("/cluster_config", cluster_map);
        for (const Package &p : packages_) {
            b.pkg(p.name, p.id, p.flags, p.run_script, p.halt_script);
            uint32_t order = 1;
            for (int n : p.nodes)
                b.pkg_node(p.name, c_.hostname(n), uint32_t(n + 1), order++);
            for (const Service &s : p.services)
                b.pkg_service(p.name, s.name, s.id, s.halt_timeout_s);
            if (!p.config.empty())
                b.text("/pkgs/" + p.name + "/config", p.config);
        }
        for (const auto &[path, text] : texts_)
            b.text(path, text);
        if (db_edit_)
            db_edit_(b);
        if (b.commit() != 0)
            throw std::runtime_error("the database of node " + std::to_string(i) + " was not written");
        images_[key] = slurp(file);
    } else {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(known->second.data(), std::streamsize(known->second.size()));
        if (!out.flush())
            throw std::runtime_error("the database of node " + std::to_string(i) + " was not written");
        chmod(file.c_str(), 0600);
    }

    c_.set_platform_var(i, "HXCORED_LOG_FILE", log_path(i));
    c_.set_platform_var(i, "HXPROCD_LOG_FILE", c_.logdir(i) + "/hxprocd.log");
    // Membership lines up to level 2 (failure events, safety time).
    c_.set_platform_var(i, "HXCORED_CLM_LOG_LEVEL", "2");
    // A node fresh from its boot: an empty start record.
    std::ofstream(c_.hmrun(i) + "/.hx_start_time", std::ios::trunc).close();
    if (real_cfgd_) {
        std::vector<std::pair<std::string, std::string>> allow;
        for (int n = 0; n < count; n++)
            allow.push_back({c_.hostname(n), "root"});
        c_.write_peerallow(i, allow);
        c_.set_platform_var(i, "HXCFGD_LOG_FILE", c_.logdir(i) + "/hxcfgd.log");
        cfgd_pids_[size_t(i)] = c_.start_cfgd(i, {"-d"}, "cfgd");
        return;
    }
    std::vector<std::string> args = {bin("tests/cfgd_test_server"), "--cluster", kClusterName, "--cluster-id",
                                     std::to_string(kClusterId), "--status", std::to_string(status_), "--node-id", std::to_string(i + 1),
                                     "--release", release_};
    for (int n = 0; n < count; n++) {
        args.push_back("--member");
        args.push_back(c_.hostname(n) + ":" + std::to_string(n + 1) + ":1");
    }
    Ready up = c_.spawn_ready(i, args, "cfgd", ready_port_line(TestCluster::kCfgPort), std::chrono::seconds(10));
    cfgd_pids_[size_t(i)] = up.pid;
    if (!up.ok)
        throw std::runtime_error("the configuration daemon's stand-in did not come up on node " + std::to_string(i) +
                                 ": " + up.why);
}

namespace {

// Whether the service daemon's pid file is free: hxprocd holds a lock on
// its byte 1 for its whole life.
bool service_daemon_gone(const std::string &lock_path)
{
    int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool free = lseek(fd, 1, SEEK_SET) == 1 && lockf(fd, F_TEST, 1) == 0;
    close(fd);
    return free;
}

} // namespace

bool HxcoredNodes::safety(int i, deadman_soft_state *st) const
{
    std::string raw = slurp(c_.state_file(i));
    return deadman_soft_decode(reinterpret_cast<const uint8_t *>(raw.data()), uint32_t(raw.size()), st) == 0;
}

pid_t HxcoredNodes::start(int i, const std::map<std::string, std::string> &env)
{
    deadman_soft_state st{};
    auto reset_pending = [&] {
        return safety(i, &st) && st.armed && st.owner_pid != 0 && gone(pid_t(st.owner_pid));
    };
    // Bounded by the longest safety time of the tests' timings, with room.
    if (reset_pending() && !wait_until(std::chrono::seconds(90), [&] { return !reset_pending(); }))
        throw std::runtime_error("the safety timer of node " + std::to_string(i) +
                                 " did not reset it after its daemon ended");
    prepare(i);
    // The service daemon of a cluster daemon that was killed ends once it
    // sees its channel closed; the next one can only start after that.
    std::string lock = c_.hmrun(i) + "/hxprocd.pid.lck";
    wait_until(std::chrono::seconds(10), [&] { return service_daemon_gone(lock); });
    pids_[size_t(i)] = c_.spawn_daemon(i, {bin("hxcored"), "-j"}, "hxcored", env);
    return pids_[size_t(i)];
}

void HxcoredNodes::start_all(int n)
{
    for (int i = 0; i < n; i++)
        prepare(i);
    for (int i = 0; i < n; i++)
        start(i);
}

::testing::AssertionResult HxcoredNodes::start_reformed(int n, std::chrono::milliseconds limit)
{
    use_hxcfgd();
    for (int i = 0; i < n; i++) {
        prepare(i);
        c_.set_platform_var(i, "HXCORED_CDB_LOG_LEVEL", "3");
    }
    for (int i = 0; i < n; i++)
        start(i);
    for (int i = 0; i < n; i++)
        if (!wait_log(i, kReformed, limit))
            return ::testing::AssertionFailure() << "node " << i << "\n" << log(i);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HxcoredNodes::kill_reformed(int victim, int n, std::chrono::milliseconds limit)
{
    std::vector<size_t> before(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        before[size_t(i)] = count_log(i, kReformed);
    if (kill(pid(victim), SIGKILL) != 0)
        return ::testing::AssertionFailure() << "node " << victim << "'s hxcored could not be killed: "
                                             << strerror(errno);
    for (int i = 0; i < n; i++)
        if (i != victim && !wait_log(i, kReformed, limit, before[size_t(i)] + 1))
            return ::testing::AssertionFailure() << "node " << i << "\n" << log(i);
    return ::testing::AssertionSuccess();
}

} // namespace hmtest
