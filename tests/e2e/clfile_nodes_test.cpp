// The cluster file reader where it asks the nodes, on three harness nodes
// that run the real configuration daemon: access-policy sets, judged with
// the nodes' answer whether duplicate roles are allowed.
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/cf_acp.h"
#include "config/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "utils/support/log_capture.h"
#include "utils/yo.h"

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
    int rc = cf_read_cluster_file(path, &c, CF_READ_ALL, nullptr);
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
    s << "map " << (list != nullptr ? yo_list_size(list) : 0) << "\n";
    cf_destroy_cluster(&c);
    return s.str();
}

TEST(ClfileNodes, PolicySets)
{
    TestCluster c(3);
    for (int i = 0; i < 3; i++)
        hmtest::start_member_cfgd(c, i, {0, 1, 2});
    const std::string h0 = c.hostname(0), h1 = c.hostname(1);
    const std::string nodes = node_blocks(c);
    auto set = [](const std::string &users, const std::string &host, const std::string &role) {
        return "USER_NAME " + users + "\nUSER_HOST " + host + "\nUSER_ROLE " + role + "\n";
    };

    // Two users of one set share its group id; a second set for another
    // host takes the next one; a third set for the first host joins its
    // policy with a group id of its own.
    std::string got = hmtest::run_command_client(c, 0, "clfile_nodes_test", 0, [&] {
        return read_text(nodes + set("alice bob", h0, "monitor") + set("carol", h1, "PACKAGE_ADMIN") +
                         set("dave", h0, "full_admin"));
    });
    EXPECT_EQ(got, "rc=0\n" + h0 + ": alice/10/1 bob/10/1 dave/30/3\n" + h1 + ": carol/20/2\nmap 2\n");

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
    if (HasFailure())
        c.dump_logs();
}

} // namespace
