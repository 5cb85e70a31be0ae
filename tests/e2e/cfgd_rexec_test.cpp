// Remote command execution against the real configuration daemons of
// harness nodes: every chosen node runs the command and answers into its
// own result; a detached start answers at once; a node that cannot be
// reached fails the whole call with no results; a command that outlasts
// the time-out gives ETIMEDOUT.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/model/cf_rexec.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/com/cl_com_online.h"
#include "utils/msg/cl_msg.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

// The record the client uses: cluster "c1" (id 7) of the three nodes,
// node n with id n + 1, as start_member_cfgd configures them.
struct Record {
    cl *c;
    explicit Record(const TestCluster &tc)
    {
        c = fx::new_cluster(7, "c1");
        for (int n = 0; n < tc.size(); n++)
            fx::add_node(c, uint32_t(n + 1), tc.hostname(n).c_str());
    }
    ~Record() { fx::free_cluster(c); }
};

// One call's outcome as text: "rc=<rc> errno=<e> count=<n>" and, per slot,
// " [id status output]".
std::string outcome(int rc, int err, cmd_output *out, int count)
{
    std::ostringstream s;
    s << "rc=" << rc << " errno=" << (rc == 0 ? 0 : err) << " count=" << count;
    for (int i = 0; i < count; i++)
        s << " [" << out[i].node_id << " " << out[i].status << " "
          << (out[i].output != nullptr ? out[i].output : "(none)") << "]";
    return s.str();
}

// Runs fn in node 0 as a configuration client; its text comes back
// through a file.
std::string in_client(TestCluster &c, const std::function<std::string(cl *)> &fn,
                      std::chrono::milliseconds limit = 60s)
{
    std::string file = c.node_dir(0) + "/outcome";
    unlink(file.c_str());
    int rc = c.run_in_node(0, [&] {
        cl_msg_init(1, nullptr);
        if (cl_com_am_generic_client("cfgd_rexec_test", nullptr) != 0)
            return 1;
        Record r(c);
        std::ofstream(file) << fn(r.c);
        return 0;
    }, limit);
    return rc == 0 ? hmtest::slurp(file) : "client failed: " + std::to_string(rc);
}

std::string run_cmd_on(cl *c, const std::vector<std::string> &names, std::vector<std::string> args,
                       int mode, int timeout_s)
{
    std::vector<const char *> n;
    for (const std::string &s : names)
        n.push_back(s.c_str());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    cmd_output *out = nullptr;
    int count = -1;
    int rc = cf_rexec_cmd(c, n.empty() ? nullptr : n.data(), int(n.size()), argv[0], argv.data(), nullptr,
                          mode, &out, &count, 0, "rexec test run", timeout_s, nullptr);
    int err = errno;
    std::string text = outcome(rc, err, out, count);
    if (rc != 0 && out != nullptr)
        text += " (results left behind)";
    cf_free_cmd_output(&out, count);
    return text;
}

TEST(CfgdRexec, EveryChosenNodeAnswersIntoItsOwnResultOrTheCallFailsWhole)
{
    TestCluster c(3);
    c.set_named_search_seconds(); // a node that does not answer costs each search 4 s
    for (int n = 0; n < 3; n++)
        std::ofstream(c.hmconf(n) + "/hxknowncmds") << "who /usr/bin/whoami ROOT\n";
    std::vector<pid_t> daemons;
    for (int n = 0; n < 3; n++)
        daemons.push_back(hmtest::start_member_cfgd(c, n, {0, 1, 2}));
    std::string h0 = c.hostname(0), h1 = c.hostname(1), h2 = c.hostname(2);

    // Count 0: every node of the record, each node's output in its slot.
    std::string got = in_client(c, [&](cl *r) {
        return run_cmd_on(r, {}, {"/bin/sh", "-c", "hostname; echo err >&2; exit 3"}, CF_REXEC_WAIT, 30);
    });
    for (int n = 0; n < 3; n++)
        EXPECT_NE(got.find("[" + std::to_string(n + 1) + " 3 " + c.hostname(n) + "\nerr\n]"), std::string::npos)
            << got;
    EXPECT_EQ(got.substr(0, 22), "rc=0 errno=0 count=3 [") << got;
    EXPECT_NE(c.output_of(1, "cfgd").find("rexec test run"), std::string::npos)
        << "the log text is written by the daemon";

    // Named nodes: a name the record lacks is not chosen; its slot stays free.
    got = in_client(c, [&](cl *r) { return run_cmd_on(r, {h1, "nosuchnode"}, {"/bin/hostname"}, CF_REXEC_WAIT, 30); });
    EXPECT_EQ(got, "rc=0 errno=0 count=2 [2 0 " + h1 + "\n] [0 0 (none)]");

    // A known command by its label (op 70), on one node.
    got = in_client(c, [&](cl *r) {
        const char *one[] = {h2.c_str()};
        cmd_output *out = nullptr;
        int count = 0;
        int rc = cf_rexec_known_cmd(r, one, 1, "who", nullptr, nullptr, &out, &count, 30, nullptr);
        std::string t = outcome(rc, errno, out, count);
        cf_free_cmd_output(&out, count);
        return t;
    });
    EXPECT_EQ(got, "rc=0 errno=0 count=1 [3 0 root\n]");

    // Detached: the daemon answers once the command has started, long
    // before it ends.
    std::string pid_file = c.node_dir(2) + "/detached.pid";
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    got = in_client(c, [&](cl *r) {
        return run_cmd_on(r, {h2}, {"/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 120"},
                          CF_REXEC_DETACHED, 0);
    }, 100s);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_EQ(got, "rc=0 errno=0 count=1 [3 0 (none)]");
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 90) << "answered only when the command ended";
    std::string detached;
    EXPECT_TRUE(hmtest::wait_until(30s, [&] {
        detached = hmtest::slurp(pid_file);
        return !detached.empty();
    }));
    if (atoi(detached.c_str()) > 1)
        kill(atoi(detached.c_str()), SIGKILL);

    // A mode that is neither: refused before anything is sent.
    got = in_client(c, [&](cl *r) { return run_cmd_on(r, {h1}, {"/bin/true"}, 7, 30); });
    EXPECT_EQ(got, "rc=-1 errno=" + std::to_string(EINVAL) + " count=0");

    // Node 2 unreachable: nobody runs anything, no results.
    c.stop(daemons[2]);
    std::string marker = c.node_dir(0) + "/ran";
    got = in_client(c, [&](cl *r) { return run_cmd_on(r, {}, {"/bin/touch", marker}, CF_REXEC_WAIT, 30); });
    EXPECT_EQ(got.substr(0, 5), "rc=-1") << got;
    EXPECT_NE(got.find("count=0"), std::string::npos) << got;
    EXPECT_EQ(got.find("left behind"), std::string::npos) << got;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a node ran the command of a call that failed";
    // Time-out: the node still runs the command; the call gives ETIMEDOUT
    // and no results.
    got = in_client(c, [&](cl *r) { return run_cmd_on(r, {h1}, {"/bin/sleep", "10"}, CF_REXEC_WAIT, 2); });
    EXPECT_EQ(got, "rc=-1 errno=" + std::to_string(ETIMEDOUT) + " count=0");

    if (HasFailure())
        c.dump_logs();
}

} // namespace
