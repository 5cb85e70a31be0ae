// The cluster file reader where it asks the nodes, on three harness nodes
// that run the real configuration daemon with a stored configuration
// (cluster c1, id 7, node i with id i + 1 and interface eth0 of lan id 1):
// access-policy sets, judged with the nodes' answer whether duplicate
// roles are allowed, and files read over the stored configuration.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "config/clfile/cf_clfile.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

using hmtest::TestCluster;

namespace {

// The three node blocks, node i with heartbeat address 10.0.0.<i+1>.
std::string node_blocks(TestCluster &c)
{
    std::string s = "CLUSTER_NAME c1\n";
    for (int i = 0; i < 3; i++)
        s += "NODE_NAME " + c.hostname(i) + "\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0." +
             std::to_string(i + 1) + "\n";
    return s;  // 10 lines
}

// Reads text on the node (in the calling process); "rc=<rc>" then one line
// per host policy "<host>: <user>/<privilege>/<group> ..." and the size of
// the map's access_control_policies, or the log on failure.
std::string read_text(const std::string &text)
{
    char path[] = "/tmp/clfile_nodes.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "cannot write the file";
    close(fd);
    hmtest::LogCapture log;
    cl *c = nullptr;
    size_t handles = cf_clfile_handles_built();
    int rc = cf_read_cluster_file(path, &c, CF_READ_ALL, nullptr);
    handles = cf_clfile_handles_built() - handles;
    unlink(path);
    std::ostringstream s;
    s << "rc=" << rc << "\n";
    if (rc != 0) {
        for (const auto &l : log.lines())
            s << l.text;
        return s.str();
    }
    for (cf_acp *a : cf_each<cf_acp>(c->acps)) {
        s << a->acp.host << ":";
        for (cf_acp_user *u : cf_each<cf_acp_user>(a->users))
            s << " " << u->user.user_name << "/" << ntohl(u->user.role) << "/" << ntohl(u->user.group_id);
        s << "\n";
    }
    yo *list = yo_map_get(c->cluster_config, "access_control_policies");
    s << "map " << (list != nullptr ? yo_list_size(list) : 0) << " handles " << handles << "\n";
    cf_destroy_cluster(&c);
    return s.str();
}

// Writes text to a file of its own; its path.
std::string write_file(const std::string &text)
{
    char path[] = "/tmp/clfile_nodes.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok ? path : "";
}

// The stored configuration of c1 as the nodes give it, with one package
// added in memory; null when it cannot be loaded.
cl *load_stored()
{
    char *names[] = {const_cast<char *>("c1")};
    cl_com_search(0, nullptr, 0, names, 1, nullptr);
    cl_com_handle *clh = cl_com_open_cluster("c1", nullptr, nullptr);
    if (clh == nullptr)
        return nullptr;
    cl *old = nullptr;
    if (cf_get_cluster(clh, &old, CF_GET_NO_MEMBER_TIMEOUT, nullptr) != 0)
        old = nullptr;
    cl_com_close_cluster(clh);
    if (old != nullptr)
        fx::add_pkg(old, 1, "pkgA");
    return old;
}

// "<name>=<id>[<lan>:<lan id>[o] ...]" per node, 'o' when the interface
// carries a copied lan object; then the cluster id and the packages.
std::string ids(cl *c)
{
    std::ostringstream s;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        s << n->node.node_name << "=" << ntohl(n->node.node_id) << (n->node_object != nullptr ? "o" : "") << "[";
        for (cf_net *net : cf_each<cf_net>(n->nets))
            s << " " << net->net.if_name << ":" << ntohl(net->net.if_id) << (net->lan_object != nullptr ? "o" : "");
        s << " ] ";
    }
    s << "cluster " << ntohl(c->cluster.cluster_id) << " pkgs";
    for (pkg *p : cf_each<pkg>(c->pkgs))
        s << " " << p->pkg.pkg_name;
    return s.str();
}

TEST(ClfileNodes, PolicySetsAndTheStoredConfiguration)
{
    TestCluster c(3);
    c.set_named_search_seconds(); // a node that does not answer costs each search 4 s
    std::vector<pid_t> cfgd;
    for (int i = 0; i < 3; i++)
        cfgd.push_back(hmtest::start_member_cfgd(c, i, {0, 1, 2}));
    const std::string h0 = c.hostname(0), h1 = c.hostname(1);
    const std::string nodes = node_blocks(c);
    auto set = [](const std::string &users, const std::string &host, const std::string &role) {
        return "USER_NAME " + users + "\nUSER_HOST " + host + "\nUSER_ROLE " + role + "\n";
    };

    // Two users of one set share its group id; a second set for another
    // host takes the next one; a third set for the first host joins its
    // policy with a group id of its own.  The nodes are asked once.
    std::string got = hmtest::run_command_client(c, 0, "clfile_nodes_test", 0, [&] {
        return read_text(nodes + set("alice bob", h0, "monitor") + set("carol", h1, "PACKAGE_ADMIN") +
                         set("dave", h0, "full_admin"));
    });
    EXPECT_EQ(got, "rc=0\n" + h0 + ": alice/10/1 bob/10/1 dave/30/3\n" + h1 + ": carol/20/2\nmap 2 handles 1\n");

    // Refusals that need the nodes' answer (lines: the node blocks are 1-10).
    struct Row {
        const char *what;
        std::string text;
        std::string logged;
    };
    const Row rows[] = {
        {"the same user and host twice", set("alice", h0, "monitor") + set("bob alice", h0, "monitor"),
         "Duplicate access control policy for user alice at line 15.\nEither remove policy for user alice from " + h0 +
             ",\nor remove policy for ANY_USER from " + h0 + ".\n"},
        {"the role root", set("alice", h1, "root"), "Unsupported USER ROLE root specified"},
        {"a file ending after USER_HOST", "USER_NAME alice\nUSER_HOST " + h1 + "\n",
         "Unable to find USER_ROLE entry for the access control policy on line 12\n"},
        {"a role with two words", "USER_NAME alice\nUSER_HOST " + h1 + "\nUSER_ROLE monitor full_admin\n",
         "USER_ROLE has more than one role on line 13.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        got = hmtest::run_command_client(c, 0, "clfile_nodes_test", 0, [&] { return read_text(nodes + row.text); });
        EXPECT_EQ(got.rfind("rc=-1\n", 0), 0u) << got;
        EXPECT_NE(got.find(row.logged), std::string::npos) << got;
    }

    // Over the stored configuration: the node blocks in another order keep
    // their node and lan ids and copies of the stored objects; a new node
    // and a new interface get the lowest free ids; the stored package moves
    // into the new record and the stored record is gone.  One handle over
    // the stored nodes serves the five interfaces.
    const std::string h2 = c.hostname(2);
    auto block = [](const std::string &name, const std::string &lans) {
        return "NODE_NAME " + name + "\n" + lans;
    };
    const std::string reordered = "CLUSTER_NAME c1\n" +
                                  block(h2, "  NETWORK_INTERFACE eth1\n    STATIONARY_IP 10.1.0.3\n"
                                            "  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.3\n") +
                                  block(h0, "  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.1\n") +
                                  block("nodex", "  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.9\n") +
                                  block(h1, "  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.2\n");
    got = hmtest::run_command_client(c, 0, "clfile_nodes_test", 0, [&] {
        cl *old = load_stored();
        if (old == nullptr)
            return std::string("no stored configuration");
        std::string path = write_file(reordered);
        cl *rec = old;
        size_t handles = cf_clfile_handles_built();
        int rc = cf_read_cluster_file(path.c_str(), &rec, CF_READ_ALL, nullptr);
        handles = cf_clfile_handles_built() - handles;
        unlink(path.c_str());
        std::string s = "rc=" + std::to_string(rc) + " " + ids(rec) + (rec != old ? " replaced" : " kept") +
                        " handles " + std::to_string(handles);
        cf_destroy_cluster(&rec);
        return s;
    });
    EXPECT_EQ(got, "rc=0 " + h2 + "=3o[ eth1:2 eth0:1o ] " + h0 + "=1o[ eth0:1o ] nodex=4[ eth0:1 ] " + h1 +
                       "=2o[ eth0:1o ] cluster 7 pkgs pkgA replaced handles 1");

    // A file refused at its last line leaves the caller's pointer and the
    // stored record as they were.
    got = hmtest::run_command_client(c, 0, "clfile_nodes_test", 0, [&] {
        cl *old = load_stored();
        if (old == nullptr)
            return std::string("no stored configuration");
        std::string before = ids(old);
        std::string path = write_file(reordered + "LOAD_BALANCING maybe\n");
        cl *rec = old;
        int rc = cf_read_cluster_file(path.c_str(), &rec, CF_READ_ALL, nullptr);
        unlink(path.c_str());
        std::string s = "rc=" + std::to_string(rc) + (rec == old ? " same" : " changed") +
                        (ids(old) == before ? " intact" : " altered: " + ids(old));
        cf_destroy_cluster(&old);
        return s;
    });
    EXPECT_EQ(got, "rc=-1 same intact");

    // With every configuration daemon stopped no handle can be built for
    // the stored cluster: the read fails at its CLUSTER_NAME line.
    for (pid_t p : cfgd)
        c.stop(p);
    got = hmtest::run_command_client(c, 0, "clfile_nodes_test", 0, [&] {
        cl *old = fx::new_cluster(7, "c1");
        for (int i = 0; i < 3; i++)
            fx::add_node(old, uint32_t(i + 1), c.hostname(i).c_str());
        std::string path = write_file(reordered);
        hmtest::LogCapture log;
        cl *rec = old;
        int rc = cf_read_cluster_file(path.c_str(), &rec, CF_READ_ALL, nullptr);
        unlink(path.c_str());
        std::string s = "rc=" + std::to_string(rc) + (rec == old ? " same" : " changed") + " lines=" +
                        std::to_string(log.count("Unable to get cluster handle for cluster c1in cf_read_cluster_file.\n"));
        fx::free_cluster(old);
        return s;
    });
    EXPECT_EQ(got, "rc=-1 same lines=1");
    if (HasFailure())
        c.dump_logs();
}

} // namespace
