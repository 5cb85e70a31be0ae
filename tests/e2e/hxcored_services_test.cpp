// The local services of real hxcored daemons on three harness nodes, used
// through the real client libraries from processes on the nodes: the
// status database (a read of the cluster status entry, a client's own
// entry and a callback on it), the command server (status query of another
// node, a manual flight-recorder dump) and the flight recorder's quiet
// start (no automatic dump without an error); the safety timer, an audit
// text logged on another node, a halt a node asks of itself, and a node
// halt sent from another node, answered once the halted node has left the
// membership.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "lcomm/cl_local.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/text.h"
#include "utils/com/cl_com_handle.h"
#include "utils/linux/deadman_soft.h"
#include "support/wait.h"
#include "utils/fr/fr.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HeldClient;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;   // first formation of three daemons
const auto kChange = 60s; // one membership change (MT + HBI + QT and a wide margin)

// The cluster status entry membership keeps: a 104-byte global part and
// one item per configured node.
const char *const kClusterStatus = "CLUSTER_STATUS_NAME";
constexpr uint32_t kClusterStatusType = 3;
constexpr size_t kStatusGlobalSize = 104;

std::string formed(int n, int seq)
{
    return std::to_string(n) + " nodes have formed a new cluster, sequence #" + std::to_string(seq) + "\n";
}

// In a process on a node: the node access layer of a local root program,
// with a cluster handle holding this node as a search would leave it
// (its daemon running, serving the online target). Null on failure.
cl_com_handle *clh, *self;
cl_com_handle *client_start(uint32_t node_id)
{
    clh = hmtest::node_client_start("hxcored_services_test", node_id, &self);
    return clh;
}

// The automatic dumps in a node's $HMRUN.
std::vector<std::string> auto_dumps(const TestCluster &c, int node)
{
    std::vector<std::string> found;
    DIR *d = opendir(c.hmrun(node).c_str());
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, "frdump.hxcored.", 15) == 0)
            found.push_back(e->d_name);
    closedir(d);
    return found;
}

// The cluster status entry as the status database client reads it; empty
// when the read fails.
std::string read_cluster_status()
{
    uint32_t size = 0;
    void *value = nullptr;
    int rc = cl_sdb_get_status(clh, kClusterStatusType, kClusterStatus, &size, &value);
    std::string out;
    if (rc == 0 && value != nullptr)
        out.assign(static_cast<const char *>(value), size);
    else
        fprintf(stderr, "status read: %d\n", rc);
    cl_sdb_free_data(&value);
    return out;
}

// Node `node`'s cluster status entry as a program on that node reads it
// through the status database client (in *got); the program's status: 0,
// or the step that failed.
int status_on(TestCluster &c, int node, std::string *got)
{
    std::string path = c.node_dir(node) + "/status";
    int rc = c.run_in_node(node, [&] {
        if (client_start(uint32_t(node + 1)) == nullptr)
            return 3;
        std::string v = read_cluster_status();
        FILE *f = fopen(path.c_str(), "w");
        if (f == nullptr)
            return 1;
        fwrite(v.data(), 1, v.size(), f);
        fclose(f);
        return v.empty() ? 2 : 0;
    });
    *got = hmtest::slurp(path);
    return rc;
}

std::vector<std::string> notified;
void note_change(cl_sdb_callback *cb)
{
    notified.emplace_back(static_cast<const char *>(cb->value), cb->value_length);
}

// In a node: a client's own entry, a callback on it with its initial
// value and the change another set makes. 0, or the failed step.
int own_entry_and_its_callback()
{
    if (client_start(2) == nullptr)
        return 7;
    const char token[] = "tok1";
    const char *name = "services_test_entry";
    if (int rc = cl_sdb_create_and_set_status(clh, 20, name, 3, "one", 4, token, SDBAPI_FLAG_TRANSIENT);
        rc != 0) {
        fprintf(stderr, "create: %d\n", rc);
        return 1;
    }
    // Notifications come on the registration's own connection.
    int fd = -1;
    if (int rc = cl_sdb_set_callback(self, 20, name, note_change, nullptr, 5, "services test", &fd,
                                     CL_SDB_CB_INITIAL_VALUE | CL_SDB_CB_OWN_CONNECTION);
        rc != 0 || fd < 0) {
        fprintf(stderr, "callback: %d fd %d\n", rc, fd);
        return 2;
    }
    if (int rc = cl_sdb_set_status(clh, 20, name, 3, "two", 4, token, SDBAPI_FLAG_TRANSIENT); rc != 0) {
        fprintf(stderr, "set: %d\n", rc);
        return 3;
    }
    bool seen = hmtest::wait_until(20s, [&] {
        cl_local_cl_deliver_callbacks(fd, 0, nullptr);
        return notified.size() >= 2;
    });
    for (const auto &v : notified)
        fprintf(stderr, "notified: %s\n", v.c_str());
    if (!seen)
        return 4;
    if (notified[0] != "one" || notified[1] != "two")
        return 5;
    uint32_t size = 0;
    void *value = nullptr;
    int rc = cl_sdb_get_status(clh, 20, name, &size, &value);
    std::string got = value != nullptr ? std::string(static_cast<const char *>(value), size) : "";
    cl_sdb_free_data(&value);
    return rc == 0 && got == "two" ? 0 : 6;
}

TEST(HxcoredServices, StatusCommandsAndDumpsOnRealDaemons)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    // The real configuration daemons, each up before any cluster daemon
    // asks its peers.
    h.use_hxcfgd();
    h.start_all(3);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(3, 1), kForm)) << "node " << i << "\n" << h.log(i);

    // The status database serves the entry membership keeps: on node 1 it
    // names all three nodes, and the command server of node 1 fetches
    // node 3's own copy of it, byte for byte what node 3's clients read.
    std::string status;
    ASSERT_EQ(0, status_on(c, 0, &status));
    EXPECT_GT(status.size(), kStatusGlobalSize);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(std::string::npos, status.find(c.hostname(i))) << i;

    std::string third;
    ASSERT_EQ(0, status_on(c, 2, &third));
    std::string fetched_path = c.node_dir(0) + "/fetched";
    std::string host3 = c.hostname(2);
    int health = c.run_in_node(0, [&] {
        if (client_start(1) == nullptr)
            return 3;
        void *value = nullptr;
        uint32_t size = 0;
        int rc = cln_get_health_size(clh, host3.c_str(), kClusterStatus, kClusterStatusType, &value,
                                     &size, nullptr);
        if (value != nullptr) {
            FILE *f = fopen(fetched_path.c_str(), "w");
            if (f != nullptr) {
                fwrite(value, 1, size, f);
                fclose(f);
            }
            free(value);
        }
        // An entry node 3 does not have; the entry of a package the
        // cluster does not have, which the package coordinator chosen by
        // the reformation answers as not found.
        void *none = nullptr;
        int missing = cln_get_health(clh, host3.c_str(), "NO_SUCH_ENTRY", 20, &none, nullptr);
        free(none);
        none = nullptr;
        // 26 while the package manager still re-forms after the formation.
        int package = 26;
        for (int tries = 0; tries < 100 && package == 26; tries++) {
            if (tries > 0)
                usleep(100000);
            package = cln_get_health(clh, host3.c_str(), "pkg1", 5, &none, nullptr);
            free(none);
            none = nullptr;
        }
        fprintf(stderr, "health %d, missing %d, package %d\n", rc, missing, package);
        return rc == 0 && missing == 2 && package == 2 ? 0 : 1;
    });
    EXPECT_EQ(0, health) << h.log(0);
    EXPECT_EQ(third, hmtest::slurp(fetched_path));

    // A client's own entry and its callback, through the daemon's server.
    EXPECT_EQ(0, c.run_in_node(1, own_entry_and_its_callback, 40s)) << h.log(1);

    // A manual dump through the command server holds the recorder's header;
    // a relative path is refused before the recorder.
    std::string dump = c.node_dir(0) + "/manual.dump";
    EXPECT_EQ(0, c.run_in_node(0, [&] {
        if (client_start(1) == nullptr)
            return 3;
        int refused = cln_fr_manual_dump(clh, 1, "relative.dump", nullptr);
        int rc = cln_fr_manual_dump(clh, 1, dump.c_str(), nullptr);
        fprintf(stderr, "dump %d, relative %d\n", rc, refused);
        return rc == 0 && refused == 22 ? 0 : 1;
    })) << h.log(0);
    std::string d = hmtest::slurp(dump);
    ASSERT_EQ(size_t(FR_REGION_SIZE), d.size());
    EXPECT_EQ(0, memcmp(d.data(), FR_MAGIC, FR_MAGIC_SIZE));
    EXPECT_NE(std::string::npos, d.find("Manual dump request is issued."));

    // No internal or fatal error on any node. External errors do happen:
    // these nodes report the utility daemons they lack while they start,
    // and a loaded machine may remove a member during formation. Each asks
    // for an automatic dump, which is made only if the recorder's dump
    // queue is up by then, so a dump is allowed only where one was logged.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(0u, h.count_log(i, "Internal error - ")) << h.log(i);
        EXPECT_EQ(0u, h.count_log(i, "Fatal internal error - ")) << h.log(i);
        if (!auto_dumps(c, i).empty()) {
            EXPECT_GT(h.count_log(i, "External error - "), 0u) << "node " << i << ": " << auto_dumps(c, i).front();
        }
        EXPECT_EQ(0u, h.count_log(i, "Invalid log category")) << h.log(i);
    }
}

// A halt of node 2 asked on node 1: the command is answered 0 once node 2
// has left the membership cleanly (its daemon gone, the other two formed
// again without a failure event); a second halt of the same node while the
// first is in progress is refused as already halting.
TEST(HxcoredServices, NodeHaltFromAnotherNode)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    // The command server's halt lines on node 1.
    c.set_platform_var(0, "HXCORED_CSV_LOG_LEVEL", "2");
    h.start_all(3);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, formed(3, 1), kForm)) << "node " << i << "\n" << h.log(i);

    std::string host2 = c.hostname(1);
    auto halt = [&](cl_com_handle *clh) {
        int rc = cln_node_disable(clh, host2.c_str(), CLN_NODE_DISABLE_NORMAL, nullptr, nullptr);
        fprintf(stderr, "halt %d\n", rc);
        return rc;
    };
    HeldClient first(c, 0, 1, halt), second(c, 0, 1, halt);
    first.release();
    // While that halt waits for node 2 to leave (node 2 answers and goes on
    // 3 seconds later), a second one is refused at once.
    bool forwarded = h.wait_log(0, "Forwarding halt request to node 2", kChange);
    int second_rc = -1;
    if (forwarded) {
        second.release();
        second_rc = second.result(kChange);
    }
    int first_rc = first.result(kChange + kChange);
    EXPECT_TRUE(forwarded) << "first halt " << first_rc << "\n" << h.log(0);
    EXPECT_EQ(17, second_rc) << h.log(0);
    EXPECT_EQ(0, first_rc) << h.log(0);
    EXPECT_EQ(1u, h.count_log(0, "Node 2 has finally halted.")) << h.log(0);

    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(h.pid(1)); })) << h.log(1);
    for (int i : {0, 2}) {
        EXPECT_TRUE(h.wait_log(i, formed(2, 2), kChange)) << "node " << i << "\n" << h.log(i);
        EXPECT_EQ(0u, h.count_log(i, "Detected failure event")) << h.log(i);
    }
}

// The safety timer switched off and on through node 1's command server
// (node 1's safety timer disarmed, then armed again); an audit text with
// control characters sent from node 1 lands escaped in node 3's log; a halt
// node 3 asks of itself is answered when its shutdown reaches the command
// server, and the shutdown goes on 3 seconds later.
TEST(HxcoredServices, SafetyAuditAndLocalHalt)
{
    hmtest::FaultCluster f(3);
    f.start_all();
    ASSERT_TRUE(f.wait_formed({0, 1, 2}, 3, 1, kForm)) << f.h.log(0);
    TestCluster &c = f.c;
    HxcoredNodes &h = f.h;

    deadman_soft_state st{};
    ASSERT_TRUE(f.safety(0, &st));
    EXPECT_EQ(1u, st.armed);
    uint32_t disarms = st.disarm_requests;
    auto set_safety = [&](int32_t state) {
        return c.run_in_node(0, [&] {
            if (client_start(1) == nullptr)
                return 100;
            int rc = cln_set_safety(state, nullptr);
            fprintf(stderr, "safety %d: %d\n", int(state), rc);
            return rc;
        }, kChange);
    };
    EXPECT_EQ(0, set_safety(0)) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        return f.safety(0, &st) && st.armed == 0 && st.disarm_requests > disarms;
    })) << "armed " << st.armed << "\n" << h.log(0);
    // Switched on, the next heartbeat arms the timer again.
    EXPECT_EQ(0, set_safety(1)) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return f.safety(0, &st) && st.armed == 1; }))
        << h.log(0);

    std::string host3 = c.hostname(2);
    EXPECT_EQ(0, c.run_in_node(0, [&] {
        if (client_start(1) == nullptr)
            return 100;
        int rc = cln_log_audit_msg(clh, host3.c_str(), "halt\tnext\nFORGED LINE \\x", nullptr);
        fprintf(stderr, "audit %d\n", rc);
        return rc;
    }, kChange)) << h.log(0);
    // The audit line is node 3's, written before its answer left; the text
    // is one line with its tab, newline and backslash escaped.
    std::string log3 = h.log(2);
    EXPECT_NE(std::string::npos, log3.find("halt\\tnext\\nFORGED LINE \\\\x\n")) << log3;
    EXPECT_EQ(std::string::npos, log3.find("\nFORGED LINE")) << log3;

    HeldClient self_halt(c, 2, 3, [&](cl_com_handle *clh) {
        int rc = cln_node_disable(clh, host3.c_str(), CLN_NODE_DISABLE_NORMAL, nullptr, nullptr);
        fprintf(stderr, "local halt %d\n", rc);
        return rc;
    });
    self_halt.release();
    EXPECT_EQ(0, self_halt.result(kChange)) << h.log(2);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(h.pid(2)); })) << h.log(2);
    log3 = h.log(2);
    double answered = hmtest::first_time_of(log3, "Answering the halt request of node 3");
    double halting = hmtest::first_time_of(log3, "Member " + host3 + " halting.");
    ASSERT_GT(answered, 0) << log3;
    ASSERT_GT(halting, 0) << log3;
    // The 3 s delay is a timer of the daemon: a wide lower bound against
    // the tick clock and a loose upper bound.
    EXPECT_GE(halting - answered, 2.0) << log3;
    EXPECT_LT(halting - answered, 60.0) << log3;
    EXPECT_NE(std::string::npos, log3.find("Exiting with status 0.")) << log3;
    for (int i : {0, 1})
        EXPECT_EQ(0u, h.count_log(i, "Detected failure event")) << h.log(i);
}

} // namespace
