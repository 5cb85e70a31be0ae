// Node-search test fixture (search_fixture.h).
#include "e2e/support/search_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "config/support/cf_cdb_builder.h"
#include "support/wait.h"

namespace hmtest {

std::string test_bin(const std::string &name)
{
    return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

std::map<std::string, PnodeFields> search_tool_pnodes(const std::string &out)
{
    std::map<std::string, PnodeFields> m;
    for (const std::string &line : lines_with(out, "pnode ")) {
        if (line.rfind("pnode ", 0) != 0)
            continue;
        std::istringstream in(line.substr(6));
        std::string name, kv;
        in >> name;
        while (in >> kv) {
            size_t eq = kv.find('=');
            if (eq != std::string::npos)
                m[name][kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    return m;
}

long search_tool_ms(const std::string &out, size_t which)
{
    std::vector<std::string> l = lines_with(out, "search scope=");
    if (which >= l.size())
        return -1;
    return atol(l[which].substr(l[which].find("ms=") + 3).c_str());
}

void write_cluster_db(TestCluster &c, int n, const std::string &cluster, uint32_t cluster_id,
                      const std::vector<int> &member_nodes, const std::string &cluster_map)
{
    // Written by a child: the database client keeps what it learnt of the
    // host, which the node-side clients a test forks must not inherit.
    std::string file = c.hmconf(n) + "/hxclconfig";
    unlink(file.c_str());
    int rc = c.run_in_node(n, [&] {
        cdbfx::Builder b(file);
        b.cluster(cluster_id, cluster);
        b.subnet(c.subnet4(0), "255.255.255.0");
        for (int m : member_nodes) {
            std::string host = c.hostname(m);
            b.node(host, uint32_t(m + 1));
            b.lan(host, "eth0", 1, 1);
            b.ip(host, 1, c.addr4(m), "255.255.255.0", BCONFIG_HB_NET);
        }
        if (!cluster_map.empty())
            b.text("/cluster_config", cluster_map);
        return b.commit() == 0 ? 0 : 1;
    });
    if (rc != 0)
        throw std::runtime_error("the database of node " + std::to_string(n) + " was not written");
    unlink((file + ".tmp").c_str());
}

pid_t start_member_cfgd(TestCluster &c, int n, const std::vector<int> &member_nodes, const std::string &name,
                        int log_level)
{
    write_cluster_db(c, n, "c1", 7, member_nodes);
    return start_node_cfgd(c, n, name, log_level);
}

pid_t start_node_cfgd(TestCluster &c, int n, const std::string &name, int log_level)
{
    std::vector<std::pair<std::string, std::string>> allow;
    for (int m = 0; m < c.size(); m++)
        allow.push_back({c.hostname(m), "root"});
    c.write_peerallow(n, allow);
    c.set_platform_var(n, "HXCFGD_LOG_LEVEL", std::to_string(log_level));
    return c.start_cfgd(n, {"-d"}, name);
}

void SearchTest::start_daemon(TestCluster &c, int n, const std::vector<int> &member_nodes,
                              const std::vector<std::string> &extra, const std::string &name)
{
    std::vector<std::string> argv{test_bin("cfgd_test_server"), "--cluster", "c1", "--cluster-id",
                                  "7", "--status", "1", "--node-id", std::to_string(n + 1)};
    for (int m : member_nodes) {
        argv.push_back("--member");
        argv.push_back(c.hostname(m) + ":" + std::to_string(m + 1) + ":1");
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    Ready up = c.spawn_ready(n, argv, name, ready_port_line(TestCluster::kCfgPort), std::chrono::seconds(10));
    pids_[n] = up.pid;
    logs_[n] = c.logdir(n) + "/" + name + ".out";
    ASSERT_TRUE(up.ok) << up.why;
}

void SearchTest::start_hxcfgd(TestCluster &c, int n, const std::vector<int> &member_nodes,
                              const std::string &name)
{
    pids_[n] = start_member_cfgd(c, n, member_nodes, name);
    logs_[n] = c.logdir(n) + "/" + name + ".out";
}

std::string SearchTest::daemon_log(TestCluster &, int n)
{
    return read_file(logs_[n]);
}

std::string SearchTest::run_tool(TestCluster &c, const std::vector<std::string> &steps,
                                 std::chrono::milliseconds limit)
{
    std::vector<std::string> argv{test_bin("cl_com_search")};
    argv.insert(argv.end(), steps.begin(), steps.end());
    CommandResult r = c.run(0, argv, limit);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

} // namespace hmtest
