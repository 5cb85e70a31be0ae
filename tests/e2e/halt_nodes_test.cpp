// Halting nodes past the configuration lock, on three harness nodes whose
// real configuration daemons hold the lock.
//
// On real cluster daemons (hxcored with its hxprocd on every node, the
// requests the client library installs), each from node 0 over the handle
// of a local search and the record as the node halt commands load it:
// - the node halt, the audit text and the group list one by one;
// - a whole-cluster halt: the online-target node last, the wait, the
//   closing texts, every daemon gone, only the local node's lock taken;
// - a group member configured on a halting node refuses, the lock given
//   back;
// - with node 0 already halted the cluster lock is taken (and refused
//   with 16 while another process holds it on every node);
// - with a failover package fo running on node 1 (real control scripts
//   appending to a trace file the nodes share): node 0's lock held by
//   another process stops a forced halt with 16 after fo was disabled on
//   every node and halted on node 1, naming both leftovers, and nothing
//   starts fo again; a halt with detach leaves fo running, reports it at
//   the end, and every daemon ends.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cmdcln/cf_node_wait.h"
#include "cmdutils/cf_gms.h"
#include "cmdutils/cf_node_cmds.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_halt.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_be.h"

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

void to_file(void *, int, int, int, const char *format, va_list ap)
{
    if (out == nullptr)
        return;
    vfprintf(out, format, ap);
    fflush(out);
}

void call(const std::string &s)
{
    if (out == nullptr)
        return;
    fprintf(out, "CALL %s\n", s.c_str());
    fflush(out);
}

struct Result {
    int rc = -100;
    std::string text;
};

// The child's result from its record ("RESULT <rc>"); -100 without one.
int result_in(const std::string &text)
{
    size_t at = text.find("RESULT ");
    return at == std::string::npos ? -100 : atoi(text.c_str() + at + 7);
}

// The recorded calls that begin with prefix.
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

// The configuration daemon's lines for a lock and an unlock request.
const std::string kLocked = "Locking configuration change lock ";
const std::string kUnlocked = "Unlocking configuration change lock ";

const auto kForm = 90s;   // first formation of three daemons
const auto kChange = 60s; // a halt, a membership change

// The record as the node halt commands load it: the stored configuration,
// the nodes as the search sees them and every object's status.
constexpr int kLoadFlags = 0x71f00;

// The requests the client library installs. The node halts and the wait
// are recorded in the child's record, then passed on.
cf_halt_ops installed{};

void install_recorded_requests()
{
    cf_install_halt_requests();
    installed = cf_halt_requests;
    cf_halt_requests.private_halt_node = [](cl_com_handle *h, cl *c, cf_node *n, int force, int detach,
                                            const char *audit, cl_clogh *log) {
        call(std::string("halt-node ") + n->node.node_name);
        return installed.private_halt_node(h, c, n, force, detach, audit, log);
    };
    cf_halt_requests.halt_pkg = [](cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int count,
                                   const char *audit, int local_halt, cl_clogh *log) {
        call(std::string("halt ") + p->pkg.pkg_name + " on " + (count > 0 ? nodes[0] : "?"));
        return installed.halt_pkg(h, c, p, nodes, count, audit, local_halt, log);
    };
    cf_halt_requests.wait_for_stable_nodes = [](cl *c, const char *const *names, int count, int state, int seconds,
                                                int verbose, cl_clogh *log) {
        call("wait " + std::to_string(count) + " state=" + std::to_string(state) + " s=" + std::to_string(seconds));
        return installed.wait_for_stable_nodes(c, names, count, state, seconds, verbose, log);
    };
}

// Runs fn in a process on node 0, over the handle of a local search and
// the loaded record. The result carries fn's result and the child's record:
// "ONLINE <node>" (the handle's online target), the recorded calls and the
// level-0 log lines, then "RESULT <rc>".
Result on_node0(TestCluster &c, const std::function<int(cl_com_handle *, cl *)> &fn)
{
    const std::string path = c.node_dir(0) + "/real.out";
    unlink(path.c_str());
    std::string status = hmtest::run_command_client(
        c, 0, "halt_nodes_test", CF_INIT_CACHE_TARGETS,
        [&] {
            out = fopen(path.c_str(), "w");
            if (out == nullptr)
                return std::string("no record file");
            static cl_clog_output o{};
            cl_clog_output_setup(&o, nullptr, nullptr, to_file);
            cl_clog_set_global_output(&o);
            clog_global_max_level = 0;
            cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
            cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, nullptr);
            cl *rec = nullptr;
            std::string done = "ok";
            if (clh == nullptr || cf_get_cluster(clh, &rec, kLoadFlags, nullptr) != 0) {
                done = "no record: " + std::string(strerror(errno));
            } else {
                char online[64] = "";
                cl_com_get_target_name(clh, CL_COM_ONLINE_TARGET, online, sizeof online);
                fprintf(out, "ONLINE %s\n", online);
                int rc = fn(clh, rec);
                fprintf(out, "RESULT %d\n", rc);
            }
            fclose(out);
            out = nullptr;
            if (rec != nullptr)
                cf_destroy_cluster(&rec);
            if (clh != nullptr)
                cl_com_close_cluster(clh);
            return done;
        },
        300s);
    Result r;
    r.text = slurp(path);
    if (status == "ok")
        r.rc = result_in(r.text);
    else
        r.text += "\n" + status;
    return r;
}

// The whole cluster from node 0, as hxclusterdown asks for it.
int halt_all(cl_com_handle *clh, cl *rec)
{
    install_recorded_requests();
    return cf_halt_nodes(clh, rec, nullptr, 0, 0, 0, 0, "halt_nodes_test: whole cluster", 0, "hxclusterdown", 0,
                         nullptr);
}

// The whole cluster from node 0, forced (packages halted first), or with
// detach (packages left running).
int halt_all_forced(cl_com_handle *clh, cl *rec)
{
    install_recorded_requests();
    return cf_halt_nodes(clh, rec, nullptr, 0, 0, 1, 0, "halt_nodes_test: forced", 0, "hxclusterdown", 0, nullptr);
}
int halt_all_detached(cl_com_handle *clh, cl *rec)
{
    install_recorded_requests();
    return cf_halt_nodes(clh, rec, nullptr, 0, 0, 0, 1, "halt_nodes_test: detach", 0, "hxclusterdown", 0, nullptr);
}

// Real configuration and cluster daemons (hxcored with its hxprocd) on
// the three nodes; the configuration daemons log their lock lines.
class HaltRealNodes : public ::testing::Test {
  protected:
    // Starts every node's daemons and waits for the three-node cluster.
    // member_node: a configured group with one primary member on that node
    // id (0: no groups configured). with_package: the modular failover
    // package fo (auto run) on nodes 1 and 2, in that order, running on
    // node 1 before this returns.
    void start(uint32_t member_node = 0, bool with_package = false)
    {
        h.use_hxcfgd();
        c.set_platform_var_all("HXCFGD_LOG_LEVEL", "1");
        if (with_package) {
            const std::string dir = c.node_dir(0) + "/fo";
            trace = dir + "/trace";
            ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
            for (const char *kind : {"run", "halt"}) {
                std::string path = dir + "/" + kind;
                std::ofstream(path) << "#!/bin/sh\necho \"" << kind << " $(uname -n)\" >> " << trace << "\n";
                ASSERT_EQ(0, chmod(path.c_str(), 0755));
            }
            h.set_packages({{"fo", 1, {1, 2}, {}, BCONFIG_PKG_AUTO_RUN | BCONFIG_PKG_MODULAR, "", dir + "/run",
                             dir + "/halt"}});
            // Level 1: the reformation's completion.
            c.set_platform_var_all("HXCORED_PKG_LOG_LEVEL", "1");
        }
        if (member_node != 0)
            h.set_db_editor([member_node](cdbfx::Builder &b) {
                b.put("/cluster/groups", nullptr, 0);
                b.put("/cluster/groups/gms", nullptr, 0);
                std::vector<unsigned char> group(48, 0);
                memcpy(group.data() + 16, "members", 7);
                b.put("/cluster/groups/gms/g1", group.data(), group.size());
                std::vector<unsigned char> primary(712, 0);
                hm_put_be32(primary.data() + 12, 1);
                hm_put_be32(primary.data() + 20, member_node);
                b.put("/cluster/groups/gms/g1/p1", primary.data(), primary.size());
            });
        h.start_all(3);
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n" << h.log(i);
        if (with_package) {
            ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
                for (int i = 0; i < 3; i++)
                    if (h.count_log(i, "Started package fo on node " + c.hostname(1) + ".") > 0)
                        return true;
                return false;
            })) << slurp(trace) << h.log(1);
            ASSERT_EQ("run " + c.hostname(1) + "\n", slurp(trace));
        }
        ASSERT_TRUE(record_shows({true, true, true}));
    }
    // Until node 0's loaded record has the cluster up and exactly the
    // nodes marked true running (bounded).
    bool record_shows(const std::vector<bool> &up)
    {
        std::vector<std::string> names;
        for (int i = 0; i < 3; i++)
            names.push_back(c.hostname(i));
        Result r;
        bool ok = hmtest::wait_until(kChange, [&] {
            r = on_node0(c, [&](cl_com_handle *, cl *rec) {
                if (!(rec->flags & CF_CL_UP))
                    return 1;
                for (int i = 0; i < 3; i++) {
                    cf_node *n = cf_lookup_node_by_name(rec, names[size_t(i)].c_str());
                    if (n == nullptr || ((n->flags & CF_NODE_CLUSTER_RUNNING) != 0) != up[size_t(i)])
                        return 1;
                }
                return 0;
            });
            return r.rc == 0;
        });
        if (!ok)
            ADD_FAILURE() << "the record did not show the expected nodes running\n" << r.text;
        return ok;
    }
    void TearDown() override
    {
        if (HasFailure())
            c.dump_logs();
    }
    // Node 0, where the halts run, halted through its own request.
    void halt_node0()
    {
        const std::string n0 = c.hostname(0);
        Result r = on_node0(c, [&](cl_com_handle *clh, cl *rec) {
            cf_node *n = cf_lookup_node_by_name(rec, n0.c_str());
            return n == nullptr ? -2 : cf_private_halt_node(clh, rec, n, 0, 0, "halt_nodes_test: node 0", nullptr);
        });
        ASSERT_EQ(r.rc, 0) << r.text;
        ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return !running(0); })) << h.log(0);
        ASSERT_TRUE(h.wait_log(1, "2 nodes have formed a new cluster", kChange)) << h.log(1);
        ASSERT_TRUE(record_shows({false, true, true}));
    }
    // The online target named in a child's record.
    static std::string online_in(const std::string &text)
    {
        size_t at = text.find("ONLINE ");
        return at == std::string::npos ? "" : text.substr(at + 7, text.find('\n', at) - at - 7);
    }
    std::string server(int i) { return c.output_of(i, "cfgd"); }
    bool running(int i) const { return !hmtest::HxcoredNodes::gone(h.pid(i)); }
    TestCluster c{3};
    hmtest::HxcoredNodes h{c};
    std::string trace; // fo's scripts, one line per run
};

} // namespace

TEST_F(HaltRealNodes, NodeHaltAuditAndGroupsOnTheRunningCluster)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string n1 = c.hostname(1), n2 = c.hostname(2);

    // The audit text reaches node 1's command server and its log only.
    const std::string audit = "halt_nodes_test: audit for node 1";
    Result r = on_node0(c, [&](cl_com_handle *clh, cl *) {
        return cf_log_audit_msg(clh, n1.c_str(), audit.c_str(), nullptr);
    });
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_TRUE(h.wait_log(1, audit, 20s)) << h.log(1);
    EXPECT_EQ(h.count_log(2, audit), 0u);

    // No groups are configured: none, and no failure.
    r = on_node0(c, [&](cl_com_handle *clh, cl *) {
        cl_list groups;
        cl_list_init(&groups);
        int rc = cf_get_gms_groups(clh, &groups, 1, nullptr);
        fprintf(out, "GROUPS %d\n", int(groups.count));
        cl_list_delete_deep(&groups);
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_NE(r.text.find("GROUPS 0\n"), std::string::npos) << r.text;

    // Node 2 halted from node 0: its daemon ends, the others stay.
    r = on_node0(c, [&](cl_com_handle *clh, cl *rec) {
        cf_node *n = cf_lookup_node_by_name(rec, n2.c_str());
        return n == nullptr ? -2 : cf_private_halt_node(clh, rec, n, 0, 0, "halt_nodes_test: node 2", nullptr);
    });
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return !running(2); })) << h.log(2);
    EXPECT_NE(h.log(2).find("Exiting with status 0."), std::string::npos) << h.log(2);
    EXPECT_TRUE(running(0));
    EXPECT_TRUE(running(1));

    // The halt wait sees it halted within two polls (3 s allow no more).
    r = on_node0(c, [&](cl_com_handle *, cl *rec) {
        const char *names[] = {n2.c_str()};
        return cf_private_wait_for_stable_nodes(rec, names, 1, CF_WAIT_FOR_HALT, 3, 0, nullptr);
    });
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_TRUE(r.text.find("Waiting for nodes to halt ... done\n") != std::string::npos ||
                r.text.find("Waiting for nodes to halt .... done\n") != std::string::npos)
        << r.text;
}

TEST_F(HaltRealNodes, OnlineTargetNodeLastThenTheWait)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Result r = on_node0(c, halt_all);
    ASSERT_EQ(r.rc, 0) << r.text;
    size_t at = r.text.find("ONLINE ");
    ASSERT_NE(at, std::string::npos) << r.text;
    const std::string online = r.text.substr(at + 7, r.text.find('\n', at) - at - 7);
    // Every node in the record's order, the one serving the online target
    // moved to the end.
    std::vector<std::string> order;
    for (int i = 0; i < 3; i++)
        if (c.hostname(i) != online)
            order.push_back("halt-node " + c.hostname(i));
    ASSERT_EQ(order.size(), 2u) << "online target: " << online;
    order.push_back("halt-node " + online);
    EXPECT_EQ(calls(r.text, "halt-node"), order) << r.text;
    EXPECT_EQ(calls(r.text, "wait"), std::vector<std::string>{"wait 3 state=2 s=60"});
    EXPECT_EQ(count_of(r.text, "This operation may take some time.\n"), 1u);
    size_t done = r.text.find(" done\n");
    size_t ok = r.text.find("Successfully halted all nodes specified.\nHalt operation complete.\n");
    ASSERT_NE(done, std::string::npos) << r.text;
    EXPECT_NE(ok, std::string::npos) << r.text;
    EXPECT_LT(r.text.find("CALL wait"), done);
    EXPECT_LT(done, ok);
    // Every daemon is gone and each logged the audit text first.
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return !running(i); })) << "node " << i << "\n" << h.log(i);
        EXPECT_EQ(h.count_log(i, "halt_nodes_test: whole cluster"), 1u) << h.log(i);
    }
    // The local node's lock was taken and given back; no other node was locked.
    EXPECT_EQ(count_of(server(0), kLocked), 1u) << server(0);
    EXPECT_EQ(count_of(server(0), kUnlocked), 1u) << server(0);
    EXPECT_EQ(count_of(server(1), kLocked), 0u);
}

TEST_F(HaltRealNodes, GroupMemberOnAHaltingNodeRefusesAndReleasesTheLock)
{
    // The group's primary member runs on node id 2 (node 1).
    ASSERT_NO_FATAL_FAILURE(start(2));
    Result r = on_node0(c, halt_all);
    ASSERT_EQ(r.rc, 1) << r.text;
    EXPECT_NE(r.text.find("The group member is still running on " + c.hostname(1) + ".\n"), std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("Use the -f option to forcefully halt the cluster/node including halting group "
                          "members.\n"),
              std::string::npos);
    EXPECT_TRUE(calls(r.text, "halt-node").empty());
    EXPECT_EQ(count_of(server(0), kLocked), 1u) << server(0);
    EXPECT_EQ(count_of(server(0), kUnlocked), 1u) << server(0);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(running(i)) << "node " << i;
}

TEST_F(HaltRealNodes, WithoutTheLocalNodeTheClusterLockIsTaken)
{
    // Node 0 (where the command runs) is already halted: every node is
    // locked, then released, and the two others are halted.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(halt_node0());
    Result r = on_node0(c, halt_all);
    ASSERT_EQ(r.rc, 0) << r.text;
    const std::string online = online_in(r.text);
    const std::string other = online == c.hostname(1) ? c.hostname(2) : c.hostname(1);
    ASSERT_TRUE(online == c.hostname(1) || online == c.hostname(2)) << r.text;
    EXPECT_EQ(calls(r.text, "halt-node"), (std::vector<std::string>{"halt-node " + other, "halt-node " + online}))
        << r.text;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(count_of(server(i), kLocked), 1u) << server(i);
        EXPECT_EQ(count_of(server(i), kUnlocked), 1u) << server(i);
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return !running(i); })) << "node " << i << "\n" << h.log(i);
    }
}

TEST_F(HaltRealNodes, WithoutTheLocalNodeALockHeldOnEveryNodeRefuses)
{
    // Held by another process on every node: 16, no node halted.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(halt_node0());
    std::vector<std::string> argv{bin("cf_lock")};
    for (int i = 0; i < 3; i++)
        argv.insert(argv.end(), {"--node", c.hostname(i) + "=" + c.addr4(i)});
    argv.insert(argv.end(), {"lock-cluster:0", "hold"});
    c.spawn(1, argv, "holder");
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return slurp(c.logdir(1) + "/holder.out").find("holding") != std::string::npos;
    }));
    Result r = on_node0(c, halt_all);
    ASSERT_EQ(r.rc, 16) << r.text;
    EXPECT_NE(r.text.find("Unable to halt cluster services at this time.  Please try again later.\n"),
              std::string::npos)
        << r.text;
    EXPECT_TRUE(calls(r.text, "halt-node").empty()) << r.text;
    EXPECT_TRUE(running(1));
    EXPECT_TRUE(running(2));
}

TEST_F(HaltRealNodes, ALockHeldElsewhereStopsAForcedHaltAfterThePackagesAndNamesWhatWasLeftBehind)
{
    ASSERT_NO_FATAL_FAILURE(start(0, true));
    c.spawn(1, {bin("cf_lock"), "--node", c.hostname(0) + "=" + c.addr4(0), "lock-node:" + c.hostname(0), "hold"},
            "holder");
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return slurp(c.logdir(1) + "/holder.out").find("holding") != std::string::npos;
    }));
    Result r = on_node0(c, halt_all_forced);
    ASSERT_EQ(r.rc, 16) << r.text;
    EXPECT_NE(r.text.find("Unable to halt cluster services at this time.  Please try again later.\n"),
              std::string::npos);
    // fo was halted on its node (its halt script ran there), and nothing
    // else: no node was asked to halt.
    EXPECT_EQ(calls(r.text, "halt "), std::vector<std::string>{"halt fo on " + c.hostname(1)}) << r.text;
    EXPECT_EQ("run " + c.hostname(1) + "\nhalt " + c.hostname(1) + "\n", slurp(trace));
    EXPECT_NE(r.text.find("Packages halted by this operation: fo\n"), std::string::npos) << r.text;
    // fo stays disabled on both of its nodes: placement does not start it
    // on node 2 (several heartbeats and a placement pass pass).
    EXPECT_NE(r.text.find("Packages remain disabled on nodes: " + c.hostname(1) + " " + c.hostname(2) + "\n"),
              std::string::npos)
        << r.text;
    EXPECT_FALSE(hmtest::wait_until(6s, [&] { return count_of(slurp(trace), "run ") > 1; })) << slurp(trace);
    EXPECT_TRUE(calls(r.text, "halt-node").empty());
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(running(i)) << "node " << i;
}

TEST_F(HaltRealNodes, ADetachLeavesThePackageRunningAndReportsItAtTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(start(0, true));
    Result r = on_node0(c, halt_all_detached);
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_TRUE(calls(r.text, "halt fo").empty()) << r.text;
    EXPECT_EQ(calls(r.text, "halt-node").size(), 3u) << r.text;
    size_t notice = r.text.find("Detaching package fo. \n");
    size_t wait = r.text.find("CALL wait");
    size_t done = r.text.find("Successfully detached package fo.\nSuccessfully halted all nodes specified.\n"
                              "Halt operation complete.\n");
    ASSERT_NE(notice, std::string::npos) << r.text;
    ASSERT_NE(done, std::string::npos) << r.text;
    EXPECT_LT(notice, wait);
    EXPECT_LT(wait, done);
    // Every daemon ended; fo's node handed it over without its halt script.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return !running(i); })) << "node " << i << "\n" << h.log(i);
    EXPECT_NE(h.log(1).find("Package fo is being detached on this node."), std::string::npos) << h.log(1);
    EXPECT_EQ("run " + c.hostname(1) + "\n", slurp(trace));
}
