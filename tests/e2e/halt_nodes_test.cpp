// Halting nodes past the configuration lock, on three harness nodes whose
// real configuration daemons hold the lock. The halt runs in node
// 0 over a cluster handle built for the three nodes (node 2 serving the
// online target); package, node and group requests go to recording
// doubles. Rows: a clean halt (order, the wait, the closing texts), a
// group member on a halting node, and the local node's lock held by
// another process.
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cf_halt.h"
#include "e2e/support/hxcored_nodes.h"
#include "config/cf_list_walk.h"
#include "config/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_com_init.h"
#include "utils/hm_net.h"
#include "utils/cl_com_online.h"
#include "utils/cl_com_probed.h"
#include "utils/cl_msg.h"
#include "utils/hm_net.h"
#include "utils/hm_version.h"

using namespace std::chrono_literals;
using hmtest::count_of;
using hmtest::slurp;
using hmtest::TestCluster;

namespace {

std::string bin(const std::string &name)
{
    return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/" + name;
}

FILE *out = nullptr; // the child's record of calls and log lines
std::vector<uint32_t> members;

void to_file(void *, int, int, int, const char *format, va_list ap)
{
    vfprintf(out, format, ap);
    fflush(out);
}

void call(const std::string &s)
{
    fprintf(out, "CALL %s\n", s.c_str());
    fflush(out);
}

// A pnode as a search would leave it; node 2's cluster daemon is the
// running one, so it serves the online target.
void add_node(cl_com_handle *clh, const std::string &name, const std::string &addr, bool online)
{
    pnode *p = cl_com_p_add_pnode(name.c_str(), clh->cluster_name, nullptr);
    p->valid_targets = online ? CL_COM_ALL_TARGETS : CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET);
    p->checked_targets = CL_COM_ALL_TARGETS;
    p->cfg_msg_version = 33;
    if (online)
        p->flags |= CLUSTER_RUNNING;
    cl_com_p_copy_text(p->release_version, HM_RELEASE_VERSION, sizeof p->release_version);
    p->best_af = PROTO_IPV4;
    inet_pton(AF_INET, addr.c_str(), p->best_addr);
    if (cl_com_p_is_local_host(name.c_str())) {
        p->flags |= LOCAL_NODE;
        local_pnode = p;
    }
    cl_com_handle *nh = cl_com_add_node(clh, name.c_str(), nullptr);
    if (nh != nullptr)
        cl_com_close_node(nh);
}

const cf_halt_ops kDoubles = {
    [](cl_com_handle *, const char *node, const char *, cl_clogh *) {
        call(std::string("audit ") + node);
        return 0;
    },
    [](cl_com_handle *, cl *, cf_node *n, pkg *p, cl_clogh *) {
        call(std::string("disable ") + p->pkg.pkg_name + " on " + n->node.node_name);
        return 0;
    },
    [](cl_com_handle *, cl *, pkg *p, const char *, cl_clogh *) {
        call(std::string("disable-switching ") + p->pkg.pkg_name);
        p->flags &= ~CF_PKG_SWITCHING;
        return 0;
    },
    [](cl_com_handle *, cl *, pkg *p, const char *, cl_clogh *) {
        p->flags |= CF_PKG_SWITCHING;
        return 0;
    },
    [](cl_com_handle *, cl *c, const char *const *names, int count, int, const char *, int, cl_clogh *) {
        for (int i = 0; i < count; i++) {
            call(std::string("enable ") + names[i]);
            cf_lookup_package_by_name(c, names[i])->flags |= CF_PKG_SWITCHING;
        }
        return 0;
    },
    [](cl *, pkg *, cf_node *, char *, size_t, cl_clogh *) { return 0; },
    [](cl *, pkg *, pkg *p, cf_node *, pkg **array, int size, cl_clogh *) {
        for (int i = 0; i < size; i++) {
            if (array[i] == p)
                return;
            if (array[i] == nullptr) {
                array[i] = p;
                return;
            }
        }
    },
    [](cl_com_handle *, cl *, pkg *p, const char *const *nodes, int, const char *, int, cl_clogh *) {
        call(std::string("halt ") + p->pkg.pkg_name + " on " + nodes[0]);
        p->flags |= CF_PKG_DOWN;
        return 0;
    },
    [](cl_com_handle *, cl *, cf_node *n, int, int, const char *, cl_clogh *) {
        call(std::string("halt-node ") + n->node.node_name);
        return 0;
    },
    [](cl *, const char *const *, int count, int state, int seconds, int, cl_clogh *) {
        call("wait " + std::to_string(count) + " state=" + std::to_string(state) + " s=" +
             std::to_string(seconds));
        return 0;
    },
    [](cl_com_handle *, uint32_t *ids, int max, int *count, cl_clogh *) {
        *count = 0;
        for (uint32_t id : members)
            if (*count < max)
                ids[(*count)++] = id;
        return 0;
    },
    [](cl *, cl_clogh *) { return "A.12.10.00"; },
};

struct Result {
    int rc = -100;
    std::string text;
};

Result run_halt(TestCluster &c, std::vector<uint32_t> group_members, bool with_package, int force,
                int detach = 0, bool local_running = true)
{
    const std::string path = c.node_dir(0) + "/halt.out";
    int status = c.run_in_node(
        0,
        [&] {
            out = fopen(path.c_str(), "w");
            cl_clog_output o{};
            cl_clog_output_setup(&o, nullptr, nullptr, to_file);
            cl_clog_set_global_output(&o);
            clog_global_max_level = 0;
            cl_msg_init(1, nullptr);
            // This child is on node 0: the name the parent may have set
            // up before (the machine's) is not its own.
            hm_forget_hostname();
            cl_com_p_undo_init();
            if (cl_com_am_generic_client("halt_nodes_test", nullptr) != 0)
                return 2;
            cl_com_handle *clh = cl_com_create_temporary_cluster("c1", 7, nullptr);
            if (clh == nullptr)
                return 3;
            for (int i = 0; i < 3; i++)
                add_node(clh, c.hostname(i), c.addr4(i), i == 2);
            cf_halt_requests = kDoubles;
            cf_halt_settle_ms = 0;
            members = group_members;
            // Node 2 comes first in the record, so only the online target
            // puts it last.
            cl *rec = fx::new_cluster(7, "c1");
            rec->flags = CF_CL_UP;
            for (int i : {2, 0, 1}) {
                cf_node *n = fx::add_node(rec, static_cast<uint32_t>(i + 1), c.hostname(i).c_str());
                n->flags = i == 0 && !local_running ? CF_NODE_NO_CLUSTER : CF_NODE_CLUSTER_RUNNING;
                snprintf(n->hm_version, sizeof n->hm_version, "%s", HM_RELEASE_VERSION);
            }
            if (with_package) {
                pkg *p = fx::add_pkg(rec, 1, "fo", CF_PKG_TYPE_MODULAR);
                fx::add_pkg_node(p, 2, 1, 0x4);
                fx::add_pkg_node(p, 3, 2, 0x2);
                p->current_owner = 2;
                p->flags = CF_PKG_SWITCHING | CF_PKG_UP;
            }
            int rc = cf_halt_nodes(clh, rec, nullptr, 0, 0, force, detach, "audit", 0, "hxclusterdown", 0, nullptr);
            fprintf(out, "RESULT %d\n", rc);
            fclose(out);
            fx::free_cluster(rec);
            cl_com_close_cluster(clh);
            return 0;
        },
        120s);
    Result r;
    r.text = slurp(path);
    if (status != 0)
        return r;
    size_t at = r.text.find("RESULT ");
    if (at != std::string::npos)
        r.rc = atoi(r.text.c_str() + at + 7);
    return r;
}

// The configuration daemon's lines for a lock and an unlock request.
const std::string kLocked = "Locking configuration change lock ";
const std::string kUnlocked = "Unlocking configuration change lock ";

class HaltNodes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The real configuration daemon on every node, logging its lock
        // lines.
        h.use_hxcfgd();
        c.set_platform_var_all("HXCFGD_LOG_LEVEL", "1");
        for (int i = 0; i < 3; i++)
            h.prepare(i);
    }
    std::string server(int i) { return c.output_of(i, "cfgd"); }
    std::vector<std::string> calls(const std::string &text, const std::string &prefix)
    {
        std::vector<std::string> v;
        size_t p = 0;
        while ((p = text.find("CALL " + prefix, p)) != std::string::npos) {
            size_t e = text.find('\n', p);
            v.push_back(text.substr(p + 5, e - p - 5));
            p = e;
        }
        return v;
    }
    TestCluster c{3};
    hmtest::HxcoredNodes h{c};
};

} // namespace

TEST_F(HaltNodes, OnlineTargetNodeLastThenTheWait)
{
    Result r = run_halt(c, {}, false, 0);
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(calls(r.text, "halt-node"),
              (std::vector<std::string>{"halt-node " + c.hostname(0), "halt-node " + c.hostname(1),
                                        "halt-node " + c.hostname(2)}))
        << r.text;
    EXPECT_EQ(calls(r.text, "wait"), std::vector<std::string>{"wait 3 state=2 s=60"});
    EXPECT_EQ(count_of(r.text, "This operation may take some time.\n"), 1u);
    size_t ok = r.text.find("Successfully halted all nodes specified.\nHalt operation complete.\n");
    EXPECT_NE(ok, std::string::npos) << r.text;
    EXPECT_LT(r.text.find("CALL wait"), ok);
    // The local node's lock was taken and given back; no other node was locked.
    EXPECT_EQ(count_of(server(0), kLocked), 1u) << server(0);
    EXPECT_EQ(count_of(server(0), kUnlocked), 1u) << server(0);
    EXPECT_EQ(count_of(server(1), kLocked), 0u);
}

TEST_F(HaltNodes, GroupMemberOnAHaltingNodeRefusesAndReleasesTheLock)
{
    Result r = run_halt(c, {2}, false, 0);
    ASSERT_EQ(r.rc, 1) << r.text;
    EXPECT_NE(r.text.find("The group member is still running on " + c.hostname(1) + ".\n"), std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("Use the -f option to forcefully halt the cluster/node including halting group "
                          "members.\n"),
              std::string::npos);
    EXPECT_TRUE(calls(r.text, "halt-node").empty());
    EXPECT_EQ(count_of(server(0), kLocked), 1u) << server(0);
    EXPECT_EQ(count_of(server(0), kUnlocked), 1u) << server(0);
}

TEST_F(HaltNodes, LockHeldElsewhereNamesWhatWasLeftBehind)
{
    c.spawn(1, {bin("cf_lock"), "--node", c.hostname(0) + "=" + c.addr4(0), "lock-node:" + c.hostname(0), "hold"},
            "holder");
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return slurp(c.logdir(1) + "/holder.out").find("holding") != std::string::npos;
    }));
    Result r = run_halt(c, {}, true, 1);
    ASSERT_EQ(r.rc, 16) << r.text;
    EXPECT_NE(r.text.find("Unable to halt cluster services at this time.  Please try again later.\n"),
              std::string::npos);
    EXPECT_EQ(calls(r.text, "halt "), std::vector<std::string>{"halt fo on " + c.hostname(1)}) << r.text;
    EXPECT_NE(r.text.find("Packages halted by this operation: fo\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("Packages remain disabled on nodes: "), std::string::npos) << r.text;
    EXPECT_TRUE(calls(r.text, "halt-node").empty());
}

TEST_F(HaltNodes, DetachLeavesPackagesRunningAndReportsThemAtTheEnd)
{
    Result r = run_halt(c, {}, true, 0, 1);
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_TRUE(calls(r.text, "halt fo").empty()) << r.text;
    EXPECT_EQ(calls(r.text, "halt-node").size(), 3u);
    size_t notice = r.text.find("Detaching package fo. \n");
    size_t wait = r.text.find("CALL wait");
    size_t done = r.text.find("Successfully detached package fo.\nSuccessfully halted all nodes specified.\n"
                              "Halt operation complete.\n");
    ASSERT_NE(notice, std::string::npos) << r.text;
    ASSERT_NE(done, std::string::npos) << r.text;
    EXPECT_LT(notice, wait);
    EXPECT_LT(wait, done);
}

TEST_F(HaltNodes, WithoutTheLocalNodeTheClusterLockIsTaken)
{
    // Node 0 (where the command runs) is already halted: every node is
    // locked, then released.
    Result r = run_halt(c, {}, false, 0, 0, false);
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(calls(r.text, "halt-node"),
              (std::vector<std::string>{"halt-node " + c.hostname(1), "halt-node " + c.hostname(2)}));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(count_of(server(i), kLocked), 1u) << server(i);
        EXPECT_EQ(count_of(server(i), kUnlocked), 1u) << server(i);
    }

    // Held by another process on every node: 16, no node halted.
    std::vector<std::string> argv{bin("cf_lock")};
    for (int i = 0; i < 3; i++)
        argv.insert(argv.end(), {"--node", c.hostname(i) + "=" + c.addr4(i)});
    argv.insert(argv.end(), {"lock-cluster:0", "hold"});
    c.spawn(1, argv, "holder");
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return slurp(c.logdir(1) + "/holder.out").find("holding") != std::string::npos;
    }));
    r = run_halt(c, {}, false, 0, 0, false);
    ASSERT_EQ(r.rc, 16) << r.text;
    EXPECT_NE(r.text.find("Unable to halt cluster services at this time.  Please try again later.\n"),
              std::string::npos);
    EXPECT_TRUE(calls(r.text, "halt-node").empty());
}
