#include "e2e/support/cmd_nodes.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "cmd/cmd_init.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/adf_tree.h"
#include "config/verify/cf_apply.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/support/log_capture.h"

namespace hmtest {

std::string bin(const std::string &name) { return program_path(name); }

CmdNodes::CmdNodes(int count, int daemons, int bridges, const std::string &prefix, int named_search_s,
                   Cm2Ratios ratios)
    : c(count, bridges, prefix), bridges_(bridges), heartbeat_bridges_(bridges), cfgd_(size_t(count), -1)
{
    if (ratios == Cm2Ratios::short_member_timeout)
        set_short_timeout_ratios(c);
    // The nodes answer a search within milliseconds: a named search need
    // not wait 30 s for a node cut off or a cluster that no node claims yet.
    if (named_search_s > 0)
        c.set_named_search_seconds(named_search_s);
    for (int n = 0; n < count; n++) {
        if (symlink(bin("hxcored").c_str(), (c.lbin(n) + "/hxcored").c_str()) != 0 || !set_script_sbin(c, n))
            throw std::runtime_error("cannot prepare node " + std::to_string(n));
        c.set_platform_var(n, "HXCORED_LOG_FILE", hxcored_log_path(n));
        c.set_platform_var(n, "HXPROCD_LOG_FILE", c.logdir(n) + "/hxprocd.log");
        c.set_platform_var(n, "HXCORED_CLM_LOG_LEVEL", "2");
        // A node fresh from its boot: an empty start record.
        std::ofstream(c.hmrun(n) + "/.hx_start_time", std::ios::trunc).close();
        bind_dmidecode(c, n);
        // The package checks write a file of the same name into /var/tmp on
        // every node of the package and remove it there again.
        c.own_dir(n, "/var/tmp");
    }
    for (int n = 0; n < (daemons < 0 ? count : daemons); n++)
        start_cfgd(n);
}

CmdNodes::~CmdNodes() = default;

std::string CmdNodes::cluster_file(const std::string &name, const std::vector<int> &nodes,
                                   const std::string &extra, long member_timeout_us,
                                   const std::vector<std::string> &node_lines) const
{
    std::string s = "CLUSTER_NAME " + name + "\nMEMBER_TIMEOUT " + std::to_string(member_timeout_us) +
                    "\nAUTO_START_TIMEOUT 120000000\n" +
                    "MAX_CONFIGURED_PACKAGES 300\nCONFIGURED_IO_TIMEOUT_EXTENSION 0\n" + extra;
    for (size_t i = 0; i < nodes.size(); i++) {
        const int n = nodes[i];
        s += "NODE_NAME " + c.hostname(n) + "\n" + (i < node_lines.size() ? node_lines[i] : "");
        for (int b = 0; b < heartbeat_bridges_; b++)
            s += "  NETWORK_INTERFACE " + c.ifname(b) + "\n    HEARTBEAT_IP " + c.addr4(n, b) + "\n";
    }
    return s;
}

std::string CmdNodes::package_file(const std::string &name, const std::vector<int> &nodes,
                                   const std::string &extra) const
{
    std::string s = "package_name " + name +
                    "\nmodule_name hm/basic\nmodule_version 1\nmodule_name hm/failover\nmodule_version 1\n";
    for (int n : nodes)
        s += "node_name " + c.hostname(n) + "\n";
    return s + "auto_run no\n" + extra;
}

std::string CmdNodes::put(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
    if (!f.flush() || chmod(path.c_str(), 0644) != 0)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string bind_dmidecode(TestCluster &c, int n)
{
    const std::string dmi = CmdNodes::put(c.node_dir(n) + "/dmidecode",
                                          "#!/bin/sh\necho '# dmidecode 3.4'\necho 'SMBIOS 2.7 present.'\n"
                                          "echo 'System Information'\necho '\tUUID: "
                                          "4c4c4544-0000-1000-8000-00000000000" +
                                              std::to_string(n) + "'\n");
    if (chmod(dmi.c_str(), 0755) != 0)
        throw std::runtime_error("cannot write " + dmi);
    c.bind_file(n, "/usr/sbin/dmidecode", dmi);
    return dmi;
}

void CmdNodes::without_dmi(int n)
{
    // The file bound over the node's /usr/sbin/dmidecode, rewritten in place.
    const std::string dmi = put(c.node_dir(n) + "/dmidecode",
                                "#!/bin/sh\necho '# dmidecode 3.4'\n"
                                "echo '/dev/mem: No such file or directory' >&2\nexit 1\n");
    if (chmod(dmi.c_str(), 0755) != 0)
        throw std::runtime_error("cannot write " + dmi);
}

std::string CmdNodes::apply_cluster_file(int n, const std::string &path)
{
    return run_command_client(c, n, "cmd_nodes", 0, [&] {
        cl *rec = nullptr;
        LogCapture log;
        if (cf_read_cluster_file(path.c_str(), &rec, CF_READ_ALL, nullptr) != 0 ||
            cf_find_config(rec, 0x10, 0xD0, nullptr) != 0 || cf_find_config(rec, 0x1FBF, 0xD0, nullptr) != 0) {
            std::string s = "refused\n";
            for (const auto &l : log.lines())
                s += l.text;
            return s;
        }
        int rc = cf_configure_cluster(rec, nullptr, 0, CF_CMD_APPLY, nullptr);
        std::string s = "rc=" + std::to_string(rc);
        if (rc != 0)
            for (const auto &l : log.lines())
                if (l.level <= 1)
                    s += "\n" + l.text;
        return s;
    });
}

bool CmdNodes::wait_formed(std::chrono::milliseconds limit, int count)
{
    if (count < 0)
        count = c.size();
    const auto end = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    };
    const std::string formed = std::to_string(count) + " nodes have formed a new cluster";
    for (int n = 0; n < count; n++)
        if (!wait_hxcored_log(n, formed, left()))
            return false;
    // The coordinator logs the version event once per member.
    return wait_until(left(), [&] {
        for (int n = 0; n < count; n++)
            if (count_of(slurp(hxcored_log_path(n)), "Event - Cluster CDB version ") >= size_t(count))
                return true;
        return false;
    });
}

CommandResult CmdNodes::cmd(int node, std::vector<std::string> argv, const std::string &input,
                            std::chrono::milliseconds limit)
{
    static int seq = 0;
    const std::string in = put(c.node_dir(node) + "/stdin." + std::to_string(++seq), input);
    std::vector<std::string> words = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < '" + in + "'", bin(argv[0])};
    words.insert(words.end(), argv.begin() + 1, argv.end());
    return c.run(node, words, limit);
}

CommandResult CmdNodes::cmd_when_free(int node, const std::vector<std::string> &argv, const std::string &input)
{
    CommandResult r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int tries = 0; tries < 120; tries++) {
        if (tries > 0) {
            if (std::chrono::steady_clock::now() >= until)
                break;
            usleep(500000);
        }
        r = cmd(node, argv, input);
        if (r.status == 0 ||
            (r.output.find("Another configuration transaction is currently in progress") == std::string::npos &&
             r.output.find("Cluster is busy right now, please try your request again later.") == std::string::npos))
            break;
    }
    return r;
}

std::string CmdNodes::start_cluster(int count, std::chrono::milliseconds limit)
{
    CommandResult r = cmd(0, {"hxclusterup"});
    if (r.status != 0)
        return "hxclusterup: " + r.output;
    return wait_formed(limit, count) ? "" : "the cluster of " + std::to_string(count) + " nodes did not form and settle";
}

std::string CmdNodes::in_process(int n, std::vector<std::string> words, const std::function<int(int, char **)> &body)
{
    static int seq = 0;
    const std::string errfile = c.node_dir(n) + "/stderr." + std::to_string(++seq);
    return run_command_client(c, n, words[0].c_str(), 0, [&] {
        fflush(stderr);
        const int saved = dup(2);
        const int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (saved < 0 || fd < 0)
            return std::string("cannot capture standard error");
        dup2(fd, 2);
        close(fd);
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        Cmd_Name = argv[0];
        const int rc = body(int(words.size()), argv.data());
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        return "rc=" + std::to_string(rc) + "\n" + slurp(errfile);
    });
}

std::string CmdNodes::hxcored_log_path(int n) const
{
    return c.logdir(n) + "/hxcored.log";
}

bool CmdNodes::wait_hxcored_log(int n, const std::string &needle, std::chrono::milliseconds limit,
                                size_t times) const
{
    return wait_until(limit, [&] { return count_of(slurp(hxcored_log_path(n)), needle) >= times; });
}

std::string CmdNodes::db(int n) const
{
    return slurp(c.hmconf(n) + "/hxclconfig");
}

std::string CmdNodes::stored(int n, const char *path) const
{
    return stored_value(c.hmconf(n) + "/hxclconfig", path);
}

bool CmdNodes::same_db(const std::vector<int> &nodes) const
{
    if (nodes.empty())
        return false;
    const std::string first = db(nodes[0]);
    if (first.empty())
        return false;
    for (int n : nodes)
        if (db(n) != first)
            return false;
    return true;
}

void CmdNodes::stop_cfgd(int n)
{
    if (cfgd_[size_t(n)] > 0)
        c.stop(cfgd_[size_t(n)]);
    cfgd_[size_t(n)] = -1;
}

void CmdNodes::start_cfgd(int n)
{
    cfgd_[size_t(n)] = start_node_cfgd(c, n, "cfgd");
}

} // namespace hmtest
